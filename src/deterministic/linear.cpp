// linear.cpp: factory of linear nodes, and the steps it shares with the
// logistic factory.
#include "deterministic/linear.h"

#include <stdexcept>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

// Turns a node's attributes into the typed pointers that buildProductNode needs. The node's own
// view must already be in the map, since at() throws std::out_of_range otherwise, while X and b go
// through mapOrFetch. The returned pointers lead into the views' contexts and copy nothing, so
// those contexts must outlive any node built from them.
ProductViews viewProductNode(SEXP node, ViewMap& views,
                             const ProductMessages& messages) {
  ArmaContext* own = views.at(rawAddress(node));
  const std::vector<SEXP> attrs =
      factory::readAttributes(node, {"env", "X", "b"}, messages.missing);
  SEXP X = factory::force(attrs[1], attrs[0]);
  SEXP b = factory::force(attrs[2], attrs[0]);
  ArmaContext* X_view = mapOrFetch(X, views);
  ArmaContext* b_view = mapOrFetch(b, views);
  if (own->type != matT) throw std::logic_error(messages.value);
  // Both element types pass because buildProductNode later picks the node's template argument from
  // this same type.
  if (X_view->type != matT && X_view->type != imatT)
    throw std::logic_error(messages.design);
  if (b_view->type != vecT) throw std::logic_error(messages.coefs);
  return ProductViews{&own->getMat(), X_view, &b_view->getVec()};
}

tessel::MCMCObject* createLinearDeterministic(SEXP node, ViewMap& views,
                                              const BuildOptions& opts) {
  static const ProductMessages messages = {
      "ERROR: createLinearDeterministic, missing or null argument.",
      "ERROR: createLinearDeterministic, x must be a real valued matrix.",
      "ERROR: createLinearDeterministic, X must be a matrix.",
      "ERROR: createLinearDeterministic, b must be a real valued vector."};
  // An imatT X gives LinearDeterministic<arma::Mat<int> >, whose product converts each element as
  // it reads it.
  return buildProductNode<tessel::LinearDeterministic>(
      viewProductNode(node, views, messages));
}
