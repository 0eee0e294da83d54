// tuning.h: the tuned state of a run's samplers, out to R and back, so a
// chain can continue with the kernel it ended with.
#ifndef TESSEL_BRIDGE_TUNING_H
#define TESSEL_BRIDGE_TUNING_H

#include <memory>
#include <string>
#include <vector>

#include "bridge/guarded.h"
#include "engine/node.h"
#include "engine/updates/update.h"

/// options$tuning, or nullptr when there is none.
SEXP tuningOption(SEXP options);

/// The proposal scale of every free node of the joint sampler:
/// list(sampler = "joint", scale = c(name = value, ...)).
SEXP jointTuning(CallState& state,
                 const std::vector<tessel::MCMCObject*>& nodes,
                 const std::vector<std::string>& names);

/// Sets the free nodes' scales from a jointTuning() result.
/// @throws std::logic_error naming the node when it does not fit.
void installJointTuning(const std::vector<tessel::MCMCObject*>& nodes,
                        const std::vector<std::string>& names, SEXP tuning);

/// The states of a sweep's updates, named as options$updates names them:
/// list(sampler = "sweep", updates = list(name = list(kind = , ...), ...)).
SEXP sweepTuning(CallState& state,
                 const std::vector<tessel::TunedState>& updates, SEXP options);

/// Installs a sweepTuning() result into the updates options$updates
/// describes. Everything is checked before any update changes.
/// @throws std::logic_error naming the node when it does not fit.
void installSweepTuning(std::vector<std::unique_ptr<tessel::Update> >& updates,
                        SEXP options, SEXP tuning);

#endif
