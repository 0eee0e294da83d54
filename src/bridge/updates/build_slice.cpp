// build_slice.cpp: slice steps on the node's free scale, element by element.
#include "bridge/update_table.h"
#include "engine/updates/slice.h"

std::unique_ptr<tessel::Update> buildSlice(const UpdateItem& item,
                                           const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  return std::unique_ptr<tessel::Update>(new tessel::SliceUpdate(
      context.blanket(item), ref.data, ref.n, item.transform));
}
