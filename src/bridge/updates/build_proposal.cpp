// build_proposal.cpp: the node's own proposal, which needs no real view of
// its storage.
#include "bridge/update_table.h"
#include "engine/updates/node_proposal.h"

std::unique_ptr<tessel::Update> buildProposal(const UpdateItem& item,
                                              const UpdateContext& context) {
  context.freeNode(item, true);
  return std::unique_ptr<tessel::Update>(
      new tessel::NodeProposal(context.blanket(item)));
}
