// operand.h: one element accessor over scalar and array operands.
#ifndef TESSEL_ENGINE_UPDATES_OPERAND_H
#define TESSEL_ENGINE_UPDATES_OPERAND_H

#include <stdexcept>
#include <string>

#include "engine/armadillo.h"

namespace tessel {

// A scalar answers every index, so one loop serves scalar and array
// hyper-parameters alike; the branch folds away at compile time.
inline double operand_at(double x, arma::uword) { return x; }
inline double operand_at(int x, arma::uword) { return static_cast<double>(x); }
template <typename eT>
inline double operand_at(const arma::Mat<eT>& x, arma::uword i) {
  return static_cast<double>(x[i]);
}

/// Number of elements of an operand: 1 for a scalar.
inline arma::uword operand_size(double) { return 1; }
inline arma::uword operand_size(int) { return 1; }
template <typename eT>
inline arma::uword operand_size(const arma::Mat<eT>& x) {
  return x.n_elem;
}

/// True for a scalar operand (broadcast over every element).
inline bool is_scalar_operand(double) { return true; }
inline bool is_scalar_operand(int) { return true; }
template <typename eT>
inline bool is_scalar_operand(const arma::Mat<eT>&) {
  return false;
}

/// Checks that an array operand has n elements; scalars always fit.
/// @throws std::logic_error naming the update and the operand otherwise.
template <typename T>
inline void check_operand_size(const T& x, arma::uword n, const char* update,
                               const char* what) {
  if (!is_scalar_operand(x) && operand_size(x) != n)
    throw std::logic_error(std::string("ERROR: ") + update + ", " + what +
                           " has " + std::to_string(operand_size(x)) +
                           " elements where " + std::to_string(n) +
                           " are needed.");
}

}  // namespace tessel

#endif
