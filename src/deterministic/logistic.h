// logistic.h: the logistic regression node 1 / (1 + exp(-(X * b))).
#ifndef TESSEL_DETERMINISTIC_LOGISTIC_H
#define TESSEL_DETERMINISTIC_LOGISTIC_H

#include <cmath>

#include "deterministic/linear.h"
#include "engine/logit_link.h"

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
    for (arma::uword i = 0; i < this->value.n_elem; ++i) p[i] = probability(p[i]);
  }

  static double probability(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

  const M& X;
  const arma::Col<double>& b;
};

/// The same node keeping the linear predictor X * b as well, so that its
/// Bernoulli and binomial children can score from it: 1 / (1 + exp(-eta))
/// is exactly 1 above eta = 36.7, where log(1 - p) would be lost.
template <typename M>
class LogisticWithPredictor : public LogisticDeterministic<M>,
                              public PredictorSource {
 public:
  LogisticWithPredictor(arma::Mat<double>& value, const M& X_,
                        const arma::Col<double>& b_)
      : LogisticDeterministic<M>(value, X_, b_) {}
  ~LogisticWithPredictor() override {}

  /// Same values and errors as the plain node: the value takes the shape
  /// rows(X) x 1 or fails with Armadillo's size error.
  void jump(RngBase&) override {
    refresh_predictor();
    this->value.set_size(eta_.n_rows, eta_.n_cols);
    double* p = this->value.memptr();
    for (arma::uword i = 0; i < eta_.n_elem; ++i)
      p[i] = LogisticDeterministic<M>::probability(eta_[i]);
  }
  void preserve() override {
    LogisticDeterministic<M>::preserve();
    old_eta_ = eta_;
  }
  void revert() override {
    LogisticDeterministic<M>::revert();
    if (old_eta_.n_elem == eta_.n_elem) {
      eta_ = old_eta_;
    } else {
      refresh_predictor();  // nothing preserved yet
    }
  }

  const void* probabilities() const override { return &this->value; }
  const arma::Mat<double>& predictor() const override { return eta_; }
  void refresh_predictor() override {
    kernel::linear_predictor(eta_, this->X, this->b);
  }

 private:
  arma::Mat<double> eta_;
  arma::Mat<double> old_eta_;
};

}  // namespace tessel

#endif
