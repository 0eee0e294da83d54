// conjugate_gamma_update.h: exact gamma draws of the precision of normal
// children.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_UPDATE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_UPDATE_H

#include <utility>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// A normal child of a precision node: its value and its mean.
struct PrecisionChild {
  LiveOperand value;
  LiveOperand mean;
};

/// tau ~ Gamma(alpha, beta) with children y ~ N(mu, 1 / tau), element by
/// element or all sharing a scalar tau.
class ConjugateGammaUpdate : public Update {
 public:
  ConjugateGammaUpdate(Blanket blanket, double* tau, arma::uword n,
                       LiveOperand alpha, LiveOperand beta,
                       std::vector<PrecisionChild> children)
      : blanket_(std::move(blanket)),
        tau_(tau),
        alpha_(alpha),
        beta_(beta),
        children_(std::move(children)),
        conditional_(n) {}

  void step(RngBase& rng, bool) override {
    blanket_.preserve();
    try {
      conditional_.reset();
      alpha_.visit([&](const auto& a) {
        beta_.visit([&](const auto& b) { conditional_.add_prior(a, b); });
      });
      for (const PrecisionChild& c : children_) {
        c.value.visit([&](const auto& y) {
          c.mean.visit([&](const auto& m) {
            if (conditional_.size() == 1)
              conditional_.add_shared_normal_children(y, m);
            else
              conditional_.add_normal_children(y, m);
          });
        });
      }
      conditional_.draw(rng, tau_);
      blanket_.refresh(rng);
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

 private:
  Blanket blanket_;
  double* tau_;
  LiveOperand alpha_;
  LiveOperand beta_;
  std::vector<PrecisionChild> children_;
  ElementwiseGamma conditional_;
};

}  // namespace tessel

#endif
