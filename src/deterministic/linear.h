// linear.h: the linear predictor node X * b and the product kernel it shares.
#ifndef TESSEL_DETERMINISTIC_LINEAR_H
#define TESSEL_DETERMINISTIC_LINEAR_H

#include <limits>

#include "engine/armadillo.h"
#include "engine/node.h"

namespace tessel {

namespace kernel {

/// Integer data carries its missing value as the smallest int (R's
/// convention); it enters arithmetic as NaN, never as -2147483648.
constexpr int kIntegerNA = std::numeric_limits<int>::min();

inline double as_real(int x) {
  return x == kIntegerNA ? std::numeric_limits<double>::quiet_NaN()
                         : static_cast<double>(x);
}

/// out = X * b through the BLAS, straight into out's memory. A strict view
/// takes the shape rows(X) x 1 or fails with Armadillo's size error.
inline void linear_predictor(arma::Mat<double>& out, const arma::Mat<double>& X,
                             const arma::Col<double>& b) {
  out = X * b;
}

/// out = X * b for integer X, each element converted to double. One pass
/// down the columns of X; nothing is allocated. out cannot share memory
/// with X (another element type) nor with b (a column, where out is a matrix).
inline void linear_predictor(arma::Mat<double>& out, const arma::Mat<int>& X,
                             const arma::Col<double>& b) {
  arma::arma_assert_mul_size(X.n_rows, X.n_cols, b.n_rows, b.n_cols,
                             "matrix multiplication");
  out.set_size(X.n_rows, 1);
  out.zeros();
  double* y = out.memptr();
  for (arma::uword j = 0; j < X.n_cols; ++j) {
    const double bj = b[j];
    const int* column = X.colptr(j);
    for (arma::uword i = 0; i < X.n_rows; ++i) y[i] += as_real(column[i]) * bj;
  }
}

}  // namespace kernel

/// Linear predictor: value = X * b, recomputed at every update. M is the
/// design matrix type, arma::Mat<double> or arma::Mat<int>.
template <typename M>
class LinearDeterministic : public Deterministic<arma::Mat<double> > {
 public:
  /// All three are views of memory the node does not own; sizes are first
  /// compared at the first jump.
  LinearDeterministic(arma::Mat<double>& value, const M& X_,
                      const arma::Col<double>& b_)
      : Deterministic<arma::Mat<double> >(value), X(X_), b(b_) {}
  ~LinearDeterministic() override {}

  /// @throws std::logic_error (Armadillo's) when columns of X and length of
  /// b differ, or when the value has not rows(X) elements.
  void jump(RngBase&) override { kernel::linear_predictor(this->value, X, b); }

  const M& X;
  const arma::Col<double>& b;
};

}  // namespace tessel

#if defined(TESSEL_WITH_R)
#include "bridge/arma_context.h"

/// Messages of a factory of the X * b family (linear, logistic).
struct ProductMessages {
  const char* missing;  // node or an attribute absent
  const char* value;    // own value not a real matrix
  const char* design;   // X not a real or integer matrix
  const char* coefs;    // b not a real vector
};

/// What such a factory builds its node over; X is a matT or imatT view.
struct ProductViews {
  arma::Mat<double>* value;
  ArmaContext* X;
  arma::Col<double>* b;
};

/// The shared steps of the X * b factories, in order: read "env", "X" and
/// "b"; force X then b; view them (they stay in the map on failure); check
/// the own value, X and b. @throws std::logic_error with messages.
ProductViews viewProductNode(SEXP node, ViewMap& views,
                             const ProductMessages& messages);

/// Builds Node<arma::Mat<double> > or Node<arma::Mat<int> > by X's kind.
template <template <class> class Node>
tessel::MCMCObject* buildProductNode(const ProductViews& v) {
  if (v.X->type == matT)
    return new Node<arma::Mat<double> >(*v.value, v.X->getMat(), *v.b);
  return new Node<arma::Mat<int> >(*v.value, v.X->getiMat(), *v.b);
}
#endif

#endif
