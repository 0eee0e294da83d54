// affine_terms.h: the Gaussian conditional of a node b entering normal
// children's mean through an affine map mu = A b + rest, with A sparse data
// coefficients and rest whatever else the mean holds.
#ifndef TESSEL_ENGINE_UPDATES_AFFINE_TERMS_H
#define TESSEL_ENGINE_UPDATES_AFFINE_TERMS_H

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/armadillo.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/operand.h"

namespace tessel {

/// The nonzero coefficients of A, sorted by row (output element): row k
/// of the mean holds sum over its entries of coef * b[element].
struct AffineMap {
  std::vector<arma::uword> output;
  std::vector<arma::uword> element;
  std::vector<double> coef;
  arma::uword rows = 0;      // elements of the mean
  arma::uword elements = 0;  // elements of b

  /// @throws std::logic_error for indices outside the mean or b, rows out
  /// of order, or coefficients that are not finite.
  void check() const {
    if (output.size() != element.size() || output.size() != coef.size())
      throw std::logic_error(
          "ERROR: affine map, the coefficient lists differ "
          "in length.");
    for (std::size_t t = 0; t < output.size(); ++t) {
      if (output[t] >= rows || element[t] >= elements)
        throw std::logic_error(
            "ERROR: affine map, a coefficient is outside "
            "the mean or the node.");
      if (t > 0 && output[t] < output[t - 1])
        throw std::logic_error(
            "ERROR: affine map, coefficients must be "
            "sorted by output.");
      if (!std::isfinite(coef[t]))
        throw std::logic_error(
            "ERROR: affine map, a coefficient is not "
            "finite.");
    }
  }

  /// Whether every row reads at most one element of b: the elements are
  /// then conditionally independent.
  bool separable() const {
    for (std::size_t t = 1; t < output.size(); ++t)
      if (output[t] == output[t - 1]) return false;
    return true;
  }
};

namespace detail {

inline void check_affine_children(const AffineMap& A,
                                  const arma::Mat<double>& mu,
                                  const arma::Mat<double>& y,
                                  arma::uword tau_size) {
  if (mu.n_elem != A.rows || y.n_elem != A.rows)
    throw std::logic_error(
        "ERROR: affine conjugate normal, the children have " +
        std::to_string(y.n_elem) + " elements and the mean " +
        std::to_string(mu.n_elem) + " where " + std::to_string(A.rows) +
        " are expected.");
  if (tau_size != 1 && tau_size != A.rows)
    throw std::logic_error(
        "ERROR: affine conjugate normal, the children's precision has " +
        std::to_string(tau_size) + " elements.");
}

}  // namespace detail

/// Children y ~ N(A b + rest, 1 / tau), A separable: adds tau_k a_k^2 to
/// the precision and tau_k a_k (y_k - rest_k) to the weighted sum of the
/// element row k reads. rest is the current mean less b's part, so the
/// other nodes the mean reads may have moved since the last update.
/// One pass over the entries.
template <typename Tau>
inline void add_affine_children(ElementwiseNormal& sys, const AffineMap& A,
                                const arma::Mat<double>& mu,
                                const arma::Mat<double>& y, const double* b,
                                const Tau& tau) {
  detail::check_affine_children(A, mu, y, operand_size(tau));
  const bool shared = is_scalar_operand(tau);
  const double w0 = operand_at(tau, 0);
  const arma::uword* out = A.output.data();
  const arma::uword* el = A.element.data();
  const double* coef = A.coef.data();
  const double* m = mu.memptr();
  const double* yv = y.memptr();
  double* q = sys.precision.memptr();
  double* h = sys.weighted_sum.memptr();
  const std::size_t entries = A.output.size();
  for (std::size_t t = 0; t < entries; ++t) {
    const arma::uword k = out[t];
    const arma::uword e = el[t];
    const double a = coef[t];
    const double w = shared ? w0 : operand_at(tau, k);
    const double wa = w * a;
    q[e] += wa * a;
    h[e] += wa * (yv[k] - (m[k] - a * b[e]));
  }
}

/// Calls row(start, end, w, residual) for each row k of the mean that A
/// reaches: its entries start .. end - 1, its child's precision w and
/// y_k - rest_k, rest_k being the mean less b's part.
template <typename Tau, typename Row>
inline void for_affine_rows(const AffineMap& A, const arma::Mat<double>& mu,
                            const arma::Mat<double>& y, const double* b,
                            const Tau& tau, Row&& row) {
  detail::check_affine_children(A, mu, y, operand_size(tau));
  const std::size_t m = A.output.size();
  for (std::size_t start = 0; start < m;) {
    const arma::uword k = A.output[start];
    std::size_t end = start;
    double part = 0.0;
    while (end < m && A.output[end] == k) {
      part += A.coef[end] * b[A.element[end]];
      ++end;
    }
    const double w = operand_at(tau, is_scalar_operand(tau) ? 0 : k);
    row(start, end, w, y[k] - (mu[k] - part));
    start = end;
  }
}

/// The same for any A: Q += A' W A, r += A' W (y - rest), O(entries per
/// row squared) per row.
template <typename Tau>
inline void add_affine_children(GaussianSystem& sys, const AffineMap& A,
                                const arma::Mat<double>& mu,
                                const arma::Mat<double>& y, const double* b,
                                const Tau& tau) {
  for_affine_rows(
      A, mu, y, b, tau,
      [&](std::size_t start, std::size_t end, double w, double residual) {
        for (std::size_t s = start; s < end; ++s) {
          const double as = w * A.coef[s];
          sys.r[A.element[s]] += as * residual;
          for (std::size_t u = start; u < end; ++u)
            sys.Q.at(A.element[u], A.element[s]) += as * A.coef[u];
        }
      });
}

}  // namespace tessel

#endif
