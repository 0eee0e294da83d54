// polya_gamma_update.h: the coefficients of a logistic regression drawn
// exactly given Polya-Gamma latent variables, which are drawn first.
#ifndef TESSEL_ENGINE_UPDATES_POLYA_GAMMA_UPDATE_H
#define TESSEL_ENGINE_UPDATES_POLYA_GAMMA_UPDATE_H

#include <utility>

#include "engine/blanket.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/polya_gamma_logistic.h"
#include "engine/updates/update.h"

namespace tessel {

/// b ~ N(mu0, 1 / tau0) behind p = logistic(X b + offset), X data, with
/// counts y ~ Binomial(n, p) (Bernoulli: n = 1). The offset, read at every
/// sweep, may be absent.
class PolyaGammaUpdate : public Update {
 public:
  PolyaGammaUpdate(Blanket blanket, arma::Col<double>& b, NormalPrior prior,
                   const arma::Mat<double>& X, const arma::Mat<double>& y,
                   LiveOperand trials, RowOffset offset = RowOffset())
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        X_(X),
        y_(y),
        trials_(trials),
        offset_(std::move(offset)),
        step_(X.n_rows, b.n_elem) {}

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      auto add_prior = [&](GaussianSystem& sys) {
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit(
              [&](const auto& t) { add_independent_normal_prior(sys, m, t); });
        });
      };
      trials_.visit([&](const auto& n) {
        step_.update(rng, X_, y_, n, offset_.rows(), add_prior, b_.memptr());
      });
    });
  }

 private:
  Blanket blanket_;
  arma::Col<double>& b_;
  NormalPrior prior_;
  const arma::Mat<double>& X_;
  const arma::Mat<double>& y_;
  LiveOperand trials_;
  RowOffset offset_;
  PolyaGammaLogistic step_;
};

}  // namespace tessel

#endif
