// normal.cpp: factory of normal nodes.
#include "distributions/normal.h"

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

// Passes the parameter names and error texts to the shared two-parameter factory, along with one
// class template for free nodes, one for observed nodes and the likelihood.
tessel::MCMCObject* createNormal(SEXP node, ViewMap& views,
                                 const BuildOptions& opts) {
  static const factory::TwoParamNames names = {
      "mu", "tau", "ERROR: createNormal, missing or null argument.",
      "ERROR: normal must be a continuous variable type (double, vec, or mat).",
      "ERROR: invalid type used in normal distribution."};
  // NormalLikelihiood's constructor takes mu before tau, the order used in names.
  return factory::createTwoParam<tessel::Normal, tessel::ObservedNormal,
                                 tessel::NormalLikelihiood>(node, views, names,
                                                            opts);
}
