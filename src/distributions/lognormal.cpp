// lognormal.cpp: factory of lognormal nodes.
#include "distributions/lognormal.h"

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

// Passes the shared two-parameter factory the templates for lognormal nodes: a free value uses the
// generic PositiveStochastic node, since the density is -Inf unless x > 0. The parameter order, mu
// then tau, must match the constructor of LognormalLikelihood.
tessel::MCMCObject* createLognormal(SEXP node, ViewMap& views,
                                    const BuildOptions& opts) {
  static const factory::ParamNames names = {
      {"mu", "tau"},
      "ERROR: createLognormal, missing or null argument.",
      "ERROR: lognormal must be a continuous variable type (double, vec, or "
      "mat).",
      "ERROR: invalid type used in lognormal distribution."};
  return factory::createTwoParams<tessel::PositiveStochastic, tessel::Observed,
                                  tessel::LognormalLikelihood>(node, views,
                                                               names, opts);
}
