// build_bernoulli.cpp: two-point draws of a free Bernoulli node.
#include "bridge/update_table.h"
#include "engine/updates/bernoulli_gibbs.h"

// Refuses a node that is not free or has no real storage, then gives the sampler its blanket, data
// pointer and element count.
std::unique_ptr<tessel::Update> buildBernoulli(const UpdateItem& item,
                                               const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  return std::unique_ptr<tessel::Update>(
      new tessel::BernoulliGibbs(context.blanket(item), ref.data, ref.n));
}
