// node_proposal.h: a Metropolis-Hastings step with the node's own proposal,
// for kinds whose support (categories, the simplex, positive definite
// matrices) the generic updates do not move on.
#ifndef TESSEL_ENGINE_UPDATES_NODE_PROPOSAL_H
#define TESSEL_ENGINE_UPDATES_NODE_PROPOSAL_H

#include <cmath>
#include <limits>

#include "engine/blanket.h"
#include "engine/node.h"
#include "engine/updates/update.h"

namespace tessel {

/// Proposes by the node's jump(), judged on the blanket's log-density with
/// the jump's Hastings term; while adapting, the node tunes its own scale
/// every kTuneEvery steps.
class NodeProposal : public Update {
 public:
  static constexpr int kTuneEvery = 20;

  explicit NodeProposal(Blanket blanket) : blanket_(std::move(blanket)) {}

  void step(RngBase& rng, bool adapting) override {
    MCMCObject* node = blanket_.node();
    blanket_.preserve();
    bool accepted = false;
    try {
      const double f0 = blanket_.logp();
      node->jump(rng);
      blanket_.refresh(rng);
      const double f1 = blanket_.logp();
      if (!std::isnan(f1) && f1 > -std::numeric_limits<double>::infinity()) {
        const double log_ratio = f1 - f0 + node->hastings();
        accepted = !(std::log(rng.uniform()) > log_ratio);
      }
      if (!accepted) blanket_.revert();
    } catch (...) {
      blanket_.revert();
      throw;
    }
    if (accepted)
      node->accept();
    else
      node->reject();
    if (adapting) {
      if (++steps_ % kTuneEvery == 0) node->tune();
    } else {
      counter_.count(accepted);
    }
  }

  double acceptance() const override { return counter_.rate(); }

 private:
  Blanket blanket_;
  long steps_ = 0;
  AcceptCounter counter_;
};

}  // namespace tessel

#endif
