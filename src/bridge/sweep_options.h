// sweep_options.h: the model graph and update choices R passes to runSweep,
// turned into engine updates over the nodes of the call.
#ifndef TESSEL_BRIDGE_SWEEP_OPTIONS_H
#define TESSEL_BRIDGE_SWEEP_OPTIONS_H

#include <memory>
#include <utility>
#include <vector>

#include "bridge/build_options.h"
#include "bridge/guarded.h"
#include "engine/likelihood.h"
#include "engine/node.h"
#include "engine/updates/update.h"

/// What the sweep sampler is built from.
struct SweepModel {
  std::vector<std::unique_ptr<tessel::Update> > updates;  // in sweep order
  std::vector<tessel::MCMCObject*> recorded;      // every node not observed
  std::vector<const tessel::Likelihiood*> terms;  // every log-density
  // predictors no update refreshes (the items' "deferred" fields)
  std::vector<tessel::MCMCObject*> deferred;
  // The imputed elements of observed nodes, by the node's position in the
  // call (0-based); they outlive the updates, for the traces.
  std::vector<std::pair<std::size_t, std::shared_ptr<tessel::MCMCObject> > >
      imputed;
};

/// The updates described by options$updates, whose node indices (1-based)
/// refer to args, over the nodes already built in state.
/// @throws std::logic_error naming the node when a description is unusable.
SweepModel buildSweepModel(SEXP options, const std::vector<SEXP>& args,
                           CallState& state);

#endif
