// lattice_proposal.h: random-walk steps on the whole numbers 0, 1, 2, ...
#ifndef TESSEL_ENGINE_LATTICE_PROPOSAL_H
#define TESSEL_ENGINE_LATTICE_PROPOSAL_H

#include <cmath>
#include <limits>

#include "engine/proposals.h"
#include "engine/rng.h"

namespace tessel {

/// Step x += round(z * scale), redrawn from the unchanged x until the
/// result is 0 or more, so count-valued nodes stay on their lattice.
inline void count_jump_impl(RngBase& rng, double& x, double scale) {
  for (long k = 0; k < kMaxRedraws; ++k) {
    const double candidate = x + std::nearbyint(rng.normal() * scale);
    if (!(candidate < 0.0)) {
      x = candidate;
      return;
    }
  }
}

/// Log of the probability that one rounded step from x lands at 0 or more:
/// round(z s) >= -x is z s >= -x - 1/2 (ties have probability zero).
inline double log_count_mass(double x, double scale) {
  return log_normal_mass((-x - 0.5) / scale,
                         std::numeric_limits<double>::infinity());
}

/// Hastings term of a lattice step from x_old to x_new.
inline double count_hastings(double x_old, double x_new, double scale) {
  if (x_old == x_new) return 0.0;
  return log_count_mass(x_old, scale) - log_count_mass(x_new, scale);
}

}  // namespace tessel

#endif
