// poisson.cpp: factory of poisson nodes.
#include "distributions/poisson.h"

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

// Builds Poisson nodes through the shared one-parameter factory, with lambda as the only
// parameter.
tessel::MCMCObject* createPoisson(SEXP node, ViewMap& views,
                                  const BuildOptions& opts) {
  // Values are stored as continuous types but must be counts: the likelihood scores -Inf for an x
  // of 2.5 or -1.
  static const factory::ParamNames names = {
      {"lambda"},
      "ERROR: createPoisson, missing or null argument.",
      "ERROR: poisson must be a continuous variable type (double, vec, or "
      "mat).",
      "ERROR: invalid type used in poisson distribution."};
  return factory::createOneParam<tessel::CountStochastic, tessel::Observed,
                                 tessel::PoissonLikelihood>(node, views, names,
                                                            opts);
}
