// dispatch.h: the node object protocol and the routing of node objects to their factories.
#ifndef TESSEL_BRIDGE_DISPATCH_H
#define TESSEL_BRIDGE_DISPATCH_H

#include <map>
#include <string>

#include "bridge/arma_context.h"
#include "bridge/build_options.h"
#include "bridge/build_options.h"
#include "engine/node.h"

/// Node kinds, as named by the "distributed" attribute.
enum distT {
  deterministicT = 0,
  linearDeterministicT = 1,
  linearGroupedDeterministicT = 2,
  logisticDeterministicT = 3,
  normalT = 4,
  uniformT = 5,
  gammaT = 6,
  betaT = 7,
  bernoulliT = 8,
  binomialT = 9,
  expressionDeterministicT = 10
};

std::map<std::string, distT> initDistributions();
/// The kind named by name; throws "unknown distribution:<name>".
distT matchDistibution(std::string name);
/// Checks a node object and builds its node; the caller owns the result.
tessel::MCMCObject* createMCMC(SEXP node, ViewMap& views,
                               const BuildOptions& opts = BuildOptions());

// Factories, one per kind. Each finds the node's own view in views.
tessel::MCMCObject* createDeterministic(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createLinearDeterministic(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createLinearGroupedDeterministic(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createLogisticDeterministic(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createNormal(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createUniform(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createGamma(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createBeta(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createBernoulli(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createBinomial(SEXP node, ViewMap& views,
    const BuildOptions& opts);
tessel::MCMCObject* createExpressionDeterministic(SEXP node, ViewMap& views,
    const BuildOptions& opts);

#endif
