// live_operand.h: a hyper-parameter or data operand read in place at every
// update, scalar or array.
#ifndef TESSEL_ENGINE_UPDATES_LIVE_OPERAND_H
#define TESSEL_ENGINE_UPDATES_LIVE_OPERAND_H

#include <stdexcept>
#include <string>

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

/// An offset read one value per row: a node's or data's rows in place, or
/// a scalar that does not move, spread over the rows once. Without an
/// operand there is none (rows() is null).
class RowOffset {
 public:
  RowOffset() = default;
  /// @throws std::logic_error for a moving scalar, or rows that do not
  /// number `rows`.
  RowOffset(LiveOperand offset, arma::uword rows, bool moves)
      : array_(offset.array), moves_(offset.valid() && moves) {
    if (offset.scalar != nullptr) {
      if (moves_)
        throw std::logic_error(
            "ERROR: an offset that moves must hold one value per row.");
      spread_.set_size(rows, 1);
      spread_.fill(*offset.scalar);
    } else if (array_ != nullptr && array_->n_elem != rows) {
      throw std::logic_error("ERROR: the offset has " +
                             std::to_string(array_->n_elem) + " values for " +
                             std::to_string(rows) + " rows.");
    }
  }

  const arma::Mat<double>* rows() const {
    if (array_ != nullptr) return array_;
    return spread_.n_elem > 0 ? &spread_ : nullptr;
  }
  /// Whether the offset can change between sweeps.
  bool moves() const { return moves_; }

 private:
  const arma::Mat<double>* array_ = nullptr;
  arma::Mat<double> spread_;
  bool moves_ = false;
};

}  // namespace tessel

#endif
