// mvnormal.h: multivariate normal nodes with a precision matrix (one draw,
// or one draw per row of a matrix), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_MVNORMAL_H
#define TESSEL_DISTRIBUTIONS_MVNORMAL_H

#include <type_traits>

#include "distributions/spd.h"
#include "distributions/stochastic.h"

namespace tessel {

namespace kernel {

/// Row r, component c of a draw or of its mean: a vector is one row, a
/// matrix holds one row per draw, and a scalar mean is every component.
inline double row_component(double v, arma::uword, arma::uword, arma::uword) {
  return v;
}
inline double row_component(const arma::Mat<double>& v, arma::uword r,
                            arma::uword c, arma::uword rows) {
  return v.memptr()[r + c * rows];
}

}  // namespace kernel

/// Adds row r's (x_r - mu_r)' tau (x_r - mu_r) to quad, tau = L L' given
/// by its lower factor L, one term (L' d)_i^2 at a time.
template <typename X, typename M>
inline void add_row_quadratic(const X& x, const M& mu,
                              const arma::Mat<double>& factor, arma::uword r,
                              arma::uword rows, arma::uword mu_rows,
                              double& quad) {
  using kernel::row_component;
  const arma::uword k = factor.n_rows;
  for (arma::uword i = 0; i < k; ++i) {
    double v = 0.0;  // (L' d)_i
    for (arma::uword j = i; j < k; ++j) {
      const double d = row_component(x, r, j, rows) -
                       row_component(mu, mu_rows == 1 ? 0 : r, j, mu_rows);
      v += factor(j, i) * d;
    }
    quad += v * v;
  }
}

/// Log-density of the draws in x under N(mu, tau^-1), tau a precision:
/// per draw 0.5 log det tau - K/2 log 2 pi - 0.5 (x - mu)' tau (x - mu).
/// tau is factored once into factor (K x K, sized by the caller, so the
/// kernel allocates nothing); -Inf when tau is not symmetric positive
/// definite, NaN when a draw or mean holds NaN. The factory checks the
/// shapes: mu a number, K values or x's shape.
template <typename X, typename M, typename Log = FastLog>
double mvnormal_logp(const X& x, const M& mu, const arma::Mat<double>& tau,
                     arma::Mat<double>& factor) {
  const arma::uword k = tau.n_rows;
  const arma::uword rows = k == 0 ? 0 : x.n_elem / k;
  if (!lower_cholesky(tau, factor)) return kernel::kNegInf;
  // A vector mean with a matrix of draws is shared by every row.
  const arma::uword mu_rows =
      std::is_same<M, arma::Col<double> >::value ? 1 : rows;
  const double half_log_det = log_diagonal<Log>(factor);
  double quad = 0.0;
  for (arma::uword r = 0; r < rows; ++r)
    add_row_quadratic(x, mu, factor, r, rows, mu_rows, quad);
  if (quad != quad) return quad;
  const double n = static_cast<double>(rows);
  return n * (half_log_det -
              0.5 * static_cast<double>(k) * 1.8378770664093453) -
         0.5 * quad;
}

template <typename X, typename M, typename Log = FastLog>
double mvnormal_logp(const X& x, const M& mu, const arma::Mat<double>& tau) {
  arma::Mat<double> factor(tau.n_rows, tau.n_rows);
  return mvnormal_logp<X, M, Log>(x, mu, tau, factor);
}

/// Adds each draw's (row's) log-density under N(mu, tau^-1) to out, with
/// the terms mvnormal_logp sums: -Inf for every draw when tau is not
/// symmetric positive definite, NaN for a draw or mean holding NaN.
template <typename X, typename M, typename Log = FastLog>
void mvnormal_rows(const X& x, const M& mu, const arma::Mat<double>& tau,
                   arma::Mat<double>& factor, double* out) {
  const arma::uword k = tau.n_rows;
  const arma::uword rows = k == 0 ? 0 : x.n_elem / k;
  if (!lower_cholesky(tau, factor)) {
    for (arma::uword r = 0; r < rows; ++r) out[r] += kernel::kNegInf;
    return;
  }
  const arma::uword mu_rows =
      std::is_same<M, arma::Col<double> >::value ? 1 : rows;
  const double constant = log_diagonal<Log>(factor) -
                          0.5 * static_cast<double>(k) * 1.8378770664093453;
  for (arma::uword r = 0; r < rows; ++r) {
    double quad = 0.0;
    add_row_quadratic(x, mu, factor, r, rows, mu_rows, quad);
    out[r] += constant - 0.5 * quad;
  }
}

template <typename T, typename M, typename Log = FastLog>
class MvnormalLikelihood : public Likelihiood, public RowwiseLikelihood {
 public:
  MvnormalLikelihood(const T& x, const M& mu, const arma::Mat<double>& tau)
      : x_(x), mu_(mu), tau_(tau), factor_(tau.n_rows, tau.n_rows) {}
  double calc() const override {
    return mvnormal_logp<T, M, Log>(x_, mu_, tau_, factor_);
  }
  arma::uword n_rows() const override {
    return tau_.n_rows == 0 ? 0 : x_.n_elem / tau_.n_rows;
  }
  void add_rows(double* out) const override {
    mvnormal_rows<T, M, Log>(x_, mu_, tau_, factor_, out);
  }

 private:
  const T& x_;
  const M& mu_;
  const arma::Mat<double>& tau_;
  mutable arma::Mat<double> factor_;  // workspace of every calc
};

/// A free multivariate normal node: a random walk on each draw (row) with
/// steps shaped by the precision the node is built with, x += s L^-T z for
/// tau = L L' (K normal draws per row, rows in order), so that components
/// of very different scales or strong correlations move together. The
/// shape is fixed at construction, so the walk stays symmetric even when
/// tau is itself a node that moves; a tau that does not factor then gives
/// the plain walk.
template <typename T>
class MvnormalStochastic : public DynamicStochastic<T> {
 public:
  MvnormalStochastic(T& value, const arma::Mat<double>& tau)
      : DynamicStochastic<T>(value),
        k(tau.n_rows),
        shape(arma::eye(tau.n_rows, tau.n_rows)),
        z(tau.n_rows) {
    arma::Mat<double> factor(k, k);
    if (!lower_cholesky(tau, factor)) return;
    // shape = L^-T, upper triangular: columns of the identity solved
    // against L' by back-substitution.
    for (arma::uword c = 0; c < k; ++c)
      for (arma::uword i = k; i-- > 0;) {
        double v = i == c ? 1.0 : 0.0;
        for (arma::uword j = i + 1; j < k; ++j) v -= factor(j, i) * shape(j, c);
        shape(i, c) = v / factor(i, i);
      }
  }

  void jump(RngBase& rng) override {
    double* x = this->value.memptr();
    const arma::uword rows = k == 0 ? 0 : this->value.n_elem / k;
    const double s = this->scale;
    for (arma::uword r = 0; r < rows; ++r) {
      for (arma::uword i = 0; i < k; ++i) z(i) = rng.normal();
      for (arma::uword i = 0; i < k; ++i) {
        double v = 0.0;
        for (arma::uword j = i; j < k; ++j) v += shape(i, j) * z(j);
        x[r + i * rows] += s * v;
      }
    }
  }

  const arma::uword k;
  arma::Mat<double> shape;  // L^-T of the precision at construction
  arma::Col<double> z;      // workspace of every jump
};

}  // namespace tessel

#endif
