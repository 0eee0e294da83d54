// poisson.h: Poisson nodes (mean lambda), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_POISSON_H
#define TESSEL_DISTRIBUTIONS_POISSON_H

#include <cmath>

#include "distributions/count_nodes.h"
#include "distributions/factln.h"
#include "distributions/stochastic.h"
#include "distributions/support.h"

namespace tessel {

namespace kernel {

/// Terms of the Poisson log-density, x L(lambda) - lambda - ln x!, for
/// lambda >= 0 (0 log 0 is 0 under the exact logarithm).
template <typename X, typename L, typename Log>
struct PoissonTerms {
  PoissonTerms(const X& x, const L& lambda)
      : xs(x), ls(lambda), log_l(l_array ? 0.0 : Log::log(ls[0])) {}

  static constexpr bool l_array = Operand<L>::is_array;
  double outside(arma::uword i) const {
    if (const double bad = count_outside(xs[i])) return bad;
    return ls[i] >= 0.0 ? 0.0 : rejected(ls[i]);
  }
  double term(arma::uword i) const {
    const double x = xs[i];
    const double l = ls[i];
    return Log::times(x, l_array ? Log::log(l) : log_l) - l -
           truncated_factln(x);
  }

  const Operand<X> xs;
  const Operand<L> ls;
  const double log_l;
};

template <typename X, typename L>
Shape poisson_shape(const X& x, const L& lambda) {
  return combine(shape_of(x), shape_of(lambda), "element-wise multiplication");
}

}  // namespace kernel

/// -Inf unless every x is a whole number of 0 or more and lambda >= 0;
/// otherwise the sum of x L(lambda) - lambda - ln x!.
template <typename X, typename L, typename Log = FastLog>
double poisson_logp(const X& x, const L& lambda) {
  using namespace kernel;
  return checked_sum(PoissonTerms<X, L, Log>(x, lambda),
                     poisson_shape(x, lambda).n());
}

template <typename X, typename L, typename Log = FastLog>
void poisson_elements(const X& x, const L& lambda, double* out) {
  using namespace kernel;
  scatter_terms(PoissonTerms<X, L, Log>(x, lambda),
                poisson_shape(x, lambda).n(), shape_of(x).n(), out);
}

template <typename T, typename P, typename Log = FastLog>
class PoissonLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  PoissonLikelihood(const T& x, const P& lambda) : x_(x), lambda_(lambda) {}
  double calc() const override { return poisson_logp<T, P, Log>(x_, lambda_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    poisson_elements<T, P, Log>(x_, lambda_, out);
  }

 private:
  const T& x_;
  const P& lambda_;
};

template <typename T>
class ObservedCount : public Observed<T> {
 public:
  explicit ObservedCount(const T& value) : Observed<T>(value) {}
};

}  // namespace tessel

#endif
