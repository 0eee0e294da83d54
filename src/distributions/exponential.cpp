// exponential.cpp: factory of exponential nodes.
#include "distributions/exponential.h"

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

// Supplies the parameter name and error texts for a one-parameter node and leaves the building to
// the shared factory, pairing free nodes with the non-negative proposal and observed ones with the
// plain observed node, both scored by the exponential likelihood.
tessel::MCMCObject* createExponential(SEXP node, ViewMap& views,
                                      const BuildOptions& opts) {
  static const factory::ParamNames names = {
      {"rate"},
      "ERROR: createExponential, missing or null argument.",
      "ERROR: exponential must be a continuous variable type (double, vec, or "
      "mat).",
      "ERROR: invalid type used in exponential distribution."};
  return factory::createOneParam<tessel::PositiveStochastic, tessel::Observed,
                                 tessel::ExponentialLikelihood>(node, views,
                                                                names, opts);
}
