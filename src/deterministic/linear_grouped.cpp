// linear_grouped.cpp: factory of grouped linear nodes.
#include "deterministic/linear_grouped.h"

#include <stdexcept>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

// Builds a grouped linear node after checking the kind of each input; sizes and group numbers are
// left to the node's constructor.
tessel::MCMCObject* createLinearGroupedDeterministic(SEXP node, ViewMap& views,
                                                     const BuildOptions& opts) {
  ArmaContext* own = views.at(rawAddress(node));
  const std::vector<SEXP> attrs = factory::readAttributes(
      node, {"env", "X", "b", "group"},
      "ERROR: createLinearGroupedDeterministic, missing or null argument.");
  SEXP X = factory::force(attrs[1], attrs[0]);
  SEXP b = factory::force(attrs[2], attrs[0]);
  SEXP group = factory::force(attrs[3], attrs[0]);
  ArmaContext* X_view = mapOrFetch(X, views);
  ArmaContext* b_view = mapOrFetch(b, views);
  ArmaContext* group_view = mapOrFetch(group, views);
  if (own->type != matT)
    throw std::logic_error(
        "ERROR: createLinearGroupedDeterministic, x must be a real valued "
        "matrix.");
  // An integer X is refused here, unlike in the ungrouped factory, because grouped_predictor reads
  // double matrices only.
  if (X_view->type != matT)
    throw std::logic_error(
        "ERROR: createLinearGroupedDeterministic, X must be a matrix.");
  if (b_view->type != matT)
    throw std::logic_error(
        "ERROR: createLinearGroupedDeterministic, b must be a real valued "
        "matrix.");
  if (group_view->type != ivecT)
    throw std::logic_error(
        "ERROR: createLinearGroupedDeterministic, group must be an integer "
        "vector.");
  // Value, X and b are held by reference, so a later change to b is seen at the next jump. The
  // group is copied and turned into zero-based rows once, 1, 3, 3 becoming 0, 2, 2, so later
  // changes to it do not reach the node.
  return new tessel::LinearGroupedDeterministic<arma::Mat<double> >(
      own->getMat(), X_view->getMat(), b_view->getMat(),
      arma::Col<int>(group_view->getiVec()));
}
