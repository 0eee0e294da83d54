// build_conjugate_gamma.cpp: exact gamma draws of a precision or rate.
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/family_terms.h"
#include "engine/updates/conjugate_gamma_update.h"

namespace {

/// Normal children reading the node as their precision.
struct ConjugateGammaItem {
  std::vector<long> children;
};

}  // namespace

std::unique_ptr<tessel::Update> buildConjugateGamma(
    const UpdateItem& item, const UpdateContext& context) {
  // Children of several families carry their kinds.
  if (hasFamilyTerms(item)) return buildFamilyUpdate(item, context, "gamma");
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  const ConjugateGammaItem g{item.fields.indices("children")};
  std::vector<tessel::PrecisionChild> children;
  for (long c : g.children)
    children.push_back(tessel::PrecisionChild{
        context.valueOf(c, item.name), context.attribute(c, "mu", item.name)});
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateGammaUpdate(
      b, ref.data, ref.n, context.attribute(item.node, "alpha", item.name),
      context.attribute(item.node, "beta", item.name), children));
}
