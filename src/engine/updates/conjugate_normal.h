// conjugate_normal.h: the terms that normal children add to the Gaussian
// conditional of their mean's coefficients, element by element, through a
// linear predictor X b, or through grouped rows of a coefficient matrix.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_H

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/rng.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/operand.h"

namespace tessel {

namespace detail {

inline void check_rows(const arma::Mat<double>& X, const arma::Mat<double>& y,
                       const arma::Mat<double>* offset, const char* update) {
  if (y.n_elem != X.n_rows)
    throw std::logic_error(std::string("ERROR: ") + update +
                           ", the children have " + std::to_string(y.n_elem) +
                           " elements but X has " + std::to_string(X.n_rows) +
                           " rows.");
  if (offset != nullptr && offset->n_elem != X.n_rows)
    throw std::logic_error(
        std::string("ERROR: ") + update + ", the offset has " +
        std::to_string(offset->n_elem) + " elements but X has " +
        std::to_string(X.n_rows) + " rows.");
}

inline void check_groups(const arma::uvec& group, arma::uword rows,
                         arma::uword groups, const char* update) {
  if (group.n_elem != rows)
    throw std::logic_error(
        std::string("ERROR: ") + update + ", the group index has " +
        std::to_string(group.n_elem) + " elements but X has " +
        std::to_string(rows) + " rows.");
  for (arma::uword i = 0; i < rows; ++i)
    if (group[i] >= groups)
      throw std::logic_error(std::string("ERROR: ") + update +
                             ", a group index is outside the rows of b.");
}

inline double response(const arma::Mat<double>& y,
                       const arma::Mat<double>* offset, arma::uword i) {
  return offset == nullptr ? y[i] : y[i] - (*offset)[i];
}

// Mirrors the lower triangle of a p x p column-major matrix to the upper.
inline void symmetrise_lower(double* A, arma::uword p) {
  for (arma::uword k = 0; k < p; ++k)
    for (arma::uword j = k + 1; j < p; ++j) A[k + j * p] = A[j + k * p];
}

}  // namespace detail

/// Independent normal conditionals, one per element of a node b of n
/// elements: the precision and the precision-weighted sum of each element,
/// accumulated from its prior and its children. A scalar b (n = 1) shared by
/// every child element uses add_shared_children. No matrix is formed: a
/// sweep is one pass over the children and one normal per element.
class ElementwiseNormal {
 public:
  explicit ElementwiseNormal(arma::uword n)
      : precision(n, arma::fill::zeros), weighted_sum(n, arma::fill::zeros) {}

  arma::uword size() const { return precision.n_elem; }

  void reset() {
    precision.zeros();
    weighted_sum.zeros();
  }

  /// Prior b[i] ~ N(mu0_i, 1 / tau0_i): mean and precision scalar or n.
  /// @throws std::logic_error for an operand of another length.
  template <typename Mu, typename Tau>
  void add_prior(const Mu& mu0, const Tau& tau0) {
    const arma::uword n = size();
    check_operand_size(mu0, n, "conjugate normal", "the prior mean");
    check_operand_size(tau0, n, "conjugate normal", "the prior precision");
    for (arma::uword i = 0; i < n; ++i) {
      const double t = operand_at(tau0, i);
      precision[i] += t;
      weighted_sum[i] += t * operand_at(mu0, i);
    }
  }

  /// Children y[i] ~ N(b[i], 1 / tau_i), element by element: y has n
  /// elements, tau is a scalar or n.
  /// @throws std::logic_error for an operand of another length.
  template <typename Y, typename Tau>
  void add_children(const Y& y, const Tau& tau) {
    const arma::uword n = size();
    check_operand_size(y, n, "conjugate normal", "the children");
    check_operand_size(tau, n, "conjugate normal", "the children's precision");
    for (arma::uword i = 0; i < n; ++i) {
      const double t = operand_at(tau, i);
      precision[i] += t;
      weighted_sum[i] += t * operand_at(y, i);
    }
  }

