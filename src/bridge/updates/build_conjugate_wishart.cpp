// build_conjugate_wishart.cpp: exact draws of a Wishart precision shared by
// multivariate normal children.
#include <memory>
#include <stdexcept>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/conjugate_mvnormal.h"

// Gathers what an exact Wishart draw needs: each child's value and mean, from which its deviations
// follow, and the node's own R and df. The children are read as operands here and no sum over them
// is formed at build time.
std::unique_ptr<tessel::Update> buildConjugateWishart(
    const UpdateItem& item, const UpdateContext& context) {
  // The result is dropped because the matrix itself is reached through the view below.
  context.freeNode(item);
  ArmaContext* own = context.view(item.node);
  if (own->type != matT)
    throw std::logic_error("ERROR: '" + item.name + "' must be a matrix.");
  std::vector<tessel::WishartChild> children;
  for (long c : item.fields.indices("children"))
    children.push_back(tessel::WishartChild{
        context.valueOf(c, item.name), context.attribute(c, "mu", item.name)});
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateWishart(
      context.blanket(item), own->getMat(),
      context.attribute(item.node, "R", item.name),
      context.attribute(item.node, "df", item.name), std::move(children)));
}
