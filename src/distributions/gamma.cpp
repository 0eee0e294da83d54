// gamma.cpp: factory of gamma nodes.
#include "distributions/gamma.h"

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

// Gives the shared two-parameter factory the gamma templates for a free node, an observed node and
// their likelihood, with alpha named before beta because the likelihood's constructor takes shape
// first and rate second.
tessel::MCMCObject* createGamma(SEXP node, ViewMap& views,
                                const BuildOptions& opts) {
  static const factory::TwoParamNames names = {
      "alpha", "beta", "ERROR: missing argument.",
      "ERROR: gamma must be a continuous variable type (double, vec, or mat).",
      "ERROR: invalid type used in gamma distribution."};
  return factory::createTwoParam<tessel::Gamma, tessel::ObservedGamma,
                                 tessel::GammaLikelihiood>(node, views, names,
                                                           opts);
}
