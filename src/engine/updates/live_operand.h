// live_operand.h: a hyper-parameter or data operand read in place at every
// update, scalar or array.
#ifndef TESSEL_ENGINE_UPDATES_LIVE_OPERAND_H
#define TESSEL_ENGINE_UPDATES_LIVE_OPERAND_H

#include <stdexcept>

#include "engine/armadillo.h"

namespace tessel {

/// Refers to memory that other updates may change between sweeps; the
/// value is read when visited, never copied.
struct LiveOperand {
  const double* scalar = nullptr;
  const arma::Mat<double>* array = nullptr;

  static LiveOperand of(const double& x) {
    LiveOperand o;
    o.scalar = &x;
    return o;
  }
  static LiveOperand of(const arma::Mat<double>& x) {
    LiveOperand o;
    o.array = &x;
    return o;
  }

  bool valid() const { return scalar != nullptr || array != nullptr; }
  arma::uword size() const { return scalar != nullptr ? 1 : array->n_elem; }

  /// Calls f with the operand as a double or as an arma::Mat<double>.
  template <typename F>
  void visit(F&& f) const {
    if (scalar != nullptr) {
      f(*scalar);
    } else if (array != nullptr) {
      f(*array);
    } else {
      throw std::logic_error("ERROR: an update operand is missing.");
    }
  }
};

}  // namespace tessel

#endif