  /// Children y[i] ~ N(b, 1 / tau_i) that all share the scalar b (n = 1):
  /// y of any length m, tau a scalar or m.
  /// @throws std::logic_error when b is not a scalar or tau has another
  /// length than y.
  template <typename Y, typename Tau>
  void add_shared_children(const Y& y, const Tau& tau) {
    if (size() != 1)
      throw std::logic_error(
          "ERROR: conjugate normal, children can share only a scalar mean.");
    const arma::uword m = operand_size(y);
    check_operand_size(tau, m, "conjugate normal", "the children's precision");
    double t_sum = 0.0, ty_sum = 0.0;
    if (is_scalar_operand(tau)) {
      const double t = operand_at(tau, 0);
      for (arma::uword i = 0; i < m; ++i) ty_sum += operand_at(y, i);
      t_sum = t * static_cast<double>(m);
      ty_sum *= t;
    } else {
      for (arma::uword i = 0; i < m; ++i) {
        const double t = operand_at(tau, i);
        t_sum += t;
        ty_sum += t * operand_at(y, i);
      }
    }
    precision[0] += t_sum;
    weighted_sum[0] += ty_sum;
  }

  /// Draws every element, out[i] ~ N(weighted_sum_i / precision_i,
  /// 1 / precision_i): one normal per element, in order.
  /// @throws std::logic_error for a precision that is not positive and
  /// finite, or a weighted sum that is not finite; nothing is then written
  /// or drawn.
  void draw(RngBase& rng, double* out) const {
    const arma::uword n = size();
    // All checked first, so that a failure writes nothing.
    for (arma::uword i = 0; i < n; ++i) {
      const double q = precision[i];
      if (!(q > 0.0) || !std::isfinite(q) || !std::isfinite(weighted_sum[i]))
        detail::throw_not_positive_definite();
    }
    for (arma::uword i = 0; i < n; ++i) {
      const double q = precision[i];
      out[i] = weighted_sum[i] / q + rng.normal() / std::sqrt(q);
    }
  }

  arma::Col<double> precision;
  arma::Col<double> weighted_sum;
};

/// Cross-products of normal children y ~ N(X b + offset, 1 / tau) with a
/// scalar tau: X'X and X'(y - offset), kept while X, y and the offset stay
/// fixed. A sweep then adds tau X'X and tau X'(y - offset) to the system,
/// O(p^2) whatever the number of rows; tau may change between sweeps.
class LinearCrossProducts {
 public:
  explicit LinearCrossProducts(arma::uword p)
      : xtx_(p, p, arma::fill::zeros), xty_(p, arma::fill::zeros) {}

  arma::uword size() const { return xty_.n_elem; }

  /// Computes X'X and X'(y - offset) (offset may be null): O(N p^2), once.
  /// @throws std::logic_error when X has not p columns, or y or the offset
  /// has not rows(X) elements.
  void compute(const arma::Mat<double>& X, const arma::Mat<double>& y,
               const arma::Mat<double>* offset) {
    check_columns(X);
    detail::check_rows(X, y, offset, "conjugate normal");
    xtx_ = X.t() * X;
    refresh_response(X, y, offset);
  }

  /// Recomputes X'(y - offset) only, O(N p), for a response or offset that
  /// moved while X did not. Allocates nothing.
  /// @throws std::logic_error as compute().
  void refresh_response(const arma::Mat<double>& X, const arma::Mat<double>& y,
                        const arma::Mat<double>* offset) {
    check_columns(X);
    detail::check_rows(X, y, offset, "conjugate normal");
    const arma::uword n = X.n_rows;
    for (arma::uword j = 0; j < size(); ++j) {
      const double* x = X.colptr(j);
      double s = 0.0;
      for (arma::uword i = 0; i < n; ++i)
        s += x[i] * detail::response(y, offset, i);
      xty_[j] = s;
    }
  }

  /// Marks rows of y that move between sweeps (imputed data) and keeps the
  /// other rows' part of X'(y - offset), so that refresh_moving() costs
  /// O(m p) for m moving rows. Call after compute().
  /// @throws std::logic_error as compute(), or for a row outside X.
  void keep_fixed_rows(const arma::Mat<double>& X, const arma::Mat<double>& y,
                       const arma::Mat<double>* offset,
                       std::vector<arma::uword> moving) {
    check_columns(X);
    detail::check_rows(X, y, offset, "conjugate normal");
    std::vector<char> moves(X.n_rows, 0);
    for (arma::uword i : moving) {
      if (i >= X.n_rows)
        throw std::logic_error(
            "ERROR: conjugate normal, a moving row is outside X.");
      moves[i] = 1;
    }
    moving_ = std::move(moving);
    fixed_xty_.zeros(size());
    for (arma::uword j = 0; j < size(); ++j) {
      const double* x = X.colptr(j);
      double s = 0.0;
      for (arma::uword i = 0; i < X.n_rows; ++i)
        if (!moves[i]) s += x[i] * detail::response(y, offset, i);
      fixed_xty_[j] = s;
    }
    refresh_moving(X, y, offset);
  }

