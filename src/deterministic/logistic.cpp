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
  return buildProductNode<tessel::LogisticDeterministic>(
      viewProductNode(node, views, messages));
}
