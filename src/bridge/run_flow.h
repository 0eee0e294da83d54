// run_flow.h: the flow of a run and of a log-density, shared by the entry
// points.
#ifndef TESSEL_BRIDGE_RUN_FLOW_H
#define TESSEL_BRIDGE_RUN_FLOW_H

#include <string>
#include <vector>

#include "bridge/build_options.h"
#include "bridge/guarded.h"

/// How an entry point builds and starts a model; the defaults are those of
/// runModel and logp.
struct FlowOptions {
  BuildOptions build;
  /// Refuse a start whose log-density is NaN or -Inf by naming the nodes
  /// that make it so, before the sampler's own unnamed check.
  bool name_bad_start = false;
  /// A tuned state to install into the nodes before the run (see
  /// installJointTuning), or nullptr.
  SEXP tuning = nullptr;
};

/// Builds the nodes of a model call (a call whose arguments are the nodes,
/// with the environment they are evaluated in as its "env" attribute) as
/// build asks, linking logistic nodes to their data when it says so. args
/// gets each argument's value, names its name ("" unless a plain name).
void buildModelCall(CallState& state, SEXP call, const BuildOptions& build,
                    std::vector<SEXP>& args, std::vector<std::string>& names);

/// Builds the call's nodes, runs the sampler and returns the named traces.
SEXP runModelImpl(CallState& state, SEXP call, SEXP r_iterations, SEXP r_burn,
                  SEXP r_adapt, SEXP r_thin,
                  const FlowOptions& flow = FlowOptions());

/// Builds one node and returns its log-density.
SEXP logpImpl(CallState& state, SEXP node, SEXP env,
              const FlowOptions& flow = FlowOptions());

/// When node is a Bernoulli or binomial node object whose p names a
/// logistic node object, builds that node too and links the two, so that
/// the data score from the linear predictor.
void buildLogisticParent(CallState& state, SEXP node, const BuildOptions& opts);

/// Throws naming every node (by names[i], or its position when unnamed)
/// whose log-density is NaN or -Inf now.
void refuseBadStart(const std::vector<tessel::MCMCObject*>& nodes,
                    const std::vector<std::string>& names);

#endif
