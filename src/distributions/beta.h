// beta.h: beta nodes (shapes alpha and beta), the interval proposal, functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_BETA_H
#define TESSEL_DISTRIBUTIONS_BETA_H

#include <algorithm>

#include "distributions/lgamma.h"
#include "distributions/stochastic.h"

namespace tessel {

/// -Inf unless 0 < x < 1, alpha > 0 and beta > 0 everywhere; otherwise the
/// sum over elements of lgamma(alpha + beta) - lgamma(alpha) - lgamma(beta)
/// + (alpha - 1) L(x) + (beta - 1) L(1 - x). Terms of scalar operands alone
/// are computed once.
template <typename X, typename A, typename B>
double beta_logp(const X& x, const A& alpha, const B& beta) {
  using namespace kernel;
  const Operand<X> xs(x);
  const Operand<A> as(alpha);
  const Operand<B> bs(beta);
  const Shape sx = shape_of(x);
  const Shape sa = shape_of(alpha);
  const Shape sb = shape_of(beta);
  for (arma::uword i = 0; i < sx.n(); ++i)
    if (xs[i] <= 0.0 || xs[i] >= 1.0) return kNegInf;
  for (arma::uword i = 0; i < sa.n(); ++i)
    if (as[i] <= 0.0) return kNegInf;
  for (arma::uword i = 0; i < sb.n(); ++i)
    if (bs[i] <= 0.0) return kNegInf;
  const Shape norm = combine(sa, sb, "addition");
  const Shape a_term = combine(sa, sx, "element-wise multiplication");
  const Shape b_term = combine(sb, sx, "element-wise multiplication");
  const Shape all = combine(combine(norm, a_term, "addition"), b_term, "addition");

  constexpr bool a_array = Operand<A>::is_array;
  constexpr bool b_array = Operand<B>::is_array;
  constexpr bool norm_array = a_array || b_array;
  const double norm_const =
      norm_array ? 0.0
                 : scalar_lgamma(as[0] + bs[0]) - scalar_lgamma(as[0]) -
                       scalar_lgamma(bs[0]);
  double sum = 0.0;
  for (arma::uword i = 0; i < all.n(); ++i) {
    const double a = as[i];
    const double b = bs[i];
    const double c = norm_array ? operand_lgamma<norm_array>(a + b) -
                                      operand_lgamma<a_array>(a) -
                                      operand_lgamma<b_array>(b)
                                : norm_const;
    sum += c + (a - 1) * log_approx(xs[i]) + (b - 1) * log_approx(1 - xs[i]);
  }
  return sum;
}

template <typename T, typename A, typename B>
class BetaLikelihiood : public Likelihiood {
 public:
  BetaLikelihiood(const T& x, const A& alpha, const B& beta)
      : x_(x), alpha_(alpha), beta_(beta) {}
  double calc() const override { return beta_logp(x_, alpha_, beta_); }

 private:
  const T& x_;
  const A& alpha_;
  const B& beta_;
};

/// Free beta node: every element moves by the interval step on (0, 1), with
/// the truncation's Hastings term.
template <typename T>
class Beta : public DynamicStochastic<T> {
 public:
  explicit Beta(T& value) : DynamicStochastic<T>(value) {}
  ~Beta() override {}

  /// Steps wider than a few times the interval only cost redraws: with the
  /// Hastings term a flat target accepts nearly every move at any scale, so
  /// tuning would grow the scale without limit until the redraws ran out.
  void jump(RngBase& rng) override {
    const double max_step = 4.0;
    const double s = std::min(this->scale, max_step);
    double h = 0.0;
    for_each_element(this->value, [&](double& x) {
      const double old = x;
      bounded_jump_impl(rng, x, s, 0.0, 1.0);
      h += bounded_hastings(old, x, s, 0.0, 1.0);
    });
    this->hastings_term = h;
  }
};

template <typename T>
class ObservedBeta : public Observed<T> {
 public:
  explicit ObservedBeta(const T& value) : Observed<T>(value) {}
  ~ObservedBeta() override {}
};

}  // namespace tessel

#endif
