// latent_block.h: the Gaussian draw of coefficients theta given normal
// latent variables of unit variance, shared by the probit updates: the
// precision P = A_theta' W A_theta + Q0 is fixed by the data and the prior,
// so its factor is kept while the prior's precision holds still.
#ifndef TESSEL_ENGINE_UPDATES_LATENT_BLOCK_H
#define TESSEL_ENGINE_UPDATES_LATENT_BLOCK_H

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/armadillo.h"
#include "engine/rng.h"
#include "engine/updates/affine_terms.h"
#include "engine/updates/conjugate_normal_affine.h"

namespace tessel {

/// @throws std::logic_error, naming the update `what`, for a constant that
/// is not one finite value per row.
inline void check_latent_constant(const char* what,
                                  const arma::Col<double>& constant,
                                  arma::uword rows) {
  if (constant.n_elem != rows)
    throw std::logic_error("ERROR: " + std::string(what) +
                           ", the constant has " +
                           std::to_string(constant.n_elem) + " values for " +
                           std::to_string(rows) + " rows.");
  for (double c : constant)
    if (!std::isfinite(c))
      throw std::logic_error("ERROR: " + std::string(what) +
                             ", the constant part is not finite.");
}

/// The map from theta (elements 0 .. m - 1) and the rest to eta, the row
/// weights' cross products of the drawn coefficients and the kept factor.
/// Nodes of which each row reads at most one element (random effects u[g])
/// are separable: P is diagonal and no matrix is held.
class LatentBlock {
 public:
  /// @throws std::logic_error, naming the update `what`, for a map that
  /// does not check or drawn elements that are not within it.
  LatentBlock(AffineMap map, arma::uword m, const char* what)
      : map_(std::move(map)), m_(m) {
    map_.check();
    if (m_ == 0 || m_ > map_.elements)
      throw std::logic_error("ERROR: " + std::string(what) +
                             ", the drawn elements are not within the map.");
  }

  const AffineMap& map() const { return map_; }
  arma::uword size() const { return m_; }
  bool separable() const { return separable_; }
  const arma::Mat<double>& cross() const { return cross_; }
  /// The lower Cholesky factor of P, once refactor() has succeeded.
  const arma::Mat<double>& factor() const { return factor_; }

  /// A_theta' W A_theta over the rows, each row's entries together; w: one
  /// weight per row.
  void build(const arma::Col<double>& weight) {
    const std::size_t entries = map_.output.size();
    // a row with two drawn entries joins them
    separable_ = true;
    for (std::size_t start = 0; start < entries && separable_;) {
      std::size_t end = start, drawn = 0;
      while (end < entries && map_.output[end] == map_.output[start]) {
        if (map_.element[end] < m_) ++drawn;
        ++end;
      }
      if (drawn > 1) separable_ = false;
      start = end;
    }
    diagonal_.zeros(m_);
    if (!separable_) {
      cross_.zeros(m_, m_);
      factor_.zeros(m_, m_);
      work_.zeros(m_);
      factored_tau_.set_size(m_);
      factored_tau_.fill(arma::datum::nan);
    }
    for (std::size_t start = 0; start < entries;) {
      const arma::uword k = map_.output[start];
      std::size_t end = start;
      while (end < entries && map_.output[end] == k) ++end;
      const double w = weight[k];
      for (std::size_t s = start; s < end; ++s) {
        const arma::uword es = map_.element[s];
        if (es >= m_) continue;
        diagonal_[es] += w * map_.coef[s] * map_.coef[s];
        if (separable_) continue;
        for (std::size_t u = start; u < end; ++u) {
          const arma::uword eu = map_.element[u];
          if (eu < m_) cross_.at(eu, es) += w * map_.coef[s] * map_.coef[u];
        }
      }
      start = end;
    }
  }

  /// cross() as the diagonal matrix when separable (for reading only).
  void dense_diagonal() {
    if (separable_) cross_ = arma::diagmat(diagonal_);
  }

