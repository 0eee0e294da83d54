// uniform.cpp: factory of uniform nodes.
#include "distributions/uniform.h"

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

// Passes the bounds as the two ordinary parameters, unlike the truncated factories. The free
// node's walk therefore knows nothing of them, and a step outside is refused by the functor's
// -Inf, not avoided by the jump.
tessel::MCMCObject* createUniform(SEXP node, ViewMap& views,
                                  const BuildOptions& opts) {
  static const factory::TwoParamNames names = {
      "lower", "upper", "ERROR: missing argument.",
      "ERROR: uniform must be a continuous variable type (double, vec, or "
      "mat).",
      "ERROR: invalid type used in uniform distribution."};
  return factory::createTwoParam<tessel::Uniform, tessel::ObservedUniform,
                                 tessel::UniformLikelihiood>(node, views, names,
                                                             opts);
}
