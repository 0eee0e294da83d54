// dispatch.h: the node object protocol and the routing of node objects to
// their factories.
#ifndef TESSEL_BRIDGE_DISPATCH_H
#define TESSEL_BRIDGE_DISPATCH_H

#include <map>
#include <string>

#include "bridge/arma_context.h"
#include "bridge/build_options.h"
#include "engine/node.h"

/// The node kinds, one row each: the name in "distributed", the distT
/// value and the factory. The enum, the factory declarations and the kind
/// table are all generated from this list, so a new kind is one row here
/// plus its factory's definition.
#define TESSEL_NODE_KINDS(KIND)                                                \
  KIND("deterministic", deterministicT, 0, createDeterministic)                \
  KIND("linear.deterministic", linearDeterministicT, 1,                        \
       createLinearDeterministic)                                              \
  KIND("linear.grouped.deterministic", linearGroupedDeterministicT, 2,         \
       createLinearGroupedDeterministic)                                       \
  KIND("logistic.deterministic", logisticDeterministicT, 3,                    \
       createLogisticDeterministic)                                            \
  KIND("normal", normalT, 4, createNormal)                                     \
  KIND("uniform", uniformT, 5, createUniform)                                  \
  KIND("gamma", gammaT, 6, createGamma)                                        \
  KIND("beta", betaT, 7, createBeta)                                           \
  KIND("bernoulli", bernoulliT, 8, createBernoulli)                            \
  KIND("binomial", binomialT, 9, createBinomial)                               \
  KIND("poisson", poissonT, 20, createPoisson)                                 \
  KIND("negbin", negbinT, 21, createNegbin)                                    \
  KIND("exponential", exponentialT, 22, createExponential)                     \
  KIND("lognormal", lognormalT, 23, createLognormal)                           \
  KIND("student.t", studentTT, 24, createStudentT)                             \
  KIND("log.linear.deterministic", logLinearDeterministicT, 25,                \
       createLogLinearDeterministic)                                           \
  KIND("linear.offset.deterministic", linearOffsetDeterministicT, 26,          \
       createLinearOffsetDeterministic)                                        \
  KIND("logistic.offset.deterministic", logisticOffsetDeterministicT, 27,      \
       createLogisticOffsetDeterministic)                                      \
  KIND("normal.truncated", truncatedNormalT, 28, createTruncatedNormal)        \
  KIND("student.t.truncated", truncatedStudentTT, 29, createTruncatedStudentT) \
  KIND("expression.deterministic", expressionDeterministicT, 10,               \
       createExpressionDeterministic)                                          \
  KIND("categorical", categoricalT, 30, createCategorical)                     \
  KIND("dirichlet", dirichletT, 31, createDirichlet)                           \
  KIND("mvnormal", mvnormalT, 32, createMvnormal)                              \
  KIND("wishart", wishartT, 33, createWishart)                                 \
  KIND("negbin.mean", negbinMeanT, 34, createNegbinMean)                       \
  KIND("ordered", orderedT, 35, createOrdered)                                 \
  KIND("logdensity", logdensityT, 36, createLogdensity)

/// Node kinds, as named by the "distributed" attribute.
enum distT {
#define TESSEL_KIND_ENUM(name, kind, value, factory) kind = value,
  TESSEL_NODE_KINDS(TESSEL_KIND_ENUM)
#undef TESSEL_KIND_ENUM
};

/// A factory builds the node of one kind; it finds the node's own view in
/// views. The caller owns the result.
using NodeFactory = tessel::MCMCObject* (*)(SEXP node, ViewMap& views,
                                            const BuildOptions& opts);

#define TESSEL_KIND_FACTORY(name, kind, value, factory)  \
  tessel::MCMCObject* factory(SEXP node, ViewMap& views, \
                              const BuildOptions& opts);
TESSEL_NODE_KINDS(TESSEL_KIND_FACTORY)
#undef TESSEL_KIND_FACTORY

std::map<std::string, distT> initDistributions();
/// The kind named by name; throws "unknown distribution:<name>".
distT matchDistibution(std::string name);
/// The factory of a kind, or nullptr for a kind without one.
NodeFactory kindFactory(distT kind);
/// Checks a node object and builds its node; the caller owns the result.
tessel::MCMCObject* createMCMC(SEXP node, ViewMap& views,
                               const BuildOptions& opts = BuildOptions());

#endif
