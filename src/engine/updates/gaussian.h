// gaussian.h: Gaussian conditionals in canonical form (precision Q, linear
// term r) and their exact draw by Cholesky factorisation.
#ifndef TESSEL_ENGINE_UPDATES_GAUSSIAN_H
#define TESSEL_ENGINE_UPDATES_GAUSSIAN_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/armadillo.h"
#include "engine/rng.h"
#include "engine/updates/operand.h"

namespace tessel {

namespace detail {

[[noreturn]] inline void throw_not_positive_definite() {
  throw std::logic_error(
      "ERROR: normal conditional draw, the precision matrix is not positive "
      "definite, or the conditional is not finite.");
}

// The lower Cholesky factor of the leading n x n block of A (column-major,
// leading dimension ld) in place, the upper triangle untouched; false when
// a pivot is not positive or is NaN. The operations of the reference
// LAPACK's recursive factorisation (dpotrf2 with the reference dtrsm and
// dsyrk), in its order, so the factor is the one it gives; for the small
// systems of scalar blocks, where the calls and their argument checks cost
// more than the arithmetic.
inline bool factor_small(double* A, arma::uword n, arma::uword ld) {
  if (n == 1) {
    if (!(A[0] > 0.0)) return false;
    A[0] = std::sqrt(A[0]);
    return true;
  }
  const arma::uword n1 = n / 2, n2 = n - n1;
  if (!factor_small(A, n1, ld)) return false;
  // A21 := A21 inv(L11'), column by column of L11
  double* B = A + n1;
  for (arma::uword k = 0; k < n1; ++k) {
    const double inverse = 1.0 / A[k + k * ld];
    for (arma::uword i = 0; i < n2; ++i) B[i + k * ld] *= inverse;
    for (arma::uword j = k + 1; j < n1; ++j) {
      const double t = A[j + k * ld];
      if (t != 0.0)
        for (arma::uword i = 0; i < n2; ++i) B[i + j * ld] -= t * B[i + k * ld];
    }
  }
  // A22 := A22 - A21 A21', lower triangle
  double* C = A + n1 + n1 * ld;
  for (arma::uword j = 0; j < n2; ++j)
    for (arma::uword l = 0; l < n1; ++l) {
      const double a = B[j + l * ld];
      if (a != 0.0) {
        const double t = -a;
        for (arma::uword i = j; i < n2; ++i) C[i + j * ld] += t * B[i + l * ld];
      }
    }
  return factor_small(C, n2, ld);
}

// Systems up to this size are factorised by factor_small().
constexpr arma::uword kSmallFactor = 8;

// Draws x ~ N(Q^{-1} r, Q^{-1}) for a p x p column-major Q (both triangles
// filled), writing x[k] to out[k * stride]. L (p * p) and w (p) are
// scratch. With Q = L L', the draw is L'^{-1} (L^{-1} r + z): one forward
// and one backward substitution over the factor. p normals, in order.
inline void draw_canonical(RngBase& rng, arma::uword p, const double* Q,
                           const double* r, double* L, double* w, double* out,
                           arma::uword stride) {
  if (p == 0) return;
  if (p == 1) {
    const double q = Q[0];
    if (!(q > 0.0) || !std::isfinite(q)) throw_not_positive_definite();
    const double sd = 1.0 / std::sqrt(q);
    const double mean = r[0] / q;
    if (!std::isfinite(mean)) throw_not_positive_definite();
    out[0] = mean + sd * rng.normal();
    return;
  }
  for (arma::uword k = 0; k < p; ++k)
    if (!std::isfinite(r[k])) throw_not_positive_definite();
  for (arma::uword k = 0; k < p * p; ++k) L[k] = Q[k];
  if (p <= kSmallFactor) {
    if (!factor_small(L, p, p)) throw_not_positive_definite();
  } else {
    char uplo = 'L';
    arma::blas_int n = static_cast<arma::blas_int>(p);
    arma::blas_int info = 0;
    arma::lapack::potrf(&uplo, &n, L, &n, &info);
    if (info != 0) throw_not_positive_definite();
  }
  for (arma::uword k = 0; k < p; ++k)
    if (!(L[k + k * p] > 0.0) || !std::isfinite(L[k + k * p]))
      throw_not_positive_definite();  // NaN input can pass potrf
  // w = L^{-1} r + z
  for (arma::uword i = 0; i < p; ++i) {
    double s = r[i];
    for (arma::uword k = 0; k < i; ++k) s -= L[i + k * p] * w[k];
    w[i] = s / L[i + i * p];
  }
  for (arma::uword i = 0; i < p; ++i) w[i] += rng.normal();
  // x = L'^{-1} w, in place
  for (arma::uword ii = p; ii-- > 0;) {
    double s = w[ii];
    for (arma::uword k = ii + 1; k < p; ++k) s -= L[k + ii * p] * w[k];
    w[ii] = s / L[ii + ii * p];
  }
  // Checked before anything is written, so a failure leaves out as it was.
  for (arma::uword i = 0; i < p; ++i)
    if (!std::isfinite(w[i])) throw_not_positive_definite();
  for (arma::uword i = 0; i < p; ++i) out[i * stride] = w[i];
}

}  // namespace detail

/// The Gaussian conditional of a coefficient vector of length p, kept as
/// precision Q (p x p, both triangles) and linear term r, its mean being
/// Q^{-1} r. Builders add the prior's and the children's terms; draw()
/// factorises and draws. Sized once: reset() and draw() allocate nothing.
class GaussianSystem {
 public:
  explicit GaussianSystem(arma::uword p)
      : Q(p, p, arma::fill::zeros),
        r(p, arma::fill::zeros),
        factor_(p, p),
        work_(p) {}

