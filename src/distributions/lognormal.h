// lognormal.h: lognormal nodes (log-scale mean mu and precision tau), their
// functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_LOGNORMAL_H
#define TESSEL_DISTRIBUTIONS_LOGNORMAL_H

#include "distributions/count_nodes.h"
#include "distributions/stochastic.h"
#include "distributions/support.h"

namespace tessel {

namespace kernel {

/// Terms of 0.5 L(tau / (2 pi)) - L(x) - 0.5 tau (L(x) - mu)^2, for x > 0
/// and tau > 0; with a scalar tau the first part is computed once.
template <typename X, typename M, typename Tau, typename Log>
struct LognormalTerms {
  LognormalTerms(const X& x, const M& mu, const Tau& tau)
      : xs(x), ms(mu), ts(tau), first(tau_array ? 0.0 : log_norm(ts[0])) {}

  static constexpr bool tau_array = Operand<Tau>::is_array;
  static double log_norm(double t) {
    constexpr double pi = 3.141592653589793;
    return 0.5 * Log::log(t / (2.0 * pi));
  }
  double outside(arma::uword i) const {
    if (const double bad = positive_outside(xs[i])) return bad;
    return positive_outside(ts[i]);
  }
  double term(arma::uword i) const {
    const double lx = Log::log(xs[i]);
    const double d = lx - ms[i];
    const double t = ts[i];
    return (tau_array ? log_norm(t) : first) - lx - 0.5 * t * d * d;
  }

  const Operand<X> xs;
  const Operand<M> ms;
  const Operand<Tau> ts;
  const double first;
};

template <typename X, typename M, typename Tau>
Shape lognormal_shape(const X& x, const M& mu, const Tau& tau) {
  const Shape dev = combine(shape_of(x), shape_of(mu), "subtraction");
  return combine(shape_of(tau), dev, "element-wise multiplication");
}

}  // namespace kernel

/// -Inf unless every x > 0 and tau > 0; otherwise the sum of the lognormal
/// terms.
template <typename X, typename M, typename Tau, typename Log = FastLog>
double lognormal_logp(const X& x, const M& mu, const Tau& tau) {
  using namespace kernel;
  return checked_sum(LognormalTerms<X, M, Tau, Log>(x, mu, tau),
                     lognormal_shape(x, mu, tau).n());
}

template <typename X, typename M, typename Tau, typename Log = FastLog>
void lognormal_elements(const X& x, const M& mu, const Tau& tau, double* out) {
  using namespace kernel;
  scatter_terms(LognormalTerms<X, M, Tau, Log>(x, mu, tau),
                lognormal_shape(x, mu, tau).n(), shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log = FastLog>
class LognormalLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  LognormalLikelihood(const T& x, const A& mu, const B& tau)
      : x_(x), mu_(mu), tau_(tau) {}
  double calc() const override {
    return lognormal_logp<T, A, B, Log>(x_, mu_, tau_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    lognormal_elements<T, A, B, Log>(x_, mu_, tau_, out);
  }

 private:
  const T& x_;
  const A& mu_;
  const B& tau_;
};

}  // namespace tessel

#endif
