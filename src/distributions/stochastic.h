// stochastic.h: what every stochastic kernel shares: operand access, shape
// rule, size check.
#ifndef TESSEL_DISTRIBUTIONS_STOCHASTIC_H
#define TESSEL_DISTRIBUTIONS_STOCHASTIC_H

#include <limits>
#include <stdexcept>

#include "engine/armadillo.h"
#include "engine/dim_size.h"
#include "engine/fast_log.h"
#include "engine/likelihood.h"
#include "engine/log_policy.h"
#include "engine/node.h"

namespace arma {

// Scalar forms of Armadillo's element-wise helpers, so expressions written
// for arrays also compile when every operand is a scalar.
inline double schur(int a, double b) { return a * b; }
inline double schur(double a, int b) { return a * b; }
inline double schur(const double& a, const double& b) { return a * b; }
inline double schur(const int& a, const int& b) {
  return static_cast<double>(a * b);
}
inline bool any(bool x) { return x; }
inline bool vectorise(bool x) { return x; }

}  // namespace arma

namespace tessel {

/// Fails when a hyper-parameter has more elements than the value.
template <typename T, typename A, typename B>
void dimension_check(const T& x, const A& a, const B& b) {
  const double n = dim_size(x);
  if (dim_size(a) > n || dim_size(b) > n)
    throw std::logic_error(
        "ERROR: dimensions of hyperparmeters are larger than the stochastic "
        "variable itself (is this really what you wanted to do?)");
}

namespace kernel {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();

/// What a value failing a support test scores: NaN when it (or the bound it
/// was compared with) is NaN, -Inf otherwise.
inline double rejected(double a, double b = 0.0) {
  return (a != a || b != b) ? std::numeric_limits<double>::quiet_NaN()
                            : kNegInf;
}

/// Read access to an operand by element index; a scalar answers every index.
template <typename T>
struct Operand;

template <>
struct Operand<double> {
  explicit Operand(const double& x) : v(x) {}
  double operator[](arma::uword) const { return v; }
  static constexpr bool is_array = false;
  const double v;
};

template <typename eT>
struct Operand<arma::Mat<eT> > {
  explicit Operand(const arma::Mat<eT>& x) : p(x.memptr()) {}
  double operator[](arma::uword i) const { return static_cast<double>(p[i]); }
  static constexpr bool is_array = true;
  const eT* p;
};

template <typename eT>
struct Operand<arma::Col<eT> > : Operand<arma::Mat<eT> > {
  explicit Operand(const arma::Col<eT>& x) : Operand<arma::Mat<eT> >(x) {}
};

template <typename T>
Operand<T> operand(const T& x) {
  return Operand<T>(x);
}

/// Shape of an operand or of an element-wise result.
struct Shape {
  arma::uword rows;
  arma::uword cols;
  bool array;
  arma::uword n() const { return array ? rows * cols : 1; }
};

inline Shape shape_of(double) { return Shape{1, 1, false}; }

template <typename eT>
Shape shape_of(const arma::Mat<eT>& x) {
  return Shape{x.n_rows, x.n_cols, true};
}

/// Shape of an element-wise operation on a and b: scalars broadcast, arrays
/// must agree or Armadillo raises its own size error naming the operation.
inline Shape combine(const Shape& a, const Shape& b, const char* operation) {
  if (a.array && b.array) {
    arma::arma_assert_same_size(a.rows, a.cols, b.rows, b.cols, operation);
    return a;
  }
  return a.array ? a : b;
}

/// Sum of the terms k.term(i), i < n, in index order.
template <typename K>
double sum_terms(const K& k, arma::uword n) {
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) sum += k.term(i);
  return sum;
}

/// out[i] += element i's log-density, i < n: its term where k.outside(i)
/// is 0, else what outside(i) gives. n comes from shapes that combine with
/// the node's own, so it never exceeds capacity, the node's element count;
/// the check keeps a caller's mistake from writing past out.
template <typename K>
void scatter_terms(const K& k, arma::uword n, arma::uword capacity,
                   double* out) {
  if (n > capacity)
    throw std::logic_error(
        "ERROR: element-wise log-density wider than its node.");
  for (arma::uword i = 0; i < n; ++i) {
    const double bad = k.outside(i);
    out[i] += bad == 0.0 ? k.term(i) : bad;
  }
}

}  // namespace kernel
}  // namespace tessel

#endif
