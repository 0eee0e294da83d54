// exponential.h: exponential nodes (rate), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_EXPONENTIAL_H
#define TESSEL_DISTRIBUTIONS_EXPONENTIAL_H

#include "distributions/count_nodes.h"
#include "distributions/stochastic.h"
#include "distributions/support.h"

namespace tessel {

namespace kernel {

/// Terms of L(rate) - rate x, for x >= 0 and rate > 0.
template <typename X, typename R, typename Log>
struct ExponentialTerms {
  // A scalar rate has its logarithm taken once here, while an array rate leaves 0 as an unused
  // placeholder. The initialiser reads rs, so rs must stay declared before log_r.
  ExponentialTerms(const X& x, const R& rate)
      : xs(x), rs(rate), log_r(r_array ? 0.0 : Log::log(rs[0])) {}

  static constexpr bool r_array = Operand<R>::is_array;
  // The value is tested before the rate, so a bad value decides the result when both are bad. The
  // extra flag admits x = 0, which the rate's test does not.
  double outside(arma::uword i) const {
    if (const double bad = positive_outside(xs[i], true)) return bad;
    return positive_outside(rs[i]);
  }
  // For rate 2 and x 3 this is log 2 - 6, about -5.307.
  double term(arma::uword i) const {
    return (r_array ? Log::log(rs[i]) : log_r) - rs[i] * xs[i];
  }

  const Operand<X> xs;
  const Operand<R> rs;
  const double log_r;
};

}  // namespace kernel

/// -Inf unless every x >= 0 and rate > 0; otherwise the sum of
/// L(rate) - rate x.
template <typename X, typename R, typename Log = FastLog>
double exponential_logp(const X& x, const R& rate) {
  using namespace kernel;
  const Shape all =
      combine(shape_of(x), shape_of(rate), "element-wise multiplication");
  return checked_sum(ExponentialTerms<X, R, Log>(x, rate), all.n());
}

template <typename X, typename R, typename Log = FastLog>
void exponential_elements(const X& x, const R& rate, double* out) {
  using namespace kernel;
  const Shape all =
      combine(shape_of(x), shape_of(rate), "element-wise multiplication");
  // Both counts are passed because they can differ: a scalar x with four rates has four terms but
  // one element.
  scatter_terms(ExponentialTerms<X, R, Log>(x, rate), all.n(), shape_of(x).n(),
                out);
}

template <typename T, typename P, typename Log = FastLog>
class ExponentialLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  ExponentialLikelihood(const T& x, const P& rate) : x_(x), rate_(rate) {}
  double calc() const override {
    return exponential_logp<T, P, Log>(x_, rate_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    exponential_elements<T, P, Log>(x_, rate_, out);
  }

 private:
  // Held by reference, so each evaluation sees the current value and rate; both must outlive the
  // functor.
  const T& x_;
  const P& rate_;
};

}  // namespace tessel

#endif
