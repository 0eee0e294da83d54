// wishart.h: Wishart nodes for precision matrices (scale matrix R, degrees
// of freedom df), the proposal on the Cholesky factor, functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_WISHART_H
#define TESSEL_DISTRIBUTIONS_WISHART_H

#include <cmath>

#include "distributions/spd.h"
#include "distributions/stochastic.h"

namespace tessel {

/// Log-density of the K x K precision x under the Wishart with scale matrix
/// R and df degrees of freedom, density proportional to
/// |x|^((df - K - 1) / 2) exp(-tr(R x) / 2), so that E[x] = df R^-1:
/// (df - K - 1) / 2 L|x| - tr(R x) / 2 + df / 2 L|R| - df K / 2 log 2
/// - log Gamma_K(df / 2). -Inf unless x and R are symmetric positive
/// definite and df > K - 1; NaN for a NaN in x. fx and fr are K x K
/// workspaces for the factors.
template <typename Log = FastLog>
double wishart_logp(const arma::Mat<double>& x, const arma::Mat<double>& r,
                    double df, arma::Mat<double>& fx, arma::Mat<double>& fr) {
  if (x.has_nan()) return std::numeric_limits<double>::quiet_NaN();
  const arma::uword k = x.n_rows;
  const double kd = static_cast<double>(k);
  if (df != df) return df;
  if (!(df > kd - 1.0) || !std::isfinite(df)) return kernel::kNegInf;
  if (!lower_cholesky(x, fx) || !lower_cholesky(r, fr)) return kernel::kNegInf;
  double trace = 0.0;  // tr(R x) = sum_ij R_ij x_ij for symmetric matrices
  for (arma::uword j = 0; j < k; ++j)
    for (arma::uword i = 0; i < k; ++i) trace += r(i, j) * x(i, j);
  constexpr double log_pi = 1.1447298858494002;
  constexpr double log_2 = 0.6931471805599453;
  double log_gamma_k = 0.25 * kd * (kd - 1.0) * log_pi;
  for (arma::uword j = 0; j < k; ++j)
    log_gamma_k += std::lgamma(0.5 * (df - static_cast<double>(j)));
  // log_diagonal is half a log-determinant.
  return (df - kd - 1.0) * log_diagonal<Log>(fx) - 0.5 * trace +
         df * log_diagonal<Log>(fr) - 0.5 * df * kd * log_2 - log_gamma_k;
}

template <typename Log = FastLog>
double wishart_logp(const arma::Mat<double>& x, const arma::Mat<double>& r,
                    double df) {
  arma::Mat<double> fx(x.n_rows, x.n_rows), fr(x.n_rows, x.n_rows);
  return wishart_logp<Log>(x, r, df, fx, fr);
}

template <typename Log = FastLog>
class WishartLikelihood : public Likelihiood, public RowwiseLikelihood {
 public:
  WishartLikelihood(const arma::Mat<double>& x, const arma::Mat<double>& r,
                    const double& df)
      : x_(x),
        r_(r),
        df_(df),
        fx_(x.n_rows, x.n_rows),
        fr_(x.n_rows, x.n_rows) {}
  double calc() const override {
    return wishart_logp<Log>(x_, r_, df_, fx_, fr_);
  }
  /// The whole matrix is one draw.
  arma::uword n_rows() const override { return 1; }
  void add_rows(double* out) const override { out[0] += calc(); }

 private:
  const arma::Mat<double>& x_;
  const arma::Mat<double>& r_;
  const double& df_;
  mutable arma::Mat<double> fx_;  // workspaces of every calc
  mutable arma::Mat<double> fr_;
};

/// Moves the symmetric positive definite x (K x K) through its lower
/// Cholesky factor L, in coordinates free of x's scale: the logarithm of
/// each diagonal entry and each off-diagonal entry divided by its row's
/// diagonal, L(i, j) / L(i, i), which stay of order one however unequal
/// the variances. A normal step of scale s on each, column by column from
/// the diagonal down (K (K + 1) / 2 normal draws), then x = L L', exactly
/// symmetric. factor is a K x K workspace. @return the Hastings term,
/// (K + 1) sum_i (log L_new(i, i) - log L_old(i, i)): the Jacobian of x in
/// these coordinates is 2^K prod_i L(i, i)^(K + 1). A value that does not
/// factor does not move and returns 0.
inline double cholesky_jump_impl(RngBase& rng, arma::Mat<double>& x,
                                 arma::Mat<double>& factor, double s) {
  const arma::uword k = x.n_rows;
  if (!lower_cholesky(x, factor)) return 0.0;
  for (arma::uword i = 1; i < k; ++i)
    for (arma::uword j = 0; j < i; ++j) factor(i, j) /= factor(i, i);
  double log_ratio = 0.0;
  for (arma::uword j = 0; j < k; ++j) {
    const double step = rng.normal() * s;
    factor(j, j) = factor(j, j) * std::exp(step);
    log_ratio += step;
    for (arma::uword i = j + 1; i < k; ++i) factor(i, j) += rng.normal() * s;
  }
  for (arma::uword i = 1; i < k; ++i)
    for (arma::uword j = 0; j < i; ++j) factor(i, j) *= factor(i, i);
  for (arma::uword j = 0; j < k; ++j)
    for (arma::uword i = j; i < k; ++i) {
      double v = 0.0;
      for (arma::uword m = 0; m <= j; ++m) v += factor(i, m) * factor(j, m);
      x(i, j) = v;
      x(j, i) = v;
    }
  return static_cast<double>(k + 1) * log_ratio;
}

/// A free Wishart node: moves stay symmetric positive definite.
class WishartStochastic : public DynamicStochastic<arma::Mat<double> > {
 public:
  explicit WishartStochastic(arma::Mat<double>& value)
      : DynamicStochastic<arma::Mat<double> >(value),
        factor(value.n_rows, value.n_rows) {}

  void jump(RngBase& rng) override {
    hastings_term = cholesky_jump_impl(rng, value, factor, scale);
  }

  arma::Mat<double> factor;  // workspace of every jump
};

}  // namespace tessel

#endif
