// dispatch.cpp: kind table and createMCMC.
#include "bridge/dispatch.h"

#include <cstring>
#include <stdexcept>

std::map<std::string, distT> initDistributions() {
  return {{"deterministic", deterministicT},
          {"linear.deterministic", linearDeterministicT},
          {"linear.grouped.deterministic", linearGroupedDeterministicT},
          {"logistic.deterministic", logisticDeterministicT},
          {"normal", normalT},
          {"uniform", uniformT},
          {"gamma", gammaT},
          {"beta", betaT},
          {"bernoulli", bernoulliT},
          {"binomial", binomialT},
          {"expression.deterministic", expressionDeterministicT}};
}

distT matchDistibution(std::string name) {
  static const std::map<std::string, distT> kinds = initDistributions();
  std::map<std::string, distT>::const_iterator found = kinds.find(name);
  if (found == kinds.end())
    throw std::logic_error("unknown distribution:" + name);
  return found->second;
}

tessel::MCMCObject* createMCMC(SEXP node, ViewMap& views,
                               const BuildOptions& opts) {
  SEXP distributed = Rf_getAttrib(node, Rf_install("distributed"));
  SEXP cls = Rf_getAttrib(node, R_ClassSymbol);
  if (cls == R_NilValue || TYPEOF(cls) != STRSXP || XLENGTH(cls) < 1 ||
      std::strcmp(CHAR(STRING_ELT(cls, 0)), "mcmc.object") != 0)
    throw std::logic_error(
        "ERROR: class attribute not defined or not equal to 'mcmc.object'.");
  if (distributed == R_NilValue)
    throw std::logic_error(
        "ERROR: 'distributed' attribute not defined. Is this an mcmc.object?");
  if (views.find(rawAddress(node)) == views.end())
    throw std::logic_error(
        "ArmaContext not found (object should be mapped before call to "
        "createMCMC).");
  if (TYPEOF(distributed) != STRSXP || XLENGTH(distributed) < 1 ||
      STRING_ELT(distributed, 0) == NA_STRING)
    throw std::logic_error(
        "ERROR: 'distributed' attribute must be a non-empty character vector.");
  switch (matchDistibution(CHAR(STRING_ELT(distributed, 0)))) {
    case deterministicT:
      return createDeterministic(node, views, opts);
    case linearDeterministicT:
      return createLinearDeterministic(node, views, opts);
    case linearGroupedDeterministicT:
      return createLinearGroupedDeterministic(node, views, opts);
    case logisticDeterministicT:
      return createLogisticDeterministic(node, views, opts);
    case normalT:
      return createNormal(node, views, opts);
    case uniformT:
      return createUniform(node, views, opts);
    case gammaT:
      return createGamma(node, views, opts);
    case betaT:
      return createBeta(node, views, opts);
    case bernoulliT:
      return createBernoulli(node, views, opts);
    case binomialT:
      return createBinomial(node, views, opts);
    case expressionDeterministicT:
      return createExpressionDeterministic(node, views, opts);
  }
  throw std::logic_error("ERROR: distribution not supported yet.");
}
