// bernoulli.h: Bernoulli nodes (probability p), the flip proposal, functor and
// kernel.
#ifndef TESSEL_DISTRIBUTIONS_BERNOULLI_H
#define TESSEL_DISTRIBUTIONS_BERNOULLI_H

#include <algorithm>
#include <cmath>

#include "distributions/probability.h"
#include "distributions/stochastic.h"
#include "engine/logit_link.h"

namespace tessel {

namespace kernel {

/// Terms of the Bernoulli log-density, x log p + (1 - x) log(1 - p), for
/// 0 <= x <= 1 (fractions are scored, not refused). Probs supplies the
/// logarithms of p (ProbabilityLogs or LogitLogs).
template <typename X, typename Probs, typename Log>
struct BernoulliTerms {
  BernoulliTerms(const X& x, const Probs& probs) : xs(x), pr(probs) {}

  static double value(double x) {
    return x >= 0.0 && x <= 1.0 ? 0.0 : rejected(x);
  }
  double outside(arma::uword i) const {
    if (const double bad = pr.outside(i)) return bad;
    return value(xs[i]);
  }
  /// A 0 or 1 takes one logarithm: the other product is a zero weight,
  /// and adding its 0 leaves the sum as it was.
  double term(arma::uword i) const {
    const double x = xs[i];
    if (x == 1.0) return pr.logp(i);
    if (x == 0.0) return pr.logq(i);
    return Log::times(x, pr.logp(i)) + Log::times(1.0 - x, pr.logq(i));
  }

  const Operand<X> xs;
  const Probs pr;
};

/// The probabilities' support first, then the values', then the shapes.
template <typename Log, typename X, typename P, typename Probs>
double bernoulli_sum(const X& x, const P& p, const Probs& probs) {
  const BernoulliTerms<X, Probs, Log> k(x, probs);
  for (arma::uword i = 0; i < shape_of(p).n(); ++i)
    if (const double bad = probs.outside(i)) return bad;
  for (arma::uword i = 0; i < shape_of(x).n(); ++i)
    if (const double bad = k.value(k.xs[i])) return bad;
  const Shape all =
      combine(shape_of(x), shape_of(p), "element-wise multiplication");
  return sum_terms(k, all.n());
}

template <typename Log, typename X, typename P, typename Probs>
void bernoulli_scatter(const X& x, const P& p, const Probs& probs,
                       double* out) {
  const Shape all =
      combine(shape_of(x), shape_of(p), "element-wise multiplication");
  scatter_terms(BernoulliTerms<X, Probs, Log>(x, probs), all.n(),
                shape_of(x).n(), out);
}

}  // namespace kernel

/// Sum over elements of x L(p) + (1 - x) L(1 - p). -Inf unless p is a
/// probability (strictly inside (0, 1) for the table logarithm, in [0, 1]
/// for the exact one) and 0 <= x <= 1 everywhere; NaN for a NaN p or x.
template <typename X, typename P, typename Log = FastLog>
double bernoulli_logp(const X& x, const P& p) {
  return kernel::bernoulli_sum<Log>(x, p, kernel::ProbabilityLogs<P, Log>(p));
}

template <typename X, typename P, typename Log = FastLog>
void bernoulli_elements(const X& x, const P& p, double* out) {
  kernel::bernoulli_scatter<Log>(x, p, kernel::ProbabilityLogs<P, Log>(p), out);
}

/// The Bernoulli log-density with p = 1 / (1 + exp(-eta)), from eta.
template <typename X, typename E>
double bernoulli_logit_logp(const X& x, const E& eta) {
  return kernel::bernoulli_sum<ExactLog>(x, eta, kernel::LogitLogs<E>(eta));
}

template <typename X, typename E>
void bernoulli_logit_elements(const X& x, const E& eta, double* out) {
  kernel::bernoulli_scatter<ExactLog>(x, eta, kernel::LogitLogs<E>(eta), out);
}

/// Bernoulli data scored from a logistic node's linear predictor.
template <typename T, typename E>
class BernoulliLogitLikelihood : public Likelihiood,
                                 public ElementwiseLikelihood {
 public:
  BernoulliLogitLikelihood(const T& x, const E& eta) : x_(x), eta_(eta) {}
  double calc() const override { return bernoulli_logit_logp(x_, eta_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    bernoulli_logit_elements(x_, eta_, out);
  }

 private:
  const T& x_;
  const E& eta_;
};

template <typename T, typename P, typename Log = FastLog>
class BernoulliLikelihiood : public Likelihiood,
                             public ElementwiseLikelihood,
                             public ProbabilityReader {
 public:
  BernoulliLikelihiood(const T& x, const P& p) : x_(x), p_(p) {}
  double calc() const override { return bernoulli_logp<T, P, Log>(x_, p_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    bernoulli_elements<T, P, Log>(x_, p_, out);
  }
  const void* probability_operand() const override { return &p_; }
  Likelihiood* from_predictor(const arma::Mat<double>& eta) const override {
    return new BernoulliLogitLikelihood<T, arma::Mat<double> >(x_, eta);
  }

 private:
  const T& x_;
  const P& p_;
};

/// Flip probability at scale s: 1 - 0.5^s (one half at the starting scale 1).
inline double flip_probability(double scale) {
  return 1.0 - std::pow(0.5, scale);
}

/// 0 becomes 1; anything else (1, a stray fraction, NaN) becomes 0.
inline double flipped(double x) { return x == 0.0 ? 1.0 : 0.0; }

/// Free Bernoulli node: moves by flipping elements between 0 and 1. The flip
/// is its own inverse with a state-independent probability, so it is
/// symmetric and the Hastings term stays 0.
template <typename T>
class Bernoulli : public DynamicStochastic<T> {
 public:
  explicit Bernoulli(T& value) : DynamicStochastic<T>(value) {}
  ~Bernoulli() override {}

  void jump(RngBase& rng) override { flip(rng, this->value); }

  /// Flips each element of an array value, one uniform draw per element in
  /// storage order. The probability is capped at one half: tuning drives the
  /// scale up while flips are accepted often, and at q = 1 every element
  /// would flip together, trapping the chain between x and 1 - x.
  template <typename V>
  void bernoulli_jump(RngBase& rng, V& value, double scale) {
    const double q = std::min(flip_probability(scale), 0.5);
    double* x = value.memptr();
    for (arma::uword i = 0; i < value.n_elem; ++i)
      if (rng.uniform() < q) x[i] = flipped(x[i]);
  }

 private:
  // A scalar may flip with certainty: from either state that is a valid move.
  void flip(RngBase& rng, double& x) {
    if (rng.uniform() < flip_probability(this->scale)) x = flipped(x);
  }
  void flip(RngBase& rng, arma::Mat<double>& x) {
    bernoulli_jump(rng, x, this->scale);
  }
};

template <typename T>
class ObservedBernoulli : public Observed<T> {
 public:
  explicit ObservedBernoulli(const T& value) : Observed<T>(value) {}
  ~ObservedBernoulli() override {}
};

}  // namespace tessel

#endif
