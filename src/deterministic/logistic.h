// logistic.h: the logistic regression node 1 / (1 + exp(-(X * b))).
#ifndef TESSEL_DETERMINISTIC_LOGISTIC_H
#define TESSEL_DETERMINISTIC_LOGISTIC_H

#include <cmath>

#include "deterministic/linear.h"

namespace tessel {

/// Success probabilities of a logistic regression, recomputed at every
/// update. M is arma::Mat<double> or arma::Mat<int>.
template <typename M>
class LogisticDeterministic : public Deterministic<arma::Mat<double> > {
 public:
  LogisticDeterministic(arma::Mat<double>& value, const M& X_,
                        const arma::Col<double>& b_)
      : Deterministic<arma::Mat<double> >(value), X(X_), b(b_) {}
  ~LogisticDeterministic() override {}

  /// The product lands in the value, which is then mapped in place, so no
  /// temporary is made. No clamping: a predictor beyond about +/-709.78
  /// gives exactly 1 or 0, never an error.
  void jump(RngBase&) override {
    kernel::linear_predictor(this->value, X, b);
    double* p = this->value.memptr();
    for (arma::uword i = 0; i < this->value.n_elem; ++i)
      p[i] = 1.0 / (1.0 + std::exp(-p[i]));
  }

  const M& X;
  const arma::Col<double>& b;
};

}  // namespace tessel

#endif
