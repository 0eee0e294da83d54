// negbin.h: negative binomial nodes (failures before the r-th success,
// success probability p), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_NEGBIN_H
#define TESSEL_DISTRIBUTIONS_NEGBIN_H

#include "distributions/count_nodes.h"
#include "distributions/factln.h"
#include "distributions/lgamma.h"
#include "distributions/stochastic.h"
#include "distributions/support.h"

namespace tessel {

namespace kernel {

/// Terms of lgamma(x + r) - lgamma(r) - ln x! + r L(p) + x L(1 - p), for
/// 0 < p <= 1 and r > 0.
template <typename X, typename P, typename R, typename Log>
struct NegbinTerms {
  NegbinTerms(const X& x, const P& p, const R& r)
      : xs(x),
        ps(p),
        rs(r),
        log_p(p_array ? 0.0 : Log::log(ps[0])),
        log_q(p_array ? 0.0 : Log::log1m(ps[0])),
        lg_r(r_array ? 0.0 : scalar_lgamma(rs[0])) {}

  static constexpr bool p_array = Operand<P>::is_array;
  static constexpr bool r_array = Operand<R>::is_array;
  double outside(arma::uword i) const {
    if (const double bad = count_outside(xs[i])) return bad;
    const double p = ps[i];
    if (!(p > 0.0 && p <= 1.0)) return rejected(p);
    return positive_outside(rs[i]);
  }
  double term(arma::uword i) const {
    const double x = xs[i];
    const double r = rs[i];
    const double lp = p_array ? Log::log(ps[i]) : log_p;
    const double lq = p_array ? Log::log1m(ps[i]) : log_q;
    return scalar_lgamma(x + r) - (r_array ? scalar_lgamma(r) : lg_r) -
           truncated_factln(x) + r * lp + Log::times(x, lq);
  }

  const Operand<X> xs;
  const Operand<P> ps;
  const Operand<R> rs;
  const double log_p;
  const double log_q;
  const double lg_r;
};

template <typename X, typename P, typename R>
Shape negbin_shape(const X& x, const P& p, const R& r) {
  return combine(
      combine(shape_of(x), shape_of(p), "element-wise multiplication"),
      shape_of(r), "addition");
}

}  // namespace kernel

/// -Inf outside the support (whole x >= 0, 0 < p <= 1, r > 0); otherwise
/// the sum of lgamma(x + r) - lgamma(r) - ln x! + r L(p) + x L(1 - p).
template <typename X, typename P, typename R, typename Log = FastLog>
double negbin_logp(const X& x, const P& p, const R& r) {
  using namespace kernel;
  return checked_sum(NegbinTerms<X, P, R, Log>(x, p, r),
                     negbin_shape(x, p, r).n());
}

template <typename X, typename P, typename R, typename Log = FastLog>
void negbin_elements(const X& x, const P& p, const R& r, double* out) {
  using namespace kernel;
  scatter_terms(NegbinTerms<X, P, R, Log>(x, p, r), negbin_shape(x, p, r).n(),
                shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log = FastLog>
class NegbinLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  NegbinLikelihood(const T& x, const A& p, const B& r) : x_(x), p_(p), r_(r) {}
  double calc() const override { return negbin_logp<T, A, B, Log>(x_, p_, r_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    negbin_elements<T, A, B, Log>(x_, p_, r_, out);
  }

 private:
  const T& x_;
  const A& p_;
  const B& r_;
};

}  // namespace tessel

#endif