  arma::uword size() const { return r.n_elem; }

  /// Q = 0, r = 0, keeping the storage.
  void reset() {
    Q.zeros();
    r.zeros();
  }

  /// Draws b ~ N(Q^{-1} r, Q^{-1}) into out[0], out[stride], ...: p standard
  /// normals from rng, in order. out is written only on success.
  /// @throws std::logic_error when Q is not positive definite, or Q or r is
  /// not finite.
  void draw(RngBase& rng, double* out, arma::uword stride = 1) {
    detail::draw_canonical(rng, size(), Q.memptr(), r.memptr(),
                           factor_.memptr(), work_.memptr(), out, stride);
  }

  arma::Mat<double> Q;
  arma::Col<double> r;

 private:
  arma::Mat<double> factor_;
  arma::Col<double> work_;
};

/// Independent normal prior on the p coefficients: Q += diag(tau0),
/// r += tau0 * mu0, with mean and precision each a scalar or p elements
/// (a zero precision is a flat prior).
/// @throws std::logic_error for an operand of another length.
template <typename Mu, typename Tau>
inline void add_independent_normal_prior(GaussianSystem& sys, const Mu& mu0,
                                         const Tau& tau0) {
  const arma::uword p = sys.size();
  check_operand_size(mu0, p, "normal prior", "the mean");
  check_operand_size(tau0, p, "normal prior", "the precision");
  for (arma::uword j = 0; j < p; ++j) {
    const double t = operand_at(tau0, j);
    sys.Q.at(j, j) += t;
    sys.r[j] += t * operand_at(mu0, j);
  }
}

/// Correlated normal prior: Q += Q0, r += Q0 mu0, with Q0 p x p symmetric
/// and mu0 a scalar or p elements. O(p^2).
/// @throws std::logic_error for operands of other sizes.
template <typename Mu>
inline void add_correlated_normal_prior(GaussianSystem& sys, const Mu& mu0,
                                        const arma::Mat<double>& Q0) {
  const arma::uword p = sys.size();
  check_operand_size(mu0, p, "normal prior", "the mean");
  if (Q0.n_rows != p || Q0.n_cols != p)
    throw std::logic_error(
        "ERROR: normal prior, the precision matrix must be " +
        std::to_string(p) + " x " + std::to_string(p) + ".");
  for (arma::uword k = 0; k < p; ++k) {
    const double m = operand_at(mu0, k);
    const double* q = Q0.colptr(k);
    double* Qk = sys.Q.colptr(k);
    for (arma::uword j = 0; j < p; ++j) {
      Qk[j] += q[j];
      sys.r[j] += q[j] * m;
    }
  }
}

/// One Gaussian conditional per group: the rows of a G x p coefficient
/// matrix b are conditionally independent, row g with precision Q.slice(g)
/// (p x p, both triangles) and linear term r.col(g). Sized once.
class GroupedGaussianSystems {
 public:
  GroupedGaussianSystems(arma::uword groups, arma::uword p)
      : Q(p, p, groups, arma::fill::zeros),
        r(p, groups, arma::fill::zeros),
        factor_(p, p),
        work_(p),
        staged_(groups, p) {}

  arma::uword groups() const { return r.n_cols; }
  arma::uword size() const { return r.n_rows; }

  void reset() {
    Q.zeros();
    r.zeros();
  }

  /// Draws every row of b (G x p) from its conditional, groups in order,
  /// p normals each. b is written only when every group succeeds.
  /// @throws std::logic_error when b is not G x p or a group's precision
  /// is not positive definite or not finite.
  void draw(RngBase& rng, arma::Mat<double>& b) {
    const arma::uword G = groups(), p = size();
    if (b.n_rows != G || b.n_cols != p)
      throw std::logic_error(
          "ERROR: grouped normal draw, the coefficients must be a " +
          std::to_string(G) + " x " + std::to_string(p) + " matrix.");
    for (arma::uword g = 0; g < G; ++g)
      detail::draw_canonical(rng, p, Q.slice_memptr(g), r.colptr(g),
                             factor_.memptr(), work_.memptr(),
                             staged_.memptr() + g, G);
    std::copy(staged_.memptr(), staged_.memptr() + staged_.n_elem, b.memptr());
  }

  arma::Cube<double> Q;
  arma::Mat<double> r;

 private:
  arma::Mat<double> factor_;
  arma::Col<double> work_;
  arma::Mat<double> staged_;  // the draw, kept back until all groups pass
};

/// Independent normal prior on every element of b (G x p): element (g, j)
/// has index g + j * G in mean and precision, each a scalar or G * p
/// elements (a G x p matrix, as a normal node over b holds them).
/// @throws std::logic_error for an operand of another length.
template <typename Mu, typename Tau>
inline void add_independent_normal_prior(GroupedGaussianSystems& sys,
                                         const Mu& mu0, const Tau& tau0) {
  const arma::uword G = sys.groups(), p = sys.size();
  check_operand_size(mu0, G * p, "normal prior", "the mean");
  check_operand_size(tau0, G * p, "normal prior", "the precision");
  for (arma::uword g = 0; g < G; ++g) {
    double* Qg = sys.Q.slice_memptr(g);
    double* rg = sys.r.colptr(g);
    for (arma::uword j = 0; j < p; ++j) {
      const double t = operand_at(tau0, g + j * G);
      Qg[j + j * p] += t;
      rg[j] += t * operand_at(mu0, g + j * G);
    }
  }
}

}  // namespace tessel

#endif
