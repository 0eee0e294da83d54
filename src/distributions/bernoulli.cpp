// bernoulli.cpp: factory and binder of Bernoulli nodes.
#include "distributions/bernoulli.h"

#include <stdexcept>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

namespace {

/// A new Node<T> over value with the functor chosen by p's kind.
template <template <class> class Node, typename T>
Node<T>* assignBernoulliLogp(T& value, ArmaContext* p, bool exact_log) {
  // Here p's run-time kind becomes a static type: the visitor hands bindOne p as a double, vec or
  // mat, and exact_log picks ExactLog or FastLog for the functor.
  return factory::bindOne<Node, tessel::BernoulliLikelihiood, T>(
      value, exact_log,
      factory::realVisitor(
          p, "ERROR: invalid type used in bernoulli distribution."));
}

}  // namespace

tessel::MCMCObject* createBernoulli(SEXP node, ViewMap& views,
                                    const BuildOptions& opts) {
  // The positions used below follow this name list: attrs[0] is the environment p is forced in,
  // attrs[1] is p and attrs[2] the observed flag.
  std::vector<SEXP> attrs = factory::readAttributes(
      node, {"env", "p", "observed"}, "ERROR: missing argument.");
  ArmaContext* own = views.at(rawAddress(node));
  SEXP p_value = factory::force(attrs[1], attrs[0]);
  const bool observed = observedFlag(attrs[2]);
  ArmaContext* p = mapOrFetch(p_value, views);
  // Checked before any node is allocated.
  if (!factory::isReal(p))
    throw std::logic_error(
        "ERROR: createBernoulli, p must be a continuous variable.");
  return factory::visitReal(
      own,
      "ERROR: Bernoulli must be a discrete valued continuous variable type "
      "(double, vec, or mat).  This is due to an issue in armadillo.",
      [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        // Both branches bind the same likelihood; they differ in the node, since Bernoulli flips
        // its elements in jump while ObservedBernoulli wraps data and defines no flip.
        if (observed)
          return assignBernoulliLogp<tessel::ObservedBernoulli, T>(
              value, p, opts.exact_log);
        return assignBernoulliLogp<tessel::Bernoulli, T>(value, p,
                                                         opts.exact_log);
      });
}
