// binomial.cpp: factory of binomial nodes.
#include "distributions/binomial.h"

#include <stdexcept>

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

namespace {

// Counts and trials are stored as reals: integer R data for n or p is
// refused here, n before p, ahead of the value's own kind.
struct BinomialParamCheck {
  void operator()(const ArmaContext* n, const ArmaContext* p) const {
    if (!factory::isReal(n))
      throw std::logic_error(
          "ERROR: binomial hyperparameter n must be a continuous variable type "
          "(double, vec, or mat).  This is due to an issue in armadillo.");
    if (!factory::isReal(p))
      throw std::logic_error(
          "ERROR: binomial hyperparameter p must be a continuous variable type "
          "(double, vec, or mat).");
  }
};

}  // namespace

tessel::MCMCObject* createBinomial(SEXP node, ViewMap& views,
                                   const BuildOptions& opts) {
  static const factory::TwoParamNames names = {
      "n", "p", "ERROR: missing argument.",
      "ERROR: binomial must be an discrete valued continuous variable type.  "
      "This is due to a small issue in armadillo.  email me if you want a full "
      "explanation",
      "ERROR: invalid type used in binomial distribution."};
  return factory::createTwoParam<tessel::Binomial, tessel::ObservedBinomial,
                                 tessel::BinomialLikelihiood>(
      node, views, names, opts, BinomialParamCheck());
}
