// node.h: the node class hierarchy the sampler works on.
#ifndef TESSEL_ENGINE_NODE_H
#define TESSEL_ENGINE_NODE_H

#include <algorithm>
#include <cmath>

#include "engine/armadillo.h"
#include "engine/dim_size.h"
#include "engine/history.h"
#include "engine/likelihood.h"
#include "engine/proposals.h"
#include "engine/rng.h"

namespace tessel {

/// A model node. Nodes never point at each other: they share memory.
class MCMCObject {
 public:
  virtual ~MCMCObject() {}
  /// Proposes a new value in place, or recomputes a deterministic value.
  virtual void jump(RngBase& rng) = 0;
  virtual void accept() = 0;
  virtual void reject() = 0;
  virtual void tune() = 0;
  virtual void preserve() = 0;
  virtual void revert() = 0;
  virtual void tally() = 0;
  virtual bool isDeterministc() const = 0;
  virtual bool isStochastic() const = 0;
  virtual bool isObserved() const = 0;
  virtual void setScale(double) = 0;
  virtual double getScale() const = 0;
  virtual double size() const = 0;
  /// log q(x_old | x_new) - log q(x_new | x_old) of the last jump: 0 for
  /// symmetric proposals, the truncation correction for restricted ones.
  virtual double hastings() const { return 0.0; }
};

/// A node with a typed value and a history of tallied copies.
template <typename T>
class MCMCSpecialized : public MCMCObject {
 public:
  MCMCSpecialized() : save_history(true) {}
  bool save_history;
  History<T> history;  // appending never moves earlier entries
};

/// A node whose value lives elsewhere (R's memory) and can be restored.
template <typename T>
class Dynamic : public MCMCSpecialized<T> {
 public:
  explicit Dynamic(T& v) : value(v), old_value(v) {}
  T& value;
  T old_value;

  void preserve() override { old_value = value; }
  // Element-wise copy back: the storage is a fixed view and never resizes.
  void revert() override { restore(value, old_value); }
  void tally() override {
    if (this->save_history) this->history.push_back(value);
  }
  double size() const override { return dim_size(value); }

 private:
  static void restore(double& dst, const double& src) { dst = src; }
  template <typename eT>
  static void restore(arma::Mat<eT>& dst, const arma::Mat<eT>& src) {
    std::copy(src.memptr(), src.memptr() + src.n_elem, dst.memptr());
  }
};

/// Mixin holding the node's likelihood functor (owned).
class Stochastic {
 public:
  Stochastic() : likelihood_functor(nullptr) {}
  ~Stochastic() { delete likelihood_functor; }
  Stochastic(const Stochastic&) = delete;
  Stochastic& operator=(const Stochastic&) = delete;
  Likelihiood* likelihood_functor;
};

/// A free stochastic node: moves by a tuned random walk.
template <typename T>
class DynamicStochastic : public Dynamic<T>, public Stochastic {
 public:
  explicit DynamicStochastic(T& v)
      : Dynamic<T>(v),
        accepted(0),
        rejected(0),
        scale(start_scale(dim_size(v))),
        target_ar(start_target(dim_size(v))),
        hastings_term(0.0) {}

  static double start_scale(double n) {
    return std::min(1.0, std::sqrt(2.38 / (n * n)));
  }
  static double start_target(double n) {
    return std::max(0.234, 1.0 / std::log2(n + 3.0));
  }

  void jump(RngBase& rng) override {
    const double s = scale;
    for_each_element(this->value, [&](double& x) { jump_impl(rng, x, s); });
  }
  void accept() override { accepted += 1; }
  void reject() override { rejected += 1; }
  void tune() override {
    const double ar = accepted / (rejected + accepted);
    accepted = 0;
    rejected = 0;
    const double d = ar - target_ar;
    if (std::fabs(d) > 0.1) scale = scale * (1 + d);  // NaN d: no change
  }
  bool isDeterministc() const override { return false; }
  bool isStochastic() const override { return true; }
  bool isObserved() const override { return false; }
  void setScale(double s) override { scale = s; }
  double getScale() const override { return scale; }
  double hastings() const override { return hastings_term; }

  double accepted;
  double rejected;
  double scale;
  double target_ar;
  /// Set by restricted proposals; the generic walk leaves it at 0.
  double hastings_term;
};

/// An observed (data) node: never moves, never records.
template <typename T>
class Observed : public MCMCSpecialized<T>, public Stochastic {
 public:
  explicit Observed(const T& v) : value(v) {}
  const T& value;

  void jump(RngBase&) override {}
  void accept() override {}
  void reject() override {}
  void tune() override {}
  void preserve() override {}
  void revert() override {}
  void tally() override {}
  bool isDeterministc() const override { return false; }
  bool isStochastic() const override { return true; }
  bool isObserved() const override { return true; }
  void setScale(double) override {}
  double getScale() const override { return 0.0; }
  double size() const override { return 0.0; }
};

/// A node whose value is recomputed from other nodes at every move.
template <typename T>
class Deterministic;

template <>
class Deterministic<arma::Mat<double> > : public Dynamic<arma::Mat<double> > {
 public:
  explicit Deterministic(arma::Mat<double>& v)
      : Dynamic<arma::Mat<double> >(v) {}
  void jump(RngBase&) override {}
  void accept() override {}
  void reject() override {}
  void tune() override {}
  bool isDeterministc() const override { return true; }
  bool isStochastic() const override { return false; }
  bool isObserved() const override { return false; }
  void setScale(double) override {}
  double getScale() const override { return 0.0; }
};

}  // namespace tessel

#endif
