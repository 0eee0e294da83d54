// mvnorm.h: multivariate normal kernels parameterised by a covariance matrix.
#ifndef TESSEL_DISTRIBUTIONS_MVNORM_H
#define TESSEL_DISTRIBUTIONS_MVNORM_H

#include <limits>
#include <stdexcept>

#include "engine/armadillo.h"
#include "engine/fast_log.h"

namespace tessel {

/// Squared Mahalanobis distance of x from mu under covariance sigma; the
/// inverse inside the product is evaluated by Armadillo as a solve.
inline double mahalanobis(const arma::Col<double>& x,
                          const arma::Col<double>& mu,
                          const arma::Mat<double>& sigma) {
  const arma::Col<double> d = x - mu;
  return arma::as_scalar(d.t() * arma::inv(sigma) * d);
}

inline double mahalanobis(const arma::Row<double>& x,
                          const arma::Row<double>& mu,
                          const arma::Mat<double>& sigma) {
  const arma::Row<double> d = x - mu;
  return arma::as_scalar(d * arma::inv(sigma) * d.t());
}

namespace detail {

// The Cholesky step only decides positive definiteness: a failed
// factorisation (a runtime error of this step) means an impossible sigma.
inline bool positive_definite(const arma::Mat<double>& sigma) {
  try {
    const arma::Mat<double> factor = arma::chol(sigma);
  } catch (const std::runtime_error&) {
    return false;
  }
  return true;
}

template <typename V>
double mvnorm_sigma_logp(const V& x, const V& mu,
                         const arma::Mat<double>& sigma) {
  if (!positive_definite(sigma))
    return -std::numeric_limits<double>::infinity();
  const double det = arma::det(sigma);
  const double k = static_cast<double>(x.n_elem);
  return -0.5 *
         (mahalanobis(x, mu, sigma) + k * 1.8378770664093453 + log_approx(det));
}

}  // namespace detail

/// Log-density of x under N(mu, sigma); -Inf when sigma is not positive
/// definite. Size errors of Armadillo propagate.
inline double multivariate_normal_sigma_logp(const arma::Col<double>& x,
                                             const arma::Col<double>& mu,
                                             const arma::Mat<double>& sigma) {
  return detail::mvnorm_sigma_logp(x, mu, sigma);
}

inline double multivariate_normal_sigma_logp(const arma::Row<double>& x,
                                             const arma::Row<double>& mu,
                                             const arma::Mat<double>& sigma) {
  return detail::mvnorm_sigma_logp(x, mu, sigma);
}

}  // namespace tessel

#endif
