// conjugate_gamma_linear.h: the gamma draw of the precision of a linear
// regression's data, y ~ N(X b + offset, 1 / tau) with X, y and the offset
// fixed, from statistics kept over the run: O(p^2) a sweep, whatever the
// number of rows.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_LINEAR_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_LINEAR_H

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// The residual sum of squares S(b) = ||y - offset - X b||^2 of fixed X, y
/// and offset, at any b in O(p^2). About a point c near the least-squares
/// fit, with d = b - c and X'X = R'R,
///   S(b) = S(c) - 2 d'g + ||R d||^2,  g = X'(y - offset - X c),
/// which holds for any c; S(c) and g are summed over the rows once. Near
/// the fit g is a rounding residue and the two other terms are not
/// negative, so nothing cancels; expanded about 0 instead (y'y - 2 b'X'y
/// + b'X'X b) the terms are as large as y'y and S(b) loses every digit
/// they have beyond it. Where X'X is not positive definite, or nearly not
/// (collinear columns, fewer rows than columns), S(b) is summed over the
/// rows, O(N p).
class LinearResidualSquares {
 public:
  /// Takes y and the offset (may be null) as they stand, and X by
  /// reference: O(N p^2).
  /// @throws std::logic_error when y or the offset has not rows(X)
  /// elements.
  void compute(const arma::Mat<double>& X, const arma::Mat<double>& y,
               const arma::Mat<double>* offset) {
    detail::check_rows(X, y, offset, "conjugate gamma");
    const arma::uword n = X.n_rows, p = X.n_cols;
    X_ = &X;
    response_.set_size(n);
    for (arma::uword i = 0; i < n; ++i)
      response_[i] = detail::response(y, offset, i);
    work_.set_size(p);
    cached_ = false;
    arma::Mat<double> R;
    const arma::Mat<double> xtx = X.t() * X;
    if (p == 0 || !arma::chol(R, xtx)) return rows_mode();
    // A column all but in the span of those before it passes the
    // factorisation on rounding alone, with a pivot of noise.
    for (arma::uword j = 0; j < p; ++j)
      if (!(R.at(j, j) * R.at(j, j) > kCollinear * xtx.at(j, j)))
        return rows_mode();
    // the fit, polished once by its own residual
    arma::Col<double> c(p, arma::fill::zeros);
    for (int pass = 0; pass < 2; ++pass) {
      const arma::Col<double> g = X.t() * (response_ - X * c);
      c += arma::solve(arma::trimatu(R), arma::solve(arma::trimatl(R.t()), g));
    }
    const arma::Col<double> residual = response_ - X * c;
    if (!c.is_finite() || !residual.is_finite()) return rows_mode();
    R_ = std::move(R);
    centre_ = std::move(c);
    gradient_ = X.t() * residual;
    at_centre_ = arma::dot(residual, residual);
    response_.reset();
    cached_ = true;
  }

  arma::uword size() const { return work_.n_elem; }
  /// Whether S(b) costs O(p^2) (else O(N p)).
  bool cached() const { return cached_; }

  /// S(b) for b of size() elements; allocates nothing.
  double at(const double* b) { return cached_ ? from_fit(b) : over_rows(b); }

 private:
  void rows_mode() { rows_.set_size(X_->n_rows); }

  double from_fit(const double* b) {
    const arma::uword p = size();
    double* d = work_.memptr();
    double cross = 0.0;
    for (arma::uword j = 0; j < p; ++j) {
      d[j] = b[j] - centre_[j];
      cross += d[j] * gradient_[j];
    }
    // ||R d||^2, row by row of the upper triangle
    double square = 0.0;
    for (arma::uword i = 0; i < p; ++i) {
      double s = 0.0;
      for (arma::uword j = i; j < p; ++j) s += R_.at(i, j) * d[j];
      square += s * s;
    }
    const double ss = at_centre_ - 2.0 * cross + square;
    return ss > 0.0 ? ss : 0.0;
  }

  double over_rows(const double* b) {
    const arma::uword n = X_->n_rows;
    double* r = rows_.memptr();
    std::copy(response_.memptr(), response_.memptr() + n, r);
    for (arma::uword j = 0; j < size(); ++j) {
      const double* x = X_->colptr(j);
      const double bj = b[j];
      for (arma::uword i = 0; i < n; ++i) r[i] -= x[i] * bj;
    }
    double ss = 0.0;
    for (arma::uword i = 0; i < n; ++i) ss += r[i] * r[i];
    return ss;
  }

  // the least share of a column's square left once the columns before
  // it are taken out
  static constexpr double kCollinear = 1e-8;
  const arma::Mat<double>* X_ = nullptr;
  bool cached_ = false;
  arma::Mat<double> R_;         // upper Cholesky factor of X'X
  arma::Col<double> centre_;    // c
  arma::Col<double> gradient_;  // g
  double at_centre_ = 0.0;      // S(c)
  arma::Col<double> work_;      // d, p elements
  arma::Col<double> response_;  // y - offset, without the factor
  arma::Col<double> rows_;      // the residuals, without the factor
};

/// tau ~ Gamma(alpha, beta), a scalar, whose one child holds fixed data
/// y ~ N(X b + offset, 1 / tau) through a linear predictor over fixed X
/// (the offset fixed too, or none): tau | b ~ Gamma(alpha + N / 2, beta +
/// S(b) / 2), with S(b) from LinearResidualSquares. The predictor node is
/// not read, so it need not hold X b when this update runs. The draw is
/// that of ConjugateGammaUpdate over the child, to rounding.
class ConjugateGammaLinear : public Update {
 public:
  /// residuals must have been computed over the child's rows; b has its
  /// size.
  /// @throws std::logic_error otherwise.
  ConjugateGammaLinear(Blanket blanket, double* tau, LiveOperand alpha,
                       LiveOperand beta, const arma::Col<double>& b,
                       LinearResidualSquares residuals, arma::uword rows)
      : blanket_(std::move(blanket)),
        tau_(tau),
        alpha_(alpha),
        beta_(beta),
        b_(b),
        residuals_(std::move(residuals)),
        rows_(rows),
        conditional_(1) {
    if (residuals_.size() == 0 || residuals_.size() != b_.n_elem)
      throw std::logic_error(
          "ERROR: conjugate gamma, the residual statistics do not fit the "
          "coefficients.");
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      conditional_.reset();
      alpha_.visit([&](const auto& a) {
        beta_.visit([&](const auto& b) { conditional_.add_prior(a, b); });
      });
      conditional_.add_shared_squares(residuals_.at(b_.memptr()), rows_);
      conditional_.draw(rng, tau_);
    });
  }

 private:
  Blanket blanket_;
  double* tau_;
  LiveOperand alpha_;
  LiveOperand beta_;
  const arma::Col<double>& b_;
  LinearResidualSquares residuals_;
  arma::uword rows_;
  ElementwiseGamma conditional_;
};

}  // namespace tessel

#endif
