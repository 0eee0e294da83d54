// build_component.cpp: exact draws of per-component means or precisions
// read through a node index.
#include <string>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/component_conjugate.h"

// Builds a conjugate update for a node whose children each read it through an index node. The
// family decides which attributes are read: a mean takes mu and tau from the node and tau from
// each child, while a precision takes alpha and beta from the node and mu from each child.
// Children and index nodes are paired by position in their two lists.
std::unique_ptr<tessel::Update> buildComponent(const UpdateItem& item,
                                               const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  const std::string family = item.fields.text("family");
  if (family != "mean" && family != "precision")
    throw std::logic_error("ERROR: component update of '" + item.name +
                           "' has no family '" + family + "'.");
  const bool mean = family == "mean";
  const tessel::LiveOperand a =
      context.attribute(item.node, mean ? "mu" : "alpha", item.name);
  const tessel::LiveOperand b =
      context.attribute(item.node, mean ? "tau" : "beta", item.name);
  const std::vector<long> children = item.fields.indices("children");
  const std::vector<long> index = item.fields.indices("index");
  // An empty list of children is refused along with unequal lengths, so the loop below can read
  // index[k] for each child.
  if (children.size() != index.size() || children.empty())
    throw std::logic_error("ERROR: component update of '" + item.name +
                           "' needs one index node per child.");
  std::vector<tessel::ComponentChild> parts;
  for (std::size_t k = 0; k < children.size(); ++k) {
    const NodeRef z = context.node(index[k]);
    const tessel::LiveOperand value = context.valueOf(children[k], item.name);
    // The index needs real storage and one entry per child value: a child of 100 values with an
    // index of 99 throws.
    if (z.data == nullptr || z.n != value.size())
      throw std::logic_error("ERROR: component update of '" + item.name +
                             "': an index node does not match its child.");
    parts.push_back(tessel::ComponentChild{
        z.data, value,
        context.attribute(children[k], mean ? "tau" : "mu", item.name), z.n});
  }
  return std::unique_ptr<tessel::Update>(new tessel::ComponentConjugate(
      context.blanket(item), ref.data, ref.n,
      mean ? tessel::ComponentConjugate::kMean
           : tessel::ComponentConjugate::kPrecision,
      a, b, parts));
}
