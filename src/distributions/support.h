// support.h: support tests and the checked sum shared by the count and
// positive kernels.
#ifndef TESSEL_DISTRIBUTIONS_SUPPORT_H
#define TESSEL_DISTRIBUTIONS_SUPPORT_H

#include <cmath>

#include "distributions/stochastic.h"

namespace tessel {
namespace kernel {

/// 0 for a whole number of 0 or more; NaN for NaN, -Inf otherwise.
inline double count_outside(double x) {
  return (x >= 0.0 && std::isfinite(x) && x == std::floor(x)) ? 0.0
                                                              : rejected(x);
}

/// 0 for x > 0 (or x >= 0 when closed); NaN for NaN, -Inf otherwise.
inline double positive_outside(double x, bool closed = false) {
  return (x > 0.0 || (closed && x == 0.0)) ? 0.0 : rejected(x);
}

/// The sum of k.term(i) when no element is outside, else the first
/// element's failure (NaN or -Inf), so nothing is computed off the support.
template <typename K>
double checked_sum(const K& k, arma::uword n) {
  for (arma::uword i = 0; i < n; ++i)
    if (const double bad = k.outside(i)) return bad;
  return sum_terms(k, n);
}

}  // namespace kernel
}  // namespace tessel

#endif
