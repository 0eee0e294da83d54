// polya_gamma_logistic.h: the Polya-Gamma Gibbs step for the coefficients of
// a logistic regression with binomial or Bernoulli responses and a normal
// prior, plain and with one coefficient row per group.
#ifndef TESSEL_ENGINE_UPDATES_POLYA_GAMMA_LOGISTIC_H
#define TESSEL_ENGINE_UPDATES_POLYA_GAMMA_LOGISTIC_H

#include <cmath>
#include <stdexcept>
#include <string>

#include "engine/armadillo.h"
#include "engine/rng.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/operand.h"
#include "engine/updates/polya_gamma.h"

namespace tessel {

namespace detail {

// The trials as the integer shape of a Polya-Gamma law.
inline int pg_trials(double n) {
  if (!(n >= 0.0) || n != std::floor(n) || n > 1e9)
    throw std::logic_error(
        "ERROR: Polya-Gamma update, the number of trials must be a "
        "non-negative integer.");
  return static_cast<int>(n);
}

template <typename Y, typename N>
inline void check_logistic_operands(const arma::Mat<double>& X, const Y& y,
                                    const N& trials,
                                    const arma::Mat<double>* offset,
                                    arma::uword rows, arma::uword p) {
  const char* what = "Polya-Gamma update";
  if (X.n_rows != rows || X.n_cols != p)
    throw std::logic_error("ERROR: Polya-Gamma update, X must be " +
                           std::to_string(rows) + " x " + std::to_string(p) +
                           ".");
  check_operand_size(y, rows, what, "the responses");
  check_operand_size(trials, rows, what, "the trials");
  if (offset != nullptr && offset->n_elem != rows)
    throw std::logic_error("ERROR: Polya-Gamma update, the offset has " +
                           std::to_string(offset->n_elem) +
                           " elements but X has " + std::to_string(rows) +
                           " rows.");
}

}  // namespace detail

/// Polya-Gamma data augmentation for y_i ~ Binomial(n_i, logistic(x_i'b +
/// offset_i)) (Bernoulli: n_i = 1) with a normal prior on b (Polson, Scott
/// and Windle 2013). One step draws omega_i ~ PG(n_i, x_i'b + offset_i),
/// then b ~ N(V (X' kappa + Q0 mu0 - X' Omega offset), V) with
/// V = (X' Omega X + Q0)^{-1} and kappa = y - n / 2, which leaves the
/// posterior of b invariant. Sized once for N rows and p coefficients; a
/// step is O(N p^2) and allocates nothing.
class PolyaGammaLogistic {
 public:
  PolyaGammaLogistic(arma::uword rows, arma::uword p)
      : omega_(rows, arma::fill::zeros),
        eta_(rows, arma::fill::zeros),
        root_(rows, arma::fill::zeros),
        weighted_(rows, p, arma::fill::zeros),
        system_(p) {}

  arma::uword rows() const { return omega_.n_elem; }
  arma::uword size() const { return system_.size(); }

  /// Draws omega_i ~ PG(n_i, x_i'b + offset_i) for every row, in order,
  /// from the current b (p values). trials: a scalar or N, double or int
  /// holding non-negative integers. offset may be null.
  /// @throws std::logic_error for sizes that do not match, trials that are
  /// not integers, or a linear predictor that is not finite.
  template <typename N>
  void draw_latent(RngBase& rng, const arma::Mat<double>& X, const N& trials,
                   const arma::Mat<double>* offset, const double* b) {
    const arma::uword n = rows(), p = size();
    detail::check_logistic_operands(X, 0.0, trials, offset, n, p);
    double* eta = eta_.memptr();
    for (arma::uword i = 0; i < n; ++i)
      eta[i] = offset == nullptr ? 0.0 : (*offset)[i];
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = X.colptr(j);
      const double bj = b[j];
      for (arma::uword i = 0; i < n; ++i) eta[i] += x[i] * bj;
    }
    for (arma::uword i = 0; i < n; ++i)
      omega_[i] = polya_gamma_draw(
          rng, detail::pg_trials(operand_at(trials, i)), eta[i]);
  }

