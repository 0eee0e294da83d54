// conjugate_beta_update.h: exact beta draws of the probability of binomial
// and Bernoulli children.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_BETA_UPDATE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_BETA_UPDATE_H

#include <utility>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/conjugate_beta.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// A binomial child (trials n) or a Bernoulli one (trials 1).
struct CountChild {
  LiveOperand value;
  LiveOperand trials;
};

/// p ~ Beta(alpha, beta) with children y ~ Binomial(n, p), element by
/// element or all sharing a scalar p.
class ConjugateBetaUpdate : public Update {
 public:
  ConjugateBetaUpdate(Blanket blanket, double* p, arma::uword n,
                      LiveOperand alpha, LiveOperand beta,
                      std::vector<CountChild> children)
      : blanket_(std::move(blanket)),
        p_(p),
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
      for (const CountChild& c : children_) {
        c.value.visit([&](const auto& y) {
          c.trials.visit([&](const auto& t) {
            if (conditional_.size() == 1)
              conditional_.add_shared_binomial_children(y, t);
            else
              conditional_.add_binomial_children(y, t);
          });
        });
      }
      conditional_.draw(rng, p_);
      blanket_.refresh(rng);
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

 private:
  Blanket blanket_;
  double* p_;
  LiveOperand alpha_;
  LiveOperand beta_;
  std::vector<CountChild> children_;
  ElementwiseBeta conditional_;
};

}  // namespace tessel

#endif
