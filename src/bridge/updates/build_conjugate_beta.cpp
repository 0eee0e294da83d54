// build_conjugate_beta.cpp: exact beta draws of a probability.
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/family_terms.h"
#include "engine/updates/conjugate_beta_update.h"

namespace {

/// Binomial and Bernoulli children reading the node as their p.
struct ConjugateBetaItem {
  // Positions of children whose trial count is read from their own n attribute.
  std::vector<long> binomial;
  // Positions of children that count as a single trial per value.
  std::vector<long> bernoulli;
};

}  // namespace

std::unique_ptr<tessel::Update> buildConjugateBeta(
    const UpdateItem& item, const UpdateContext& context) {
  // Children of several families carry their kinds.
  if (hasFamilyTerms(item)) return buildFamilyUpdate(item, context, "beta");
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  // Both fields must be present, though either may be empty; an absent one throws in indices().
  const ConjugateBetaItem p{item.fields.indices("binomial"),
                            item.fields.indices("bernoulli")};
  std::vector<tessel::CountChild> children;
  for (long c : p.binomial)
    children.push_back(tessel::CountChild{
        context.valueOf(c, item.name), context.attribute(c, "n", item.name)});
  // A Bernoulli value is a binomial count with one trial, so both families share CountChild: a
  // binomial child with 7 successes of 10 pairs 7 with 10, and a Bernoulli success pairs 1 with 1.
  for (long c : p.bernoulli)
    children.push_back(
        tessel::CountChild{context.valueOf(c, item.name),
                           tessel::LiveOperand::of(UpdateContext::one)});
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateBetaUpdate(
      b, ref.data, ref.n, context.attribute(item.node, "alpha", item.name),
      context.attribute(item.node, "beta", item.name), children));
}