  /// X'(y - offset) again from the kept part and the moving rows only.
  /// Allocates nothing.
  void refresh_moving(const arma::Mat<double>& X, const arma::Mat<double>& y,
                      const arma::Mat<double>* offset) {
    for (arma::uword j = 0; j < size(); ++j) {
      const double* x = X.colptr(j);
      double s = fixed_xty_[j];
      for (arma::uword i : moving_) s += x[i] * detail::response(y, offset, i);
      xty_[j] = s;
    }
  }

  /// sys.Q += tau X'X, sys.r += tau X'(y - offset).
  /// @throws std::logic_error when the system is not of size p.
  void add_to(GaussianSystem& sys, double tau) const {
    if (sys.size() != size())
      throw std::logic_error(
          "ERROR: conjugate normal, the system and the cross-products differ "
          "in size.");
    const arma::uword p = size();
    const double* a = xtx_.memptr();
    double* q = sys.Q.memptr();
    for (arma::uword k = 0; k < p * p; ++k) q[k] += tau * a[k];
    for (arma::uword j = 0; j < p; ++j) sys.r[j] += tau * xty_[j];
  }

  const arma::Mat<double>& xtx() const { return xtx_; }
  const arma::Col<double>& xty() const { return xty_; }

 private:
  void check_columns(const arma::Mat<double>& X) const {
    if (X.n_cols != size())
      throw std::logic_error("ERROR: conjugate normal, X has " +
                             std::to_string(X.n_cols) + " columns where " +
                             std::to_string(size()) + " are needed.");
  }

  arma::Mat<double> xtx_;
  arma::Col<double> xty_;
  std::vector<arma::uword> moving_;
  arma::Col<double> fixed_xty_;
};

/// Normal children y_i ~ N(x_i'b + offset_i, 1 / tau_i) with a precision
/// per row (or a scalar one that is not worth caching): adds X' T X and
/// X' T (y - offset), T = diag(tau), to the system. One pass over X per
/// pair of columns, O(N p^2), allocating nothing. offset may be null.
/// @throws std::logic_error for operands whose sizes do not match X.
template <typename Tau>
inline void add_linear_normal_children(GaussianSystem& sys,
                                       const arma::Mat<double>& X,
                                       const arma::Mat<double>& y,
                                       const arma::Mat<double>* offset,
                                       const Tau& tau) {
  const arma::uword n = X.n_rows, p = sys.size();
  if (X.n_cols != p)
    throw std::logic_error("ERROR: conjugate normal, X has " +
                           std::to_string(X.n_cols) + " columns where " +
                           std::to_string(p) + " are needed.");
  detail::check_rows(X, y, offset, "conjugate normal");
  check_operand_size(tau, n, "conjugate normal", "the children's precision");
  for (arma::uword k = 0; k < p; ++k) {
    const double* xk = X.colptr(k);
    double s = 0.0;
    for (arma::uword i = 0; i < n; ++i)
      s += operand_at(tau, i) * xk[i] * detail::response(y, offset, i);
    sys.r[k] += s;
    for (arma::uword j = k; j < p; ++j) {
      const double* xj = X.colptr(j);
      double q = 0.0;
      for (arma::uword i = 0; i < n; ++i)
        q += operand_at(tau, i) * xk[i] * xj[i];
      sys.Q.at(j, k) += q;
      if (j != k) sys.Q.at(k, j) += q;
    }
  }
}

/// Per-group cross-products of normal children whose row i has mean
/// x_i' b[group[i], ] + offset_i and a scalar precision tau: for every
/// group g, the sums over its rows of x_i x_i' and x_i (y_i - offset_i).
/// Kept while X, y, the offset and the groups stay fixed; a sweep then costs
/// O(G p^2) to add and the draws, whatever the number of rows.
class GroupedCrossProducts {
 public:
  GroupedCrossProducts(arma::uword groups, arma::uword p)
      : xtx_(p, p, groups, arma::fill::zeros),
        xty_(p, groups, arma::fill::zeros) {}

  arma::uword groups() const { return xty_.n_cols; }
  arma::uword size() const { return xty_.n_rows; }

