// negbin.h: negative binomial nodes, their functor and kernel: failures
// before the r-th success with success probability p, or counts of mean mu
// and size r (p = r / (r + mu)), as regressions write them.
#ifndef TESSEL_DISTRIBUTIONS_NEGBIN_H
#define TESSEL_DISTRIBUTIONS_NEGBIN_H

#include <cmath>
#include <type_traits>

#include "distributions/count_nodes.h"
#include "distributions/factln.h"
#include "distributions/lgamma.h"
#include "distributions/stochastic.h"
#include "distributions/support.h"

namespace tessel {

namespace kernel {

/// The first parameter as the success probability p, 0 < p <= 1.
struct ByProbability {
  static bool inside(double p, double) { return p > 0.0 && p <= 1.0; }
  template <typename Log>
  static double log_p(double p, double) {
    return Log::log(p);
  }
  template <typename Log>
  static double log_q(double p, double) {
    return Log::log1m(p);
  }
};

/// The first parameter as the mean mu > 0: p = r / (r + mu) and
/// 1 - p = mu / (r + mu), each formed directly so that neither loses
/// digits when the other is near 1.
struct ByMean {
  static bool inside(double mu, double) {
    return mu > 0.0 && std::isfinite(mu);
  }
  template <typename Log>
  static double log_p(double mu, double r) {
    return Log::log(r / (r + mu));
  }
  template <typename Log>
  static double log_q(double mu, double r) {
    return Log::log(mu / (r + mu));
  }
};

/// Terms of lgamma(x + r) - lgamma(r) - ln x! + r L(p) + x L(1 - p), for
/// r > 0 and p from the first parameter a as Param reads it.
template <typename X, typename P, typename R, typename Log,
          typename Param = ByProbability>
struct NegbinTerms {
  NegbinTerms(const X& x, const P& a, const R& r)
      : xs(x),
        as(a),
        rs(r),
        log_p(array ? 0.0 : Param::template log_p<Log>(as[0], rs[0])),
        log_q(array ? 0.0 : Param::template log_q<Log>(as[0], rs[0])),
        lg_r(r_array ? 0.0 : scalar_lgamma(rs[0])) {}

  static constexpr bool r_array = Operand<R>::is_array;
  // p depends on r too under the mean's form
  static constexpr bool array =
      Operand<P>::is_array ||
      (r_array && !std::is_same<Param, ByProbability>::value);
  double outside(arma::uword i) const {
    if (const double bad = count_outside(xs[i])) return bad;
    const double a = as[i];
    if (!Param::inside(a, rs[i])) return rejected(a);
    return positive_outside(rs[i]);
  }
  double term(arma::uword i) const {
    const double x = xs[i];
    const double r = rs[i];
    const double lp = array ? Param::template log_p<Log>(as[i], r) : log_p;
    const double lq = array ? Param::template log_q<Log>(as[i], r) : log_q;
    return scalar_lgamma(x + r) - (r_array ? scalar_lgamma(r) : lg_r) -
           truncated_factln(x) + r * lp + Log::times(x, lq);
  }

  const Operand<X> xs;
  const Operand<P> as;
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

/// -Inf outside the support (whole x >= 0, r > 0, and 0 < p <= 1 or
/// mu > 0 as Param reads the first parameter); otherwise the sum of
/// lgamma(x + r) - lgamma(r) - ln x! + r L(p) + x L(1 - p).
template <typename X, typename P, typename R, typename Log = FastLog,
          typename Param = kernel::ByProbability>
double negbin_logp(const X& x, const P& p, const R& r) {
  using namespace kernel;
  return checked_sum(NegbinTerms<X, P, R, Log, Param>(x, p, r),
                     negbin_shape(x, p, r).n());
}

template <typename X, typename P, typename R, typename Log = FastLog,
          typename Param = kernel::ByProbability>
void negbin_elements(const X& x, const P& p, const R& r, double* out) {
  using namespace kernel;
  scatter_terms(NegbinTerms<X, P, R, Log, Param>(x, p, r),
                negbin_shape(x, p, r).n(), shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log, typename Param>
class NegbinLikelihoodOf : public Likelihiood, public ElementwiseLikelihood {
 public:
  NegbinLikelihoodOf(const T& x, const A& a, const B& r)
      : x_(x), a_(a), r_(r) {}
  double calc() const override {
    return negbin_logp<T, A, B, Log, Param>(x_, a_, r_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    negbin_elements<T, A, B, Log, Param>(x_, a_, r_, out);
  }

 private:
  const T& x_;
  const A& a_;
  const B& r_;
};

/// Negative binomial counts by success probability p and size r.
template <typename T, typename A, typename B, typename Log = FastLog>
using NegbinLikelihood =
    NegbinLikelihoodOf<T, A, B, Log, kernel::ByProbability>;

/// Negative binomial counts by mean mu and size r.
template <typename T, typename A, typename B, typename Log = FastLog>
using NegbinMeanLikelihood = NegbinLikelihoodOf<T, A, B, Log, kernel::ByMean>;

}  // namespace tessel

#endif
