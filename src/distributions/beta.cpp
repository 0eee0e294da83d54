// beta.cpp: factory of beta nodes.
#include "distributions/beta.h"

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

tessel::MCMCObject* createBeta(SEXP node, ViewMap& views,
                               const BuildOptions& opts) {
  // Alpha comes before beta, as in BetaLikelihiood's constructor. The order matters: alpha - 1
  // weights log(x) and beta - 1 weights log(1 - x), so a swap would mirror the density around one
  // half.
  static const factory::TwoParamNames names = {
      "alpha", "beta", "ERROR: missing argument.",
      "ERROR: beta must be a continuous variable type (double, vec, or mat).",
      "ERROR: invalid type used in beta distribution."};
  return factory::createTwoParam<tessel::Beta, tessel::ObservedBeta,
                                 tessel::BetaLikelihiood>(node, views, names,
                                                          opts);
}
