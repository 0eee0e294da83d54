// build_lattice.cpp: slice steps on the whole numbers.
#include "bridge/update_table.h"
#include "engine/updates/lattice_slice.h"

// Hands the free node's own storage, as a pointer and an element count, to a slice update together
// with the node's blanket.
std::unique_ptr<tessel::Update> buildLattice(const UpdateItem& item,
                                             const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  return std::unique_ptr<tessel::Update>(
      new tessel::LatticeSlice(context.blanket(item), ref.data, ref.n));
}