  /// Computes every group's cross-products: O(N p^2), once. group holds the
  /// 0-based row of b of each row of X. offset may be null.
  /// @throws std::logic_error for sizes that do not match or a group index
  /// outside 0 .. G - 1.
  void compute(const arma::Mat<double>& X, const arma::Mat<double>& y,
               const arma::Mat<double>* offset, const arma::uvec& group) {
    check(X, y, offset, group);
    const arma::uword n = X.n_rows, p = size();
    xtx_.zeros();
    for (arma::uword i = 0; i < n; ++i) {
      double* A = xtx_.slice_memptr(group[i]);
      for (arma::uword k = 0; k < p; ++k) {
        const double xk = X.at(i, k);
        for (arma::uword j = k; j < p; ++j) A[j + k * p] += X.at(i, j) * xk;
      }
    }
    for (arma::uword g = 0; g < groups(); ++g)
      detail::symmetrise_lower(xtx_.slice_memptr(g), p);
    refresh_response(X, y, offset, group);
  }

  /// Recomputes the sums of x_i (y_i - offset_i) only, O(N p).
  /// @throws std::logic_error as compute().
  void refresh_response(const arma::Mat<double>& X, const arma::Mat<double>& y,
                        const arma::Mat<double>* offset,
                        const arma::uvec& group) {
    check(X, y, offset, group);
    const arma::uword n = X.n_rows, p = size();
    xty_.zeros();
    for (arma::uword k = 0; k < p; ++k) {
      const double* xk = X.colptr(k);
      for (arma::uword i = 0; i < n; ++i)
        xty_.at(k, group[i]) += xk[i] * detail::response(y, offset, i);
    }
  }

  /// Every group's system gains tau times its cross-products.
  /// @throws std::logic_error when the systems differ in shape.
  void add_to(GroupedGaussianSystems& sys, double tau) const {
    if (sys.groups() != groups() || sys.size() != size())
      throw std::logic_error(
          "ERROR: conjugate normal, the systems and the cross-products differ "
          "in size.");
    const arma::uword nq = xtx_.n_elem, nr = xty_.n_elem;
    const double* a = xtx_.memptr();
    double* q = sys.Q.memptr();
    for (arma::uword k = 0; k < nq; ++k) q[k] += tau * a[k];
    const double* c = xty_.memptr();
    double* r = sys.r.memptr();
    for (arma::uword k = 0; k < nr; ++k) r[k] += tau * c[k];
  }

  const arma::Cube<double>& xtx() const { return xtx_; }
  const arma::Mat<double>& xty() const { return xty_; }

 private:
  void check(const arma::Mat<double>& X, const arma::Mat<double>& y,
             const arma::Mat<double>* offset, const arma::uvec& group) const {
    if (X.n_cols != size())
      throw std::logic_error("ERROR: conjugate normal, X has " +
                             std::to_string(X.n_cols) + " columns where " +
                             std::to_string(size()) + " are needed.");
    detail::check_rows(X, y, offset, "conjugate normal");
    detail::check_groups(group, X.n_rows, groups(), "conjugate normal");
  }

  arma::Cube<double> xtx_;
  arma::Mat<double> xty_;
};

/// Grouped normal children with a precision per row (or an uncached scalar):
/// row i adds tau_i x_i x_i' and tau_i x_i (y_i - offset_i) to the system of
/// group[i]. One pass over the rows, O(N p^2), allocating nothing.
/// @throws std::logic_error for sizes that do not match or a group index
/// outside the systems.
template <typename Tau>
inline void add_grouped_normal_children(GroupedGaussianSystems& sys,
                                        const arma::Mat<double>& X,
                                        const arma::Mat<double>& y,
                                        const arma::Mat<double>* offset,
                                        const arma::uvec& group,
                                        const Tau& tau) {
  const arma::uword n = X.n_rows, p = sys.size();
  if (X.n_cols != p)
    throw std::logic_error("ERROR: conjugate normal, X has " +
                           std::to_string(X.n_cols) + " columns where " +
                           std::to_string(p) + " are needed.");
  detail::check_rows(X, y, offset, "conjugate normal");
  detail::check_groups(group, n, sys.groups(), "conjugate normal");
  check_operand_size(tau, n, "conjugate normal", "the children's precision");
  for (arma::uword i = 0; i < n; ++i) {
    const double t = operand_at(tau, i);
    const double e = t * detail::response(y, offset, i);
    double* A = sys.Q.slice_memptr(group[i]);
    double* r = sys.r.colptr(group[i]);
    for (arma::uword k = 0; k < p; ++k) {
      const double xk = X.at(i, k);
      r[k] += xk * e;
      const double txk = t * xk;
      A[k + k * p] += txk * xk;
      for (arma::uword j = k + 1; j < p; ++j) {
        const double v = txk * X.at(i, j);
        A[j + k * p] += v;
        A[k + j * p] += v;
      }
    }
  }
}

}  // namespace tessel

#endif
