// bernoulli.h: Bernoulli nodes (probability p), the flip proposal, functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_BERNOULLI_H
#define TESSEL_DISTRIBUTIONS_BERNOULLI_H

#include <algorithm>
#include <cmath>

#include "distributions/stochastic.h"

namespace tessel {

/// Sum over elements of x L(p) + (1 - x) L(1 - p), L the fast logarithm.
/// -Inf unless 0 < p < 1 and 0 <= x <= 1 everywhere (x between 0 and 1 is
/// scored, not refused).
template <typename X, typename P>
double bernoulli_logp(const X& x, const P& p) {
  using namespace kernel;
  const Operand<X> xs(x);
  const Operand<P> ps(p);
  const Shape sp = shape_of(p);
  for (arma::uword i = 0; i < sp.n(); ++i)
    if (ps[i] <= 0.0 || ps[i] >= 1.0) return kNegInf;
  const Shape sx = shape_of(x);
  for (arma::uword i = 0; i < sx.n(); ++i)
    if (xs[i] < 0.0 || xs[i] > 1.0) return kNegInf;
  const Shape all = combine(sx, sp, "element-wise multiplication");

  constexpr bool p_array = Operand<P>::is_array;
  const double log_p = p_array ? 0.0 : log_approx(ps[0]);
  const double log_q = p_array ? 0.0 : log_approx(1.0 - ps[0]);
  double sum = 0.0;
  for (arma::uword i = 0; i < all.n(); ++i) {
    const double lp = p_array ? log_approx(ps[i]) : log_p;
    const double lq = p_array ? log_approx(1.0 - ps[i]) : log_q;
    sum += xs[i] * lp + (1.0 - xs[i]) * lq;
  }
  return sum;
}

template <typename T, typename P>
class BernoulliLikelihiood : public Likelihiood {
 public:
  BernoulliLikelihiood(const T& x, const P& p) : x_(x), p_(p) {}
  double calc() const override { return bernoulli_logp(x_, p_); }

 private:
  const T& x_;
  const P& p_;
};

/// Flip probability at scale s: 1 - 0.5^s (one half at the starting scale 1).
inline double flip_probability(double scale) { return 1.0 - std::pow(0.5, scale); }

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

  /// Flips each element of an array value, one Armadillo randu draw per
  /// element in storage order. The probability is capped at one half: tuning
  /// drives the scale up while flips are accepted often, and at q = 1 every
  /// element would flip together, trapping the chain between x and 1 - x.
  template <typename V>
  void bernoulli_jump(RngBase&, V& value, double scale) {
    const double q = std::min(flip_probability(scale), 0.5);
    double* x = value.memptr();
    for (arma::uword i = 0; i < value.n_elem; ++i)
      if (arma::randu() < q) x[i] = flipped(x[i]);
  }

 private:
  // A scalar may flip with certainty: from either state that is a valid move.
  void flip(RngBase& rng, double& x) {
    if (rng.uniform() < flip_probability(this->scale)) x = flipped(x);
  }
  void flip(RngBase& rng, arma::Mat<double>& x) { bernoulli_jump(rng, x, this->scale); }
};

template <typename T>
class ObservedBernoulli : public Observed<T> {
 public:
  explicit ObservedBernoulli(const T& value) : Observed<T>(value) {}
  ~ObservedBernoulli() override {}
};

}  // namespace tessel

#endif
