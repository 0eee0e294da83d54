// negbin.cpp: factories of negative binomial nodes, by probability and
// by mean.
#include "distributions/negbin.h"

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

// Two factories make negative binomial count nodes that share the free node type, the observed
// type and the kernel terms, and differ only in how the first parameter is read. Here it is the
// success probability p, which must satisfy 0 < p <= 1.
tessel::MCMCObject* createNegbin(SEXP node, ViewMap& views,
                                 const BuildOptions& opts) {
  static const factory::ParamNames names = {
      {"p", "r"},
      "ERROR: createNegbin, missing or null argument.",
      "ERROR: negative binomial must be a continuous variable type (double, "
      "vec, or mat).",
      "ERROR: invalid type used in negative binomial distribution."};
  return factory::createTwoParams<tessel::CountStochastic, tessel::Observed,
                                  tessel::NegbinLikelihood>(node, views, names,
                                                            opts);
}

// The first parameter is a mean, turned into a probability inside the kernel: mu = 6 and size = 2
// give p = 2 / (2 + 6) = 0.25 and 1 - p = 0.75.
tessel::MCMCObject* createNegbinMean(SEXP node, ViewMap& views,
                                     const BuildOptions& opts) {
  static const factory::ParamNames names = {
      {"mu", "size"},
      "ERROR: createNegbinMean, missing or null argument.",
      "ERROR: negative binomial must be a continuous variable type (double, "
      "vec, or mat).",
      "ERROR: invalid type used in negative binomial distribution."};
  return factory::createTwoParams<tessel::CountStochastic, tessel::Observed,
                                  tessel::NegbinMeanLikelihood>(node, views,
                                                                names, opts);
}
