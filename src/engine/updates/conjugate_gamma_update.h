// conjugate_gamma_update.h: exact gamma draws of the precision of normal
// children.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_UPDATE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_GAMMA_UPDATE_H

#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/elementwise_conjugate_update.h"

namespace tessel {

/// tau ~ Gamma(alpha, beta) with children y ~ N(mu, 1 / tau).
struct GammaOfNormalChildren {
  using Conditional = ElementwiseGamma;
  template <typename Y, typename M>
  static void add(Conditional& c, const Y& y, const M& mu, bool shared) {
    if (shared)
      c.add_shared_normal_children(y, mu);
    else
      c.add_normal_children(y, mu);
  }
};

/// A normal child of a precision node: its value and its mean.
using PrecisionChild = ConjugateChild;
using ConjugateGammaUpdate = ElementwiseConjugateUpdate<GammaOfNormalChildren>;

}  // namespace tessel

#endif
