// binder.h: binding a likelihood functor, typed by its operands, to a new node.
#ifndef TESSEL_DISTRIBUTIONS_BINDER_H
#define TESSEL_DISTRIBUTIONS_BINDER_H

#include <memory>
#include <stdexcept>
#include <type_traits>

#include "distributions/stochastic.h"
#include "engine/log_policy.h"

namespace factory {

// A visitor calls its argument with one typed operand (double&, vec& or
// mat&), or throws when the operand has no real type. The bridge makes one
// per value view; tests make their own.

/// Binds F<T, A, B, Log>, A and B the types the visitors hand over, to a
/// new Node<T> over value: the 27 type combinations come from the template.
template <template <class> class Node,
          template <class, class, class, class> class F, typename Log,
          typename T, typename VisitA, typename VisitB>
Node<T>* bindTwo(T& value, VisitA&& visit_first, VisitB&& visit_second) {
  std::unique_ptr<Node<T> > node(new Node<T>(value));
  visit_first([&](auto& a) {
    visit_second([&](auto& b) {
      using A = typename std::decay<decltype(a)>::type;
      using B = typename std::decay<decltype(b)>::type;
      std::unique_ptr<tessel::Likelihiood> functor(
          new F<T, A, B, Log>(node->value, a, b));
      tessel::dimension_check(node->value, a, b);
      node->likelihood_functor = functor.release();
    });
  });
  return node.release();
}

/// The same with the logarithm chosen at run time.
template <template <class> class Node,
          template <class, class, class, class> class F, typename T,
          typename VisitA, typename VisitB>
Node<T>* bindTwo(T& value, bool exact_log, VisitA&& visit_first,
                 VisitB&& visit_second) {
  if (exact_log)
    return bindTwo<Node, F, tessel::ExactLog>(value, visit_first, visit_second);
  return bindTwo<Node, F, tessel::FastLog>(value, visit_first, visit_second);
}

/// Binds a one-parameter functor F<T, P, Log> (Bernoulli) with its own size
/// check.
template <template <class> class Node, template <class, class, class> class F,
          typename Log, typename T, typename VisitP>
Node<T>* bindOne(T& value, VisitP&& visit_param) {
  std::unique_ptr<Node<T> > node(new Node<T>(value));
  visit_param([&](auto& p) {
    using P = typename std::decay<decltype(p)>::type;
    std::unique_ptr<tessel::Likelihiood> functor(new F<T, P, Log>(node->value, p));
    if (tessel::dim_size(p) > tessel::dim_size(node->value))
      throw std::logic_error(
          "ERROR: dimensions of hyperparmeters are larger than the stochastic "
          "variable itself (is this really what you wanted to do?)");
    node->likelihood_functor = functor.release();
  });
  return node.release();
}

template <template <class> class Node, template <class, class, class> class F,
          typename T, typename VisitP>
Node<T>* bindOne(T& value, bool exact_log, VisitP&& visit_param) {
  if (exact_log) return bindOne<Node, F, tessel::ExactLog>(value, visit_param);
  return bindOne<Node, F, tessel::FastLog>(value, visit_param);
}

}  // namespace factory

#endif
