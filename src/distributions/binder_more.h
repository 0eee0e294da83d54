// binder_more.h: binding one- and three-parameter functors, typed by their
// operands, to a new node.
#ifndef TESSEL_DISTRIBUTIONS_BINDER_MORE_H
#define TESSEL_DISTRIBUTIONS_BINDER_MORE_H

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "distributions/binder.h"

namespace factory {

/// Fails when a hyper-parameter has more elements than the value.
template <typename T, typename P>
void check_param_size(const T& value, const P& param) {
  // Only a larger count is refused: against a value of 5 elements, parameters of 1, 3 or 5 pass
  // this test and one of 6 throws.
  if (tessel::dim_size(param) > tessel::dim_size(value))
    throw std::logic_error(
        "ERROR: dimensions of hyperparmeters are larger than the stochastic "
        "variable itself (is this really what you wanted to do?)");
}

/// Binds F<T, A, B, C, Log> over three visited operands to a new Node<T>.
template <template <class> class Node,
          template <class, class, class, class, class> class F, typename Log,
          typename T, typename VisitA, typename VisitB, typename VisitC>
Node<T>* bindThree(T& value, VisitA&& visit_a, VisitB&& visit_b,
                   VisitC&& visit_c) {
  // Owned here until the return, so a throw from a visitor or a size check frees the half-built
  // node.
  std::unique_ptr<Node<T> > node(new Node<T>(value));
  // Each nested visit fixes one operand's type, so the innermost body is compiled for every
  // combination: with double, vec and mat, 27 for a given T and Log.
  visit_a([&](auto& a) {
    visit_b([&](auto& b) {
      visit_c([&](auto& c) {
        using A = typename std::decay<decltype(a)>::type;
        using B = typename std::decay<decltype(b)>::type;
        using C = typename std::decay<decltype(c)>::type;
        // The functor has its own owner until the three checks pass; release then hands it to the
        // node, with no throwing step between.
        std::unique_ptr<tessel::Likelihiood> functor(
            new F<T, A, B, C, Log>(node->value, a, b, c));
        check_param_size(node->value, a);
        check_param_size(node->value, b);
        check_param_size(node->value, c);
        node->likelihood_functor = functor.release();
      });
    });
  });
  // The functor is set only if every visitor called its argument, so a visitor must call it or
  // throw, never return silently.
  return node.release();
}

template <template <class> class Node,
          template <class, class, class, class, class> class F, typename T,
          typename VisitA, typename VisitB, typename VisitC>
Node<T>* bindThree(T& value, bool exact_log, VisitA&& visit_a, VisitB&& visit_b,
                   VisitC&& visit_c) {
  // The run-time flag becomes a type here, once per node, so scoring does not test it for each
  // element. The call without the flag matches only the overload above.
  if (exact_log)
    return bindThree<Node, F, tessel::ExactLog>(value, visit_a, visit_b,
                                                visit_c);
  return bindThree<Node, F, tessel::FastLog>(value, visit_a, visit_b, visit_c);
}

}  // namespace factory

#endif
