// linear_grouped.h: the linear predictor with one coefficient row per group.
#ifndef TESSEL_DETERMINISTIC_LINEAR_GROUPED_H
#define TESSEL_DETERMINISTIC_LINEAR_GROUPED_H

#include <algorithm>
#include <stdexcept>

#include "engine/armadillo.h"
#include "engine/node.h"

namespace tessel {

namespace kernel {

inline bool shares_memory(const arma::Mat<double>& a,
                          const arma::Mat<double>& b) {
  const double* a0 = a.memptr();
  const double* b0 = b.memptr();
  return a.n_elem > 0 && b.n_elem > 0 && a0 < b0 + b.n_elem &&
         b0 < a0 + a.n_elem;
}

/// out[i] = sum_j X(i, j) * b(group[i], j): one pass down the columns of X,
/// gathering the coefficients in place, nothing allocated. The shapes are
/// checked as Armadillo checks X % b.rows(group), and a strict out takes the
/// shape rows(X) x 1 or fails with Armadillo's size error.
inline void grouped_predictor(arma::Mat<double>& out,
                              const arma::Mat<double>& X,
                              const arma::Mat<double>& b,
                              const arma::uvec& group) {
  arma::arma_assert_same_size(X.n_rows, X.n_cols, group.n_elem, b.n_cols,
                              "element-wise multiplication");
  out.set_size(X.n_rows, 1);
  if (shares_memory(out, X) || shares_memory(out, b)) {
    // A value feeding its own update must be read before it is written.
    const arma::Mat<double> X_copy(X);
    const arma::Mat<double> b_copy(b);
    grouped_predictor(out, X_copy, b_copy, group);
    return;
  }
  double* y = out.memptr();
  const arma::uword* g = group.memptr();
  const arma::uword n = X.n_rows;
  if (X.n_cols == 0) {
    out.zeros();
    return;
  }
  const double* column = X.colptr(0);
  for (arma::uword i = 0; i < n; ++i) y[i] = column[i] * b.at(g[i], 0);
  for (arma::uword j = 1; j < X.n_cols; ++j) {
    column = X.colptr(j);
    const double* bj = b.colptr(j);
    for (arma::uword i = 0; i < n; ++i) y[i] += column[i] * bj[g[i]];
  }
}

}  // namespace kernel

/// Grouped linear predictor: element i is row i of X times the row of b
/// that group[i] names. Only M = arma::Mat<double> is built.
template <typename M>
class LinearGroupedDeterministic : public Deterministic<arma::Mat<double> > {
 public:
  /// group holds 1-based rows of b, one per row of X; it is turned into
  /// groupIndex once and not kept.
  /// @throws std::logic_error for an empty group, a group number outside the
  /// rows of b, or a group length other than rows(X).
  LinearGroupedDeterministic(arma::Mat<double>& value, const M& X_,
                             const arma::Mat<double>& b_, arma::Col<int> group)
      : Deterministic<arma::Mat<double> >(value),
        X(X_),
        b(b_),
        groupIndex(group.n_elem) {
    // Below 1 becomes row 0 (as a signed-to-unsigned conversion would),
    // without computing group - 1 on R's NA, the smallest int; such values
    // are refused just below anyway.
    for (arma::uword i = 0; i < group.n_elem; ++i)
      groupIndex[i] = group[i] < 1 ? 0 : static_cast<arma::uword>(group[i] - 1);
    if (group.n_elem == 0)
      throw std::logic_error("max(): given object has no elements");
    const int lowest = *std::min_element(group.begin(), group.end());
    const int highest = *std::max_element(group.begin(), group.end());
    if (lowest < 1 || static_cast<arma::uword>(highest) > b.n_rows)
      throw std::logic_error(
          "ERROR: createLinearGroupedDeterministic, group index is out of "
          "range of rows of matrix b.");
    if (group.n_elem != X.n_rows)
      throw std::logic_error(
          "ERROR: createLinearGroupedDeterministic, group index does not "
          "match number of rows of X.");
  }
  ~LinearGroupedDeterministic() override {}

  /// @throws std::logic_error (Armadillo's) when b has another number of
  /// columns than X, or the value has not rows(X) elements.
  void jump(RngBase&) override {
    kernel::grouped_predictor(this->value, X, b, groupIndex);
  }

  const M& X;
  const arma::Mat<double>& b;
  arma::uvec groupIndex;
};

}  // namespace tessel

#endif
