// spd.h: symmetric positive definite matrices: the checks and Cholesky
// factor the multivariate kernels and proposals share.
#ifndef TESSEL_DISTRIBUTIONS_SPD_H
#define TESSEL_DISTRIBUTIONS_SPD_H

#include <cmath>

#include "engine/armadillo.h"

namespace tessel {

/// Whether a is square and symmetric to rounding: matrices computed in R
/// (solve(S)) are symmetric only up to a few ulps, and the factorisation
/// reads one triangle, so a plainly asymmetric matrix must not pass.
inline bool symmetric_enough(const arma::Mat<double>& a) {
  if (a.n_rows != a.n_cols) return false;
  for (arma::uword j = 0; j < a.n_cols; ++j)
    for (arma::uword i = 0; i < j; ++i) {
      const double u = a(i, j);
      const double l = a(j, i);
      if (!(std::fabs(u - l) <= 1e-10 * (std::fabs(u) + std::fabs(l))))
        return false;
    }
  return true;
}

/// Lower Cholesky factor of a into work (sized K x K once by the caller):
/// written out here because the library's factorisation frees its output
/// on failure, and a proposal or kernel must neither allocate nor throw.
/// @return false when a is not symmetric, not positive definite or holds
/// a NaN; work is then unspecified.
inline bool lower_cholesky(const arma::Mat<double>& a,
                           arma::Mat<double>& work) {
  const arma::uword k = a.n_rows;
  if (!symmetric_enough(a) || work.n_rows != k || work.n_cols != k)
    return false;
  for (arma::uword j = 0; j < k; ++j) {
    double d = a(j, j);
    for (arma::uword m = 0; m < j; ++m) d -= work(j, m) * work(j, m);
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    const double root = std::sqrt(d);
    work(j, j) = root;
    for (arma::uword i = j + 1; i < k; ++i) {
      double s = a(i, j);
      for (arma::uword m = 0; m < j; ++m) s -= work(i, m) * work(j, m);
      work(i, j) = s / root;
      work(j, i) = 0.0;
    }
  }
  return true;
}

/// Sum of the logarithms of the factor's diagonal: half of log det.
template <typename Log>
double log_diagonal(const arma::Mat<double>& factor) {
  double s = 0.0;
  for (arma::uword i = 0; i < factor.n_rows; ++i) s += Log::log(factor(i, i));
  return s;
}

}  // namespace tessel

#endif
