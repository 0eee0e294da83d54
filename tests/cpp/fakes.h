// fakes.h: stand-in likelihoods and nodes for driving the engine exactly.
#ifndef TESSEL_TESTS_FAKES_H
#define TESSEL_TESTS_FAKES_H

#include <deque>
#include <functional>
#include <utility>

#include "engine/likelihood.h"
#include "engine/node.h"
#include "engine/proposals.h"

namespace tessel_test {

/// Log-density given by a function of whatever memory it captures.
class FnLikelihood : public tessel::Likelihiood {
 public:
  explicit FnLikelihood(std::function<double()> f, int* deleted = nullptr)
      : f_(std::move(f)), deleted_(deleted) {}
  ~FnLikelihood() override {
    if (deleted_ != nullptr) ++*deleted_;
  }
  double calc() const override {
    ++calls;
    return f_();
  }
  mutable int calls = 0;

 private:
  std::function<double()> f_;
  int* deleted_;
};

/// Per-element log-densities given by a function of the element; passes
/// counts the element-form evaluations.
class FnElements : public tessel::Likelihiood,
                   public tessel::ElementwiseLikelihood {
 public:
  FnElements(arma::uword n, std::function<double(arma::uword)> f)
      : n_(n), f_(std::move(f)) {}
  double calc() const override {
    double s = 0;
    for (arma::uword i = 0; i < n_; ++i) s += f_(i);
    return s;
  }
  arma::uword n_elements() const override { return n_; }
  void add_elements(double* out) const override {
    ++passes;
    for (arma::uword i = 0; i < n_; ++i) out[i] += f_(i);
  }
  mutable int passes = 0;

 private:
  arma::uword n_;
  std::function<double(arma::uword)> f_;
};

/// Returns the scripted values one per call, then `fallback` forever.
class ScriptedLikelihood : public tessel::Likelihiood {
 public:
  explicit ScriptedLikelihood(std::deque<double> values, double fallback = 0.0)
      : values_(std::move(values)), fallback_(fallback) {}
  double calc() const override {
    if (values_.empty()) return fallback_;
    const double v = values_.front();
    values_.pop_front();
    return v;
  }
  void push(std::initializer_list<double> vs) {
    values_.insert(values_.end(), vs);
  }

 private:
  mutable std::deque<double> values_;
  double fallback_;
};

/// Free scalar node moving on [0, inf) the way restricted distributions do:
/// truncated step plus its Hastings term.
class PositiveNode : public tessel::DynamicStochastic<double> {
 public:
  explicit PositiveNode(double& v) : tessel::DynamicStochastic<double>(v) {}
  void jump(tessel::RngBase& rng) override {
    const double before = value;
    tessel::positive_jump_impl(rng, value, scale);
    hastings_term = tessel::positive_hastings(before, value, scale);
  }
};

/// Free scalar node moving on (lower, upper).
class IntervalNode : public tessel::DynamicStochastic<double> {
 public:
  IntervalNode(double& v, double lower, double upper)
      : tessel::DynamicStochastic<double>(v), lower_(lower), upper_(upper) {}
  void jump(tessel::RngBase& rng) override {
    const double before = value;
    tessel::bounded_jump_impl(rng, value, scale, lower_, upper_);
    hastings_term =
        tessel::bounded_hastings(before, value, scale, lower_, upper_);
  }

 private:
  double lower_;
  double upper_;
};

/// Deterministic node whose value is computed by a function at each jump.
class FnDeterministic : public tessel::Deterministic<arma::Mat<double> > {
 public:
  FnDeterministic(arma::Mat<double>& v,
                  std::function<void(arma::Mat<double>&)> f)
      : tessel::Deterministic<arma::Mat<double> >(v), f_(std::move(f)) {}
  void jump(tessel::RngBase&) override {
    ++jumps;
    f_(value);
  }
  int jumps = 0;

 private:
  std::function<void(arma::Mat<double>&)> f_;
};

}  // namespace tessel_test

#endif
