// gamma.h: gamma nodes (shape alpha, rate beta), the non-negative proposal,
// functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_GAMMA_H
#define TESSEL_DISTRIBUTIONS_GAMMA_H

#include "distributions/lgamma.h"
#include "distributions/stochastic.h"

namespace tessel {

namespace kernel {

/// Terms of the gamma log-density,
/// (alpha - 1) L(x) - beta x - lgamma(alpha) + alpha L(beta), for x >= 0.
/// Terms of scalar operands alone are computed once.
template <typename X, typename A, typename B, typename Log>
struct GammaTerms {
  GammaTerms(const X& x, const A& alpha, const B& beta)
      : xs(x),
        as(alpha),
        bs(beta),
        lg(a_array ? 0.0 : scalar_lgamma(as[0])),
        log_b(b_array ? 0.0 : Log::log(bs[0])) {}

  static constexpr bool a_array = Operand<A>::is_array;
  static constexpr bool b_array = Operand<B>::is_array;
  double outside(arma::uword i) const {
    return xs[i] >= 0.0 ? 0.0 : rejected(xs[i]);
  }
  double term(arma::uword i) const {
    const double a = as[i];
    const double b = bs[i];
    // x = 0 with alpha = 1 is the exponential's log(beta) under the exact
    // convention, NaN (0 times -Inf) under the table one.
    double t = Log::times(a - 1, Log::log(xs[i]));
    t = t - b * xs[i];
    t = t - (a_array ? element_lgamma(a) : lg);
    return t + (b_array ? Log::log(b) : log_b) * a;
  }

  const Operand<X> xs;
  const Operand<A> as;
  const Operand<B> bs;
  const double lg;
  const double log_b;
};

template <typename X, typename A, typename B>
Shape gamma_shape(const X& x, const A& alpha, const B& beta) {
  const Shape sx = shape_of(x);
  const Shape log_term =
      combine(sx, shape_of(alpha), "element-wise multiplication");
  const Shape rate_term =
      combine(shape_of(beta), sx, "element-wise multiplication");
  const Shape kernel_part = combine(log_term, rate_term, "subtraction");
  const Shape norm_part =
      combine(shape_of(beta), shape_of(alpha), "element-wise multiplication");
  return combine(kernel_part, norm_part, "addition");
}

}  // namespace kernel

/// -Inf if some x < 0 (NaN for a NaN x); otherwise the sum over elements of
/// (alpha - 1) L(x) - beta x - lgamma(alpha) + alpha L(beta).
template <typename X, typename A, typename B, typename Log = FastLog>
double gamma_logp(const X& x, const A& alpha, const B& beta) {
  using namespace kernel;
  const GammaTerms<X, A, B, Log> k(x, alpha, beta);
  const Shape sx = shape_of(x);
  for (arma::uword i = 0; i < sx.n(); ++i)
    if (const double bad = k.outside(i)) return bad;
  return sum_terms(k, gamma_shape(x, alpha, beta).n());
}

/// Adds each element's gamma log-density to out.
template <typename X, typename A, typename B, typename Log = FastLog>
void gamma_elements(const X& x, const A& alpha, const B& beta, double* out) {
  using namespace kernel;
  scatter_terms(GammaTerms<X, A, B, Log>(x, alpha, beta),
                gamma_shape(x, alpha, beta).n(), shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log = FastLog>
class GammaLikelihiood : public Likelihiood, public ElementwiseLikelihood {
 public:
  GammaLikelihiood(const T& x, const A& alpha, const B& beta)
      : x_(x), alpha_(alpha), beta_(beta) {}
  double calc() const override {
    return gamma_logp<T, A, B, Log>(x_, alpha_, beta_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    gamma_elements<T, A, B, Log>(x_, alpha_, beta_, out);
  }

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
