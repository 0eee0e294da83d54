// logistic.cpp: factory of logistic nodes.
#include "deterministic/logistic.h"

#include "bridge/dispatch.h"

tessel::MCMCObject* createLogisticDeterministic(SEXP node, ViewMap& views,
                                                const BuildOptions& opts) {
  static const ProductMessages messages = {
      "ERROR: createLogisticDeterministic, missing or null argument.",
      "ERROR: createLogisticDeterministic, x must be a real valued matrix.",
      "ERROR: createLogisticDeterministic, X must be a matrix.",
      "ERROR: createLogisticDeterministic, b must be a real valued vector."};
  const ProductViews views_of = viewProductNode(node, views, messages);
  // Both variants give the same probabilities; this one also stores X * b, at the cost of a second
  // matrix and its preserved copy. At eta = 40 the value is exactly 1, but the predictor still
  // holds 40.
  if (opts.logit_link)
    return buildProductNode<tessel::LogisticWithPredictor>(views_of);
  return buildProductNode<tessel::LogisticDeterministic>(views_of);
}
