// logdensity.cpp: factory of log-density term nodes.
#include "distributions/logdensity.h"

#include <memory>
#include <stdexcept>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

// Builds a node that adds the sum of another node's values, its "lp" parameter, to the
// log-posterior. Two nested type visits, first over the node's own value and then over lp, fix the
// template arguments. The node holds its own value, but the functor is given lp alone, so that
// value does not enter the density.
const factory::ParamNames kNames = {
    {"lp"},
    "ERROR: createLogdensity, missing or null argument.",
    "ERROR: a log-density node must hold a real value.",
    "ERROR: a log-density term must hold real values."};

}  // namespace

tessel::MCMCObject* createLogdensity(SEXP node, ViewMap& views,
                                     const BuildOptions&) {
  bool observed = false;
  std::vector<ArmaContext*> params =
      factory::viewParams(node, views, kNames, observed);
  // The flag is an argument of viewParams above, so this test has to follow that call.
  if (!observed)
    throw std::logic_error(
        "ERROR: createLogdensity, a log-density node is always observed.");
  ArmaContext* own = views.at(rawAddress(node));
  return factory::visitReal(
      own, kNames.value_type, [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        return factory::visitReal(
            params[0], kNames.param_type, [&](auto& lp) -> tessel::MCMCObject* {
              using P = typename std::decay<decltype(lp)>::type;
              std::unique_ptr<tessel::Observed<T> > out(
                  new tessel::Observed<T>(value));
              out->likelihood_functor = new tessel::LogdensityLikelihood<P>(lp);
              return out.release();
            });
      });
}