  /// theta given r = A_theta' (latents less the rest) + Q0 mu0 and tau0,
  /// the prior's m precisions, into out: m normals.
  /// @throws std::logic_error for a precision that is not positive definite.
  void draw(RngBase& rng, const double* r, const double* tau0, double* out) {
    if (separable_) {
      for (arma::uword e = 0; e < m_; ++e) {
        const double q = diagonal_[e] + tau0[e];
        if (!(q > 0.0) || !std::isfinite(q) || !std::isfinite(r[e]))
          detail::throw_not_positive_definite();
        out[e] = r[e] / q + rng.normal() / std::sqrt(q);
      }
    } else {
      refactor(tau0);
      draw_factored(rng, r, out);
    }
  }

  /// Factors cross + diag(tau0) unless it already holds this tau0; whether
  /// it did. Not separable only.
  /// @throws std::logic_error for a precision that is not positive definite
  /// (the next call factors again).
  bool refactor(const double* tau0) {
    bool same = true;
    for (arma::uword e = 0; e < m_ && same; ++e)
      same = factored_tau_[e] == tau0[e];
    if (same) return false;
    factor_ = cross_;  // same size: no allocation
    for (arma::uword e = 0; e < m_; ++e) factor_.at(e, e) += tau0[e];
    char uplo = 'L';
    arma::blas_int n = static_cast<arma::blas_int>(m_);
    arma::blas_int info = 0;
    arma::lapack::potrf(&uplo, &n, factor_.memptr(), &n, &info);
    bool ok = info == 0;
    for (arma::uword e = 0; e < m_ && ok; ++e)
      ok = factor_.at(e, e) > 0.0 && std::isfinite(factor_.at(e, e));
    if (!ok) {
      factored_tau_.fill(arma::datum::nan);
      detail::throw_not_positive_definite();
    }
    for (arma::uword e = 0; e < m_; ++e) factored_tau_[e] = tau0[e];
    return true;
  }

  /// theta = L'^{-1} (L^{-1} r + z) into out, L L' the kept factor.
  void draw_factored(RngBase& rng, const double* r, double* out) {
    double* w = work_.memptr();
    check_finite(r);
    forward(w, r);
    for (arma::uword i = 0; i < m_; ++i) w[i] += rng.normal();
    backward(w);
    for (arma::uword e = 0; e < m_; ++e) out[e] = w[e];
  }

  /// theta = B + L'^{-1} z into out, B already P^{-1} r.
  void draw_about(RngBase& rng, const double* B, const double* r, double* out) {
    double* w = work_.memptr();
    check_finite(r);
    for (arma::uword i = 0; i < m_; ++i) w[i] = rng.normal();
    backward(w);
    for (arma::uword e = 0; e < m_; ++e) out[e] = B[e] + w[e];
  }

  /// B = P^{-1} r into out.
  void solve(const double* r, double* out) {
    forward(work_.memptr(), r);
    backward(work_.memptr());
    for (arma::uword e = 0; e < m_; ++e) out[e] = work_[e];
  }

 private:
  void check_finite(const double* r) const {
    for (arma::uword e = 0; e < m_; ++e)
      if (!std::isfinite(r[e])) detail::throw_not_positive_definite();
  }

  // w = L^{-1} r
  void forward(double* w, const double* r) const {
    const double* L = factor_.memptr();
    const arma::uword p = m_;
    for (arma::uword i = 0; i < p; ++i) {
      double s = r[i];
      for (arma::uword k = 0; k < i; ++k) s -= L[i + k * p] * w[k];
      w[i] = s / L[i + i * p];
    }
  }

  // w = L'^{-1} w, in place
  void backward(double* w) const {
    const double* L = factor_.memptr();
    const arma::uword p = m_;
    for (arma::uword ii = p; ii-- > 0;) {
      double s = w[ii];
      for (arma::uword k = ii + 1; k < p; ++k) s -= L[k + ii * p] * w[k];
      w[ii] = s / L[ii + ii * p];
    }
  }

  AffineMap map_;
  arma::uword m_;
  bool separable_ = true;
  arma::Col<double> diagonal_;
  arma::Mat<double> cross_;
  arma::Mat<double> factor_;
  arma::Col<double> work_;
  arma::Col<double> factored_tau_;  // the prior precision factor_ holds
};

}  // namespace tessel

#endif
