// count_nodes.h: free nodes whose values are counts, and nodes on (0, inf).
#ifndef TESSEL_DISTRIBUTIONS_COUNT_NODES_H
#define TESSEL_DISTRIBUTIONS_COUNT_NODES_H

#include "engine/lattice_proposal.h"
#include "engine/node.h"

namespace tessel {

/// A free node of counts: every element steps on the lattice 0, 1, 2, ...
/// with the truncation's Hastings term.
template <typename T>
class CountStochastic : public DynamicStochastic<T> {
 public:
  explicit CountStochastic(T& value) : DynamicStochastic<T>(value) {}

  void jump(RngBase& rng) override {
    const double s = this->scale;
    double h = 0.0;
    for_each_element(this->value, [&](double& x) {
      const double old = x;
      count_jump_impl(rng, x, s);
      h += count_hastings(old, x, s);
    });
    this->hastings_term = h;
  }
};

/// A free node on [0, inf): the non-negative step with its Hastings term.
template <typename T>
class PositiveStochastic : public DynamicStochastic<T> {
 public:
  explicit PositiveStochastic(T& value) : DynamicStochastic<T>(value) {}

  void jump(RngBase& rng) override {
    const double s = this->scale;
    double h = 0.0;
    for_each_element(this->value, [&](double& x) {
      const double old = x;
      positive_jump_impl(rng, x, s);
      h += positive_hastings(old, x, s);
    });
    this->hastings_term = h;
  }
};

}  // namespace tessel

#endif
