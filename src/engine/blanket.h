// blanket.h: what one node's update touches: the node, the deterministic
// nodes computed from it and the log-densities that read it.
#ifndef TESSEL_ENGINE_BLANKET_H
#define TESSEL_ENGINE_BLANKET_H

#include <utility>
#include <vector>

#include "engine/likelihood.h"
#include "engine/node.h"
#include "engine/rng.h"

namespace tessel {

/// A free node with its deterministic descendants, in dependency order, and
/// the log-densities of its Markov blanket (its own and its children's).
/// Nothing is owned.
class Blanket {
 public:
  Blanket(MCMCObject* node, std::vector<MCMCObject*> descendants,
          std::vector<const Likelihiood*> terms)
      : node_(node),
        descendants_(std::move(descendants)),
        terms_(std::move(terms)) {}

  /// Other free nodes the update moves with its node (drawn in one block):
  /// saved and restored with it.
  void add_moved(MCMCObject* other) { moved_.push_back(other); }

  /// Saves the node and every descendant, so that revert() restores a
  /// consistent state without recomputing anything.
  void preserve() {
    node_->preserve();
    for (MCMCObject* m : moved_) m->preserve();
    for (MCMCObject* d : descendants_) d->preserve();
  }
  void revert() {
    node_->revert();
    for (MCMCObject* m : moved_) m->revert();
    for (MCMCObject* d : descendants_) d->revert();
  }
  /// Recomputes the descendants from the node's current value.
  void refresh(RngBase& rng) {
    for (MCMCObject* d : descendants_) d->jump(rng);
  }
  /// An exact update: draw() writes the node's new value, then the
  /// descendants follow; any failure leaves node and descendants as they
  /// were.
  template <typename Draw>
  void exact_step(RngBase& rng, Draw&& draw) {
    preserve();
    try {
      draw();
      refresh(rng);
    } catch (...) {
      revert();
      throw;
    }
  }

  /// The blanket's log-density under the values in memory.
  double logp() const {
    double lp = 0.0;
    for (const Likelihiood* f : terms_) lp += f->calc();
    return lp;
  }

  MCMCObject* node() const { return node_; }
  const std::vector<MCMCObject*>& descendants() const { return descendants_; }
  const std::vector<const Likelihiood*>& terms() const { return terms_; }

 private:
  MCMCObject* node_;
  std::vector<MCMCObject*> moved_;
  std::vector<MCMCObject*> descendants_;
  std::vector<const Likelihiood*> terms_;
};

}  // namespace tessel

#endif
