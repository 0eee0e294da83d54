// conjugate_beta_update.h: exact beta draws of the probability of binomial
// and Bernoulli children.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_BETA_UPDATE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_BETA_UPDATE_H

#include "engine/updates/conjugate_beta.h"
#include "engine/updates/elementwise_conjugate_update.h"

namespace tessel {

/// p ~ Beta(alpha, beta) with children y ~ Binomial(n, p).
struct BetaOfCountChildren {
  using Conditional = ElementwiseBeta;
  template <typename Y, typename N>
  static void add(Conditional& c, const Y& y, const N& trials, bool shared) {
    if (shared)
      c.add_shared_binomial_children(y, trials);
    else
      c.add_binomial_children(y, trials);
  }
};

/// A binomial child (its trials) or a Bernoulli one (trials 1).
using CountChild = ConjugateChild;
using ConjugateBetaUpdate = ElementwiseConjugateUpdate<BetaOfCountChildren>;

}  // namespace tessel

#endif
