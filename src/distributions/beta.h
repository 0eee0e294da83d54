// beta.h: beta nodes (shapes alpha and beta), the interval proposal, functor
// and kernel.
#ifndef TESSEL_DISTRIBUTIONS_BETA_H
#define TESSEL_DISTRIBUTIONS_BETA_H

#include <algorithm>

#include "distributions/lgamma.h"
#include "distributions/stochastic.h"

namespace tessel {

namespace kernel {

/// Terms of the beta log-density, lgamma(alpha + beta) - lgamma(alpha)
/// - lgamma(beta) + (alpha - 1) L(x) + (beta - 1) L(1 - x), for 0 < x < 1
/// and positive shapes. Terms of scalar operands alone are computed once.
template <typename X, typename A, typename B, typename Log>
struct BetaTerms {
  BetaTerms(const X& x, const A& alpha, const B& beta)
      : xs(x),
        as(alpha),
        bs(beta),
        norm_const(norm_array
                       ? 0.0
                       : scalar_lgamma(as[0] + bs[0]) - scalar_lgamma(as[0]) -
                             scalar_lgamma(bs[0])) {}

  static constexpr bool a_array = Operand<A>::is_array;
  static constexpr bool b_array = Operand<B>::is_array;
  static constexpr bool norm_array = a_array || b_array;
  static double unit(double x) {
    return x > 0.0 && x < 1.0 ? 0.0 : rejected(x);
  }
  static double positive(double v) { return v > 0.0 ? 0.0 : rejected(v); }
  double outside(arma::uword i) const {
    if (const double bad = unit(xs[i])) return bad;
    if (const double bad = positive(as[i])) return bad;
    return positive(bs[i]);
  }
  double term(arma::uword i) const {
    const double a = as[i];
    const double b = bs[i];
    const double c = norm_array ? operand_lgamma<norm_array>(a + b) -
                                      operand_lgamma<a_array>(a) -
                                      operand_lgamma<b_array>(b)
                                : norm_const;
    return c + (a - 1) * Log::log(xs[i]) + (b - 1) * Log::log1m(xs[i]);
  }

  const Operand<X> xs;
  const Operand<A> as;
  const Operand<B> bs;
  const double norm_const;
};

template <typename X, typename A, typename B>
Shape beta_shape(const X& x, const A& alpha, const B& beta) {
  const Shape sx = shape_of(x);
  const Shape sa = shape_of(alpha);
  const Shape sb = shape_of(beta);
  const Shape norm = combine(sa, sb, "addition");
  const Shape a_term = combine(sa, sx, "element-wise multiplication");
  const Shape b_term = combine(sb, sx, "element-wise multiplication");
  return combine(combine(norm, a_term, "addition"), b_term, "addition");
}

}  // namespace kernel

/// -Inf unless 0 < x < 1, alpha > 0 and beta > 0 everywhere (NaN where the
/// first value failing that is NaN); otherwise the sum over elements of
/// lgamma(alpha + beta) - lgamma(alpha) - lgamma(beta) + (alpha - 1) L(x)
/// + (beta - 1) L(1 - x). The support is tested before the shapes.
template <typename X, typename A, typename B, typename Log = FastLog>
double beta_logp(const X& x, const A& alpha, const B& beta) {
  using namespace kernel;
  using K = BetaTerms<X, A, B, Log>;
  const Operand<X> xs(x);
  const Operand<A> as(alpha);
  const Operand<B> bs(beta);
  for (arma::uword i = 0; i < shape_of(x).n(); ++i)
    if (const double bad = K::unit(xs[i])) return bad;
  for (arma::uword i = 0; i < shape_of(alpha).n(); ++i)
    if (const double bad = K::positive(as[i])) return bad;
  for (arma::uword i = 0; i < shape_of(beta).n(); ++i)
    if (const double bad = K::positive(bs[i])) return bad;
  const arma::uword n = beta_shape(x, alpha, beta).n();
  return sum_terms(K(x, alpha, beta), n);
}

/// Adds each element's beta log-density to out.
template <typename X, typename A, typename B, typename Log = FastLog>
void beta_elements(const X& x, const A& alpha, const B& beta, double* out) {
  using namespace kernel;
  scatter_terms(BetaTerms<X, A, B, Log>(x, alpha, beta),
                beta_shape(x, alpha, beta).n(), shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log = FastLog>
class BetaLikelihiood : public Likelihiood, public ElementwiseLikelihood {
 public:
  BetaLikelihiood(const T& x, const A& alpha, const B& beta)
      : x_(x), alpha_(alpha), beta_(beta) {}
  double calc() const override {
    return beta_logp<T, A, B, Log>(x_, alpha_, beta_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    beta_elements<T, A, B, Log>(x_, alpha_, beta_, out);
  }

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
