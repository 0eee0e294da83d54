// update.h: one step of a sweep for one node (or block).
#ifndef TESSEL_ENGINE_UPDATES_UPDATE_H
#define TESSEL_ENGINE_UPDATES_UPDATE_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/rng.h"

namespace tessel {

/// One named part of an update's tuned state; a matrix part holds its
/// values column by column, `rows` to a column.
struct TunedPart {
  std::string name;
  std::vector<double> values;
  std::size_t rows = 1;
  bool matrix = false;
};

/// What an update has learned while adapting, enough to continue with the
/// same kernel (and to resume adapting where it stopped).
using TunedState = std::vector<TunedPart>;

/// Part `name` of state, which must hold n values, all finite.
/// @throws std::invalid_argument saying what is missing or wrong.
inline const std::vector<double>& tuned_part(const TunedState& state,
                                             const std::string& name,
                                             std::size_t n) {
  for (const TunedPart& part : state) {
    if (part.name != name) continue;
    if (part.values.size() != n)
      throw std::invalid_argument("its '" + name + "' has " +
                                  std::to_string(part.values.size()) +
                                  " values, not " + std::to_string(n));
    for (double v : part.values)
      if (!std::isfinite(v))
        throw std::invalid_argument("its '" + name +
                                    "' must hold finite numbers");
    return part.values;
  }
  throw std::invalid_argument("it has no '" + name + "'");
}

/// Part `name` of state holding a d x d matrix's lower triangle, column by
/// column: d (d + 1) / 2 values, or the whole matrix (d * d values, as
/// states were once kept), of which the lower triangle is taken.
/// @throws std::invalid_argument as tuned_part().
inline std::vector<double> tuned_lower(const TunedState& state,
                                       const std::string& name, std::size_t d) {
  const std::size_t packed = d * (d + 1) / 2;
  for (const TunedPart& part : state) {
    if (part.name != name || d < 2 || part.values.size() != d * d) continue;
    const std::vector<double>& whole = tuned_part(state, name, d * d);
    std::vector<double> lower;
    lower.reserve(packed);
    for (std::size_t k = 0; k < d; ++k)
      for (std::size_t i = k; i < d; ++i) lower.push_back(whole[i + d * k]);
    return lower;
  }
  return tuned_part(state, name, packed);
}

/// The adaptation steps of state: a whole number of 0 or more.
inline double tuned_steps(const TunedState& state,
                          const std::string& name = "steps") {
  const double steps = tuned_part(state, name, 1)[0];
  if (steps < 0 || steps != std::floor(steps))
    throw std::invalid_argument("its '" + name +
                                "' must be a whole number of 0 or more");
  return steps;
}

/// Refuses a state with other than `parts` parts (one of another update).
inline void tuned_parts(const TunedState& state, std::size_t parts) {
  if (state.size() != parts)
    throw std::invalid_argument("it has " + std::to_string(state.size()) +
                                " parts, not " + std::to_string(parts));
}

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
  /// The tuned state now; empty for updates that learn nothing (exact
  /// draws).
  virtual TunedState tuned_state() const { return TunedState(); }
  /// Installs a state taken from tuned_state() of an update of the same
  /// kind and size. Validated whole before anything changes.
  /// @throws std::invalid_argument when it does not fit this update.
  virtual void set_tuned_state(const TunedState& state) {
    tuned_parts(state, 0);
  }
};

/// Robbins-Monro gain of the t-th adaptation step (t from 1): large enough
/// to cross orders of magnitude in a few hundred steps, vanishing so that
/// the tuned values settle.
inline double adaptation_gain(double t) { return std::pow(t, -0.6); }

/// A log scale (slice width, walk scale) after one adaptation step that
/// asks for `change`: each step moves it by a factor of at most e, and it
/// stays within e^-30 to e^30, so one long stepping-out cannot throw the
/// model out to where it overflows, and no scale drifts without end.
inline double adapted_log_scale(double log_scale, double change) {
  const double kStep = 1.0, kRange = 30.0;
  change = std::min(std::max(change, -kStep), kStep);
  return std::min(std::max(log_scale + change, -kRange), kRange);
}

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
