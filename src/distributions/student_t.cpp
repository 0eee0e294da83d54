// student_t.cpp: factory of Student t nodes.
#include "distributions/student_t.h"

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

// Builds Student t nodes through the shared three-parameter factory, using the general
// DynamicStochastic and Observed templates instead of node classes of its own.
tessel::MCMCObject* createStudentT(SEXP node, ViewMap& views,
                                   const BuildOptions& opts) {
  // The order mu, tau, df is also that of StudentTLikelihood's constructor.
  static const factory::ParamNames names = {
      {"mu", "tau", "df"},
      "ERROR: createStudentT, missing or null argument.",
      "ERROR: Student t must be a continuous variable type (double, vec, or "
      "mat).",
      "ERROR: invalid type used in Student t distribution."};
  return factory::createThreeParams<tessel::DynamicStochastic, tessel::Observed,
                                    tessel::StudentTLikelihood>(node, views,
                                                                names, opts);
}
