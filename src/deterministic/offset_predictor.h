// offset_predictor.h: predictor nodes link(X * b + offset): the log-linear
// node, and linear and logistic nodes with an offset.
#ifndef TESSEL_DETERMINISTIC_OFFSET_PREDICTOR_H
#define TESSEL_DETERMINISTIC_OFFSET_PREDICTOR_H

#include <cmath>
#include <stdexcept>

#include "deterministic/linear.h"

namespace tessel {

struct IdentityLink {
  static double inverse(double eta) { return eta; }
};
struct LogisticLink {
  static double inverse(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }
};
struct LogLink {
  static double inverse(double eta) { return std::exp(eta); }
};

/// value = inverse_link(X * b + offset), recomputed at every update. The
/// offset is a scalar or one value per row of X, data or a node; without
/// one, offset_size is 0.
template <typename M, typename Link>
class OffsetPredictor : public Deterministic<arma::Mat<double> > {
 public:
  OffsetPredictor(arma::Mat<double>& value, const M& X_,
                  const arma::Col<double>& b_, const double* offset,
                  arma::uword offset_size)
      : Deterministic<arma::Mat<double> >(value),
        X(X_),
        b(b_),
        offset_(offset),
        offset_size_(offset_size) {
    if (offset_size_ > 1 && offset_size_ != X.n_rows)
      throw std::logic_error(
          "ERROR: the offset must have one value, or one per row of X.");
  }

  void jump(RngBase&) override {
    kernel::linear_predictor(this->value, X, b);
    double* p = this->value.memptr();
    const arma::uword n = this->value.n_elem;
    for (arma::uword i = 0; i < n; ++i) {
      const double o = offset_size_ == 0   ? 0.0
                       : offset_size_ == 1 ? offset_[0]
                                           : offset_[i];
      p[i] = Link::inverse(p[i] + o);
    }
  }

  const M& X;
  const arma::Col<double>& b;

 private:
  const double* offset_;
  arma::uword offset_size_;
};

}  // namespace tessel

#endif
