// update.h: one step of a sweep for one node (or block).
#ifndef TESSEL_ENGINE_UPDATES_UPDATE_H
#define TESSEL_ENGINE_UPDATES_UPDATE_H

#include <cmath>
#include <limits>
#include <string>

#include "engine/rng.h"

namespace tessel {

/// An update moves its node to a new state drawn from a kernel that leaves
/// the node's full conditional invariant. On any failure it leaves the node
/// and its descendants as they were before the step.
class Update {
 public:
  virtual ~Update() {}
  /// One update. While adapting, the update may tune itself.
  virtual void step(RngBase& rng, bool adapting) = 0;
  /// Ends adaptation for good: from here the kernel is fixed.
  virtual void freeze() {}
  /// Acceptance rate of the steps since freeze(); NaN for updates that
  /// always move (exact draws, slice).
  virtual double acceptance() const {
    return std::numeric_limits<double>::quiet_NaN();
  }
};

/// Robbins-Monro gain of the t-th adaptation step (t from 1): large enough
/// to cross orders of magnitude in a few hundred steps, vanishing so that
/// the tuned values settle.
inline double adaptation_gain(double t) { return std::pow(t, -0.6); }

/// Counts accepted and proposed moves once adaptation is over.
struct AcceptCounter {
  double accepted = 0.0;
  double proposed = 0.0;
  void count(bool accepted_move) {
    proposed += 1.0;
    if (accepted_move) accepted += 1.0;
  }
  double rate() const {
    return proposed > 0 ? accepted / proposed
                        : std::numeric_limits<double>::quiet_NaN();
  }
};

}  // namespace tessel

#endif
