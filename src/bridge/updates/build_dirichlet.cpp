// build_dirichlet.cpp: exact draws of a Dirichlet node from the counts of
// its categorical children.
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/dirichlet_counts.h"

// Pairs the node's alpha with the data of each categorical child, from which the category counts
// come. Children are passed as a pointer and a length, so their values are not copied here and the
// storage has to stay in place while the update reads it.
std::unique_ptr<tessel::Update> buildDirichlet(const UpdateItem& item,
                                               const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  const tessel::LiveOperand alpha =
      context.attribute(item.node, "alpha", item.name);
  std::vector<std::pair<const double*, arma::uword> > children;
  for (long c : item.fields.indices("children", true)) {
    const NodeRef child = context.node(c);
    // The pointer is stored as it is, so a child without real values is refused here.
    if (child.data == nullptr)
      throw std::logic_error("ERROR: a categorical child of '" + item.name +
                             "' must hold real values.");
    children.push_back(std::make_pair(child.data, child.n));
  }
  return std::unique_ptr<tessel::Update>(new tessel::DirichletCounts(
      context.blanket(item), ref.data, ref.n, alpha, children));
}