  /// Adds the augmented likelihood of the current omega to sys:
  /// Q += X' Omega X, r += X' (kappa - Omega offset).
  /// @throws std::logic_error for sizes that do not match.
  template <typename Y, typename N>
  void add_likelihood(GaussianSystem& sys, const arma::Mat<double>& X,
                      const Y& y, const N& trials,
                      const arma::Mat<double>* offset) {
    const arma::uword n = rows(), p = size();
    detail::check_logistic_operands(X, y, trials, offset, n, p);
    if (sys.size() != p)
      throw std::logic_error(
          "ERROR: Polya-Gamma update, the system has another size than b.");
    // X' Omega X as W'W with W = Omega^(1/2) X kept in the workspace.
    double* e = eta_.memptr();  // reused for kappa - omega * offset
    double* root = root_.memptr();
    for (arma::uword i = 0; i < n; ++i) {
      e[i] = operand_at(y, i) - 0.5 * operand_at(trials, i);
      if (offset != nullptr) e[i] -= omega_[i] * (*offset)[i];
      root[i] = std::sqrt(omega_[i]);
    }
    for (arma::uword j = 0; j < p; ++j) {
      const double* x = X.colptr(j);
      double* w = weighted_.colptr(j);
      double s = 0.0;
      for (arma::uword i = 0; i < n; ++i) {
        w[i] = x[i] * root[i];
        s += x[i] * e[i];
      }
      sys.r[j] += s;
    }
    if (n == 0 || p == 0) return;
    // Lower triangle by BLAS syrk straight into Q (beta = 1 adds to the
    // prior), then mirrored: Armadillo's own product would allocate.
    char uplo = 'L', trans = 'T';
    arma::blas_int bp = static_cast<arma::blas_int>(p);
    arma::blas_int bn = static_cast<arma::blas_int>(n);
    const double one = 1.0;
    arma::blas::syrk(&uplo, &trans, &bp, &bn, &one, weighted_.memptr(), &bn,
                     &one, sys.Q.memptr(), &bp);
    detail::symmetrise_lower(sys.Q.memptr(), p);
  }

  /// One full step: draw_latent, then b from its Gaussian conditional, with
  /// add_prior(GaussianSystem&) adding the prior's terms (for instance
  /// add_independent_normal_prior). Draws N Polya-Gamma variates, then p
  /// normals. b is written only when the whole step succeeds.
  /// @throws std::logic_error as draw_latent and GaussianSystem::draw.
  template <typename Y, typename N, typename Prior>
  void update(RngBase& rng, const arma::Mat<double>& X, const Y& y,
              const N& trials, const arma::Mat<double>* offset,
              Prior&& add_prior, double* b) {
    draw_latent(rng, X, trials, offset, b);
    system_.reset();
    add_prior(system_);
    add_likelihood(system_, X, y, trials, offset);
    system_.draw(rng, b);
  }

  const arma::Col<double>& omega() const { return omega_; }
  GaussianSystem& system() { return system_; }

 private:
  arma::Col<double> omega_;
  arma::Col<double> eta_;
  arma::Col<double> root_;
  arma::Mat<double> weighted_;
  GaussianSystem system_;
};

/// The grouped form: row i has linear predictor x_i' b[group[i], ] +
/// offset_i for a G x p coefficient matrix b, and the rows of b are
/// conditionally independent given omega, each drawn from a p x p system
/// of its own rows. A step is O(N p^2 + G p^3) and allocates nothing.
class GroupedPolyaGammaLogistic {
 public:
  GroupedPolyaGammaLogistic(arma::uword rows, arma::uword groups, arma::uword p)
      : omega_(rows, arma::fill::zeros), systems_(groups, p) {}

  arma::uword rows() const { return omega_.n_elem; }
  arma::uword groups() const { return systems_.groups(); }
  arma::uword size() const { return systems_.size(); }

