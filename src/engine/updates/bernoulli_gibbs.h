// bernoulli_gibbs.h: exact draws of 0/1 elements from their two-point
// conditionals.
#ifndef TESSEL_ENGINE_UPDATES_BERNOULLI_GIBBS_H
#define TESSEL_ENGINE_UPDATES_BERNOULLI_GIBBS_H

#include <cmath>

#include "engine/blanket.h"
#include "engine/updates/update.h"

namespace tessel {

/// For each element in turn: the blanket's log-density at 0 and at 1, then
/// a draw of the element from the two. An element whose two states are both
/// impossible stays as it is.
class BernoulliGibbs : public Update {
 public:
  BernoulliGibbs(Blanket blanket, double* x, arma::uword n)
      : blanket_(std::move(blanket)), x_(x), n_(n) {}

  void step(RngBase& rng, bool) override {
    blanket_.preserve();
    try {
      for (arma::uword i = 0; i < n_; ++i) element_step(rng, i);
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

 private:
  double at(RngBase& rng, arma::uword i, double v) {
    x_[i] = v;
    blanket_.refresh(rng);
    const double lp = blanket_.logp();
    return std::isnan(lp) ? -HUGE_VAL : lp;
  }

  void element_step(RngBase& rng, arma::uword i) {
    const double old = x_[i];
    const double lp0 = at(rng, i, 0.0);
    const double lp1 = at(rng, i, 1.0);  // the state is now x = 1
    const double u = rng.uniform();
    if (lp0 == -HUGE_VAL && lp1 == -HUGE_VAL) {
      x_[i] = old;
      blanket_.refresh(rng);
      return;
    }
    // P(x = 1) = 1 / (1 + exp(lp0 - lp1)), safe at either infinity.
    const double p1 = 1.0 / (1.0 + std::exp(lp0 - lp1));
    if (!(u < p1)) {
      x_[i] = 0.0;
      blanket_.refresh(rng);
    }
  }

  Blanket blanket_;
  double* x_;
  arma::uword n_;
};

}  // namespace tessel

#endif
