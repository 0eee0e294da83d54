// logdensity.h: a log-density term of the user's own, the sum of the values
// another node computes, added to the log-posterior as an observed node.
#ifndef TESSEL_DISTRIBUTIONS_LOGDENSITY_H
#define TESSEL_DISTRIBUTIONS_LOGDENSITY_H

#include <cmath>

#include "distributions/stochastic.h"

namespace tessel {

/// The sum of the terms lp; a term that is not finite (NaN, or +Inf as much
/// as -Inf) makes the whole -Inf, so a move to it is rejected and +Inf never
/// wins an acceptance test.
template <typename P>
double logdensity_sum(const P& lp) {
  const kernel::Operand<P> terms(lp);
  const arma::uword n = kernel::shape_of(lp).n();
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double t = terms[i];
    if (!std::isfinite(t)) return kernel::kNegInf;
    sum += t;
  }
  return sum;
}

/// One term for the whole node, as the pointwise log-likelihood reads it.
template <typename P>
class LogdensityLikelihood : public Likelihiood, public RowwiseLikelihood {
 public:
  explicit LogdensityLikelihood(const P& lp) : lp_(lp) {}
  double calc() const override { return logdensity_sum(lp_); }
  arma::uword n_rows() const override { return 1; }
  void add_rows(double* out) const override { out[0] += calc(); }

 private:
  const P& lp_;
};

}  // namespace tessel

#endif
