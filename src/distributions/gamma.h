// gamma.h: gamma nodes (shape alpha, rate beta), the non-negative proposal, functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_GAMMA_H
#define TESSEL_DISTRIBUTIONS_GAMMA_H

#include "distributions/lgamma.h"
#include "distributions/stochastic.h"

namespace tessel {

/// -Inf if some x < 0; otherwise the sum over elements of
/// (alpha - 1) L(x) - beta x - lgamma(alpha) + alpha L(beta). Terms of
/// scalar operands alone are computed once.
template <typename X, typename A, typename B>
double gamma_logp(const X& x, const A& alpha, const B& beta) {
  using namespace kernel;
  const Operand<X> xs(x);
  const Operand<A> as(alpha);
  const Operand<B> bs(beta);
  const Shape sx = shape_of(x);
  for (arma::uword i = 0; i < sx.n(); ++i)
    if (xs[i] < 0.0) return kNegInf;
  const Shape log_term = combine(sx, shape_of(alpha), "element-wise multiplication");
  const Shape rate_term = combine(shape_of(beta), sx, "element-wise multiplication");
  const Shape kernel_part = combine(log_term, rate_term, "subtraction");
  const Shape norm_part = combine(shape_of(beta), shape_of(alpha), "element-wise multiplication");
  const Shape all = combine(kernel_part, norm_part, "addition");

  constexpr bool a_array = Operand<A>::is_array;
  constexpr bool b_array = Operand<B>::is_array;
  const double lg = a_array ? 0.0 : scalar_lgamma(as[0]);
  const double log_b = b_array ? 0.0 : log_approx(bs[0]);
  double sum = 0.0;
  for (arma::uword i = 0; i < all.n(); ++i) {
    const double a = as[i];
    const double b = bs[i];
    double t = log_approx(xs[i]) * (a - 1);
    t = t - b * xs[i];
    t = t - (a_array ? element_lgamma(a) : lg);
    sum += t + (b_array ? log_approx(b) : log_b) * a;
  }
  return sum;
}

template <typename T, typename A, typename B>
class GammaLikelihiood : public Likelihiood {
 public:
  GammaLikelihiood(const T& x, const A& alpha, const B& beta)
      : x_(x), alpha_(alpha), beta_(beta) {}
  double calc() const override { return gamma_logp(x_, alpha_, beta_); }

 private:
  const T& x_;
  const A& alpha_;
  const B& beta_;
};

/// Free gamma node: every element moves by the non-negative step, and the
/// move carries the truncation's Hastings term so the chain targets the
/// gamma density itself.
template <typename T>
class Gamma : public DynamicStochastic<T> {
 public:
  explicit Gamma(T& value) : DynamicStochastic<T>(value) {}
  ~Gamma() override {}

  void jump(RngBase& rng) override {
    const double s = this->scale;
    double h = 0.0;
    for_each_element(this->value, [&](double& x) {
      const double old = x;
      positive_jump_impl(rng, x, s);
      h += positive_hastings(old, x, s);
    });
    this->hastings_term = h;
  }
};

template <typename T>
class ObservedGamma : public Observed<T> {
 public:
  explicit ObservedGamma(const T& value) : Observed<T>(value) {}
  ~ObservedGamma() override {}
};

}  // namespace tessel

#endif
