// build_block_independence.cpp: a block walk, then independence proposals.
#include "bridge/update_table.h"
#include "engine/updates/block_independence.h"

// Passes the free node's storage and blanket on with the item's transform, whose logit bounds
// freeNode has already checked to be increasing.
std::unique_ptr<tessel::Update> buildBlockIndependence(
    const UpdateItem& item, const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  return std::unique_ptr<tessel::Update>(new tessel::BlockIndependence(
      context.blanket(item), ref.data, ref.n, item.transform));
}