  /// Draws omega_i ~ PG(n_i, x_i' b[group[i], ] + offset_i), rows in order.
  /// group holds 0-based rows of b.
  /// @throws std::logic_error for sizes that do not match, a group outside
  /// the rows of b, trials that are not integers, or a linear predictor
  /// that is not finite.
  template <typename N>
  void draw_latent(RngBase& rng, const arma::Mat<double>& X, const N& trials,
                   const arma::Mat<double>* offset, const arma::uvec& group,
                   const arma::Mat<double>& b) {
    check(X, 0.0, trials, offset, group, b);
    const arma::uword n = rows(), p = size();
    for (arma::uword i = 0; i < n; ++i) {
      double eta = offset == nullptr ? 0.0 : (*offset)[i];
      const arma::uword g = group[i];
      for (arma::uword j = 0; j < p; ++j) eta += X.at(i, j) * b.at(g, j);
      omega_[i] =
          polya_gamma_draw(rng, detail::pg_trials(operand_at(trials, i)), eta);
    }
  }

  /// Adds each row's augmented likelihood to the system of its group.
  /// @throws std::logic_error for sizes that do not match.
  template <typename Y, typename N>
  void add_likelihood(GroupedGaussianSystems& sys, const arma::Mat<double>& X,
                      const Y& y, const N& trials,
                      const arma::Mat<double>* offset,
                      const arma::uvec& group) {
    if (sys.groups() != groups() || sys.size() != size())
      throw std::logic_error(
          "ERROR: Polya-Gamma update, the systems have another shape than "
          "b.");
    detail::check_logistic_operands(X, y, trials, offset, rows(), size());
    detail::check_groups(group, rows(), groups(), "Polya-Gamma update");
    const arma::uword n = rows(), p = size();
    for (arma::uword i = 0; i < n; ++i) {
      const double w = omega_[i];
      double e = operand_at(y, i) - 0.5 * operand_at(trials, i);
      if (offset != nullptr) e -= w * (*offset)[i];
      double* A = sys.Q.slice_memptr(group[i]);
      double* r = sys.r.colptr(group[i]);
      for (arma::uword k = 0; k < p; ++k) {
        const double xk = X.at(i, k);
        r[k] += xk * e;
        const double wxk = w * xk;
        A[k + k * p] += wxk * xk;
        for (arma::uword j = k + 1; j < p; ++j) {
          const double v = wxk * X.at(i, j);
          A[j + k * p] += v;
          A[k + j * p] += v;
        }
      }
    }
  }

  /// One full step over every group; add_prior(GroupedGaussianSystems&)
  /// adds the prior's terms. Draws N Polya-Gamma variates, then p normals
  /// per group, groups in order.
  /// @throws std::logic_error as draw_latent and the systems' draw.
  template <typename Y, typename N, typename Prior>
  void update(RngBase& rng, const arma::Mat<double>& X, const Y& y,
              const N& trials, const arma::Mat<double>* offset,
              const arma::uvec& group, Prior&& add_prior,
              arma::Mat<double>& b) {
    draw_latent(rng, X, trials, offset, group, b);
    systems_.reset();
    add_prior(systems_);
    add_likelihood(systems_, X, y, trials, offset, group);
    systems_.draw(rng, b);
  }

  const arma::Col<double>& omega() const { return omega_; }
  GroupedGaussianSystems& systems() { return systems_; }

 private:
  template <typename Y, typename N>
  void check(const arma::Mat<double>& X, const Y& y, const N& trials,
             const arma::Mat<double>* offset, const arma::uvec& group,
             const arma::Mat<double>& b) const {
    detail::check_logistic_operands(X, y, trials, offset, rows(), size());
    detail::check_groups(group, rows(), groups(), "Polya-Gamma update");
    if (b.n_rows != groups() || b.n_cols != size())
      throw std::logic_error("ERROR: Polya-Gamma update, b must be " +
                             std::to_string(groups()) + " x " +
                             std::to_string(size()) + ".");
  }

  arma::Col<double> omega_;
  GroupedGaussianSystems systems_;
};

}  // namespace tessel

#endif
