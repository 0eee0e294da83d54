// elementwise_conjugate_update.h: an exact draw of a node whose conditional
// is a two-parameter family accumulated child by child (gamma precisions,
// beta probabilities).
#ifndef TESSEL_ENGINE_UPDATES_ELEMENTWISE_CONJUGATE_UPDATE_H
#define TESSEL_ENGINE_UPDATES_ELEMENTWISE_CONJUGATE_UPDATE_H

#include <utility>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// A child of the node: its value and the other operand its density reads
/// (a normal child's mean, a binomial child's trials).
struct ConjugateChild {
  LiveOperand value;
  LiveOperand with;
};

/// x ~ Family's prior(alpha, beta), children conjugate to it, element by
/// element or all sharing a scalar x. Family::add(conditional, y, with,
/// shared) adds one child's statistics to Family::Conditional.
template <typename Family>
class ElementwiseConjugateUpdate : public Update {
 public:
  ElementwiseConjugateUpdate(Blanket blanket, double* x, arma::uword n,
                             LiveOperand alpha, LiveOperand beta,
                             std::vector<ConjugateChild> children)
      : blanket_(std::move(blanket)),
        x_(x),
        alpha_(alpha),
        beta_(beta),
        children_(std::move(children)),
        conditional_(n) {}

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      conditional_.reset();
      alpha_.visit([&](const auto& a) {
        beta_.visit([&](const auto& b) { conditional_.add_prior(a, b); });
      });
      const bool shared = conditional_.size() == 1;
      for (const ConjugateChild& c : children_) {
        c.value.visit([&](const auto& y) {
          c.with.visit(
              [&](const auto& w) { Family::add(conditional_, y, w, shared); });
        });
      }
      conditional_.draw(rng, x_);
    });
  }

 private:
  Blanket blanket_;
  double* x_;
  LiveOperand alpha_;
  LiveOperand beta_;
  std::vector<ConjugateChild> children_;
  typename Family::Conditional conditional_;
};

}  // namespace tessel

#endif
