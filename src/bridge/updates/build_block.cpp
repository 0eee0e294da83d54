// build_block.cpp: an adaptive random walk on the whole node.
#include "bridge/update_table.h"
#include "engine/updates/block_walk.h"

std::unique_ptr<tessel::Update> buildBlock(const UpdateItem& item,
                                           const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  return std::unique_ptr<tessel::Update>(new tessel::BlockWalk(
      context.blanket(item), ref.data, ref.n, item.transform));
}
