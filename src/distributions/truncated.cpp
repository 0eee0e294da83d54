// truncated.cpp: factories of truncated normal and Student t nodes.
#include "distributions/truncated.h"

#include <memory>
#include <string>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

/// The view of a bound: a real scalar, or as many values as the node has.
void viewBound(ArmaContext* view, arma::uword n, const char* which,
               const std::string& kind, const double*& out, bool& array) {
  // Built before the switch because both failing paths throw it: a view that is neither a double,
  // a vector nor a matrix, and an array of the wrong length.
  const std::string message = "ERROR: the " + std::string(which) +
                              " bound of a truncated " + kind +
                              " must be a number or one per element.";
  switch (view->type) {
    // out borrows the view's own storage and nothing is copied, so the view must outlive every
    // Bounds that holds the pointer.
    case doubleT:
      out = &view->getDouble();
      array = false;
      return;
    case vecT:
    case matT: {
      arma::Mat<double>& m =
          view->type == vecT ? view->getVec() : view->getMat();
      // A single element counts as a scalar, and this test comes before the length check. For a
      // node of 5 elements, a bound of length 1 is read at index 0 for all of them, length 5 is
      // read element by element, and length 3 throws.
      if (m.n_elem == 1) {
        out = m.memptr();
        array = false;
        return;
      }
      if (m.n_elem != n) throw std::logic_error(message);
      out = m.memptr();
      array = true;
      return;
    }
    default:
      throw std::logic_error(message);
  }
}

template <typename Visit, typename Fn>
void visitAll(const std::vector<Visit>& visits, std::size_t k, Fn&& fn) {
  visits[k](fn);
}

/// Builds the node of a truncated kind with the functor F over the
/// parameters' types.
template <template <class, class, class, class> class F2,
          template <class, class, class, class, class> class F3>
tessel::MCMCObject* createTruncated(SEXP node, ViewMap& views,
                                    const factory::ParamNames& names,
                                    const BuildOptions& opts,
                                    const std::string& kind) {
  bool observed = false;
  std::vector<ArmaContext*> p =
      factory::viewParams(node, views, names, observed);
  ArmaContext* own = views.at(rawAddress(node));
  // The bounds are the last two names, so they sit at p[k] and p[k + 1]. Student t has five names,
  // giving k = 3 and its bounds at p[3] and p[4]; normal has four, giving k = 2.
  const std::size_t k = p.size() - 2;  // distribution parameters
  return factory::visitReal(
      own, names.value_type, [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        const arma::uword n = tessel::kernel::shape_of(value).n();
        tessel::Bounds bounds{};
        viewBound(p[k], n, "lower", kind, bounds.lower, bounds.lower_array);
        viewBound(p[k + 1], n, "upper", kind, bounds.upper, bounds.upper_array);
        // made owns the node until the end, so a size or type error thrown while binding frees it.
        // slot points to the same node as a Stochastic, the type through which the functor is
        // attached.
        std::unique_ptr<tessel::MCMCObject> made;
        tessel::Stochastic* slot = nullptr;
        // An observed node gets no bounds of its own; they reach it only through the functor. A
        // free node also needs them in its jump, to step inside the interval.
        if (observed) {
          auto* obs = new tessel::Observed<T>(value);
          made.reset(obs);
          slot = obs;
        } else {
          auto* free = new tessel::TruncatedStochastic<T>(value, bounds);
          made.reset(free);
          slot = free;
        }
        // The tag's type carries the choice of logarithm, so the run-time option becomes a
        // template argument and the nested visits are written once for both.
        auto bind = [&](auto log_tag) {
          using Log = decltype(log_tag);
          auto va = factory::realVisitor(p[0], names.param_type);
          auto vb = factory::realVisitor(p[1], names.param_type);
          va([&](auto& a) {
            vb([&](auto& b) {
              using A = typename std::decay<decltype(a)>::type;
              using B = typename std::decay<decltype(b)>::type;
              factory::check_param_size(value, a);
              factory::check_param_size(value, b);
              // k is a run-time value, so both branches compile for every kind. The return
              // matters: with two parameters p[2] is the lower bound, not a third parameter.
              if (k == 2) {
                // The functor keeps references to value, a and b and its own copy of bounds, whose
                // pointers still lead into the views. All of them must stay alive as long as the
                // node.
                slot->likelihood_functor =
                    new F2<T, A, B, Log>(value, a, b, bounds);
                return;
              }
              auto vc = factory::realVisitor(p[2], names.param_type);
              vc([&](auto& c) {
                using C = typename std::decay<decltype(c)>::type;
                factory::check_param_size(value, c);
                slot->likelihood_functor =
                    new F3<T, A, B, C, Log>(value, a, b, c, bounds);
              });
            });
          });
        };
        if (opts.exact_log) {
          bind(tessel::ExactLog());
        } else {
          bind(tessel::FastLog());
        }
        // Ownership passes to the caller only once the functor is in place.
        return made.release();
      });
}

// A two-parameter stand-in for the kinds with three, and the reverse;
// never built.
template <typename T, typename A, typename B, typename C, typename Log>
using NoThree = tessel::TruncatedStudentTLikelihood<T, A, B, C, Log>;

}  // namespace

tessel::MCMCObject* createTruncatedNormal(SEXP node, ViewMap& views,
                                          const BuildOptions& opts) {
  // The order is a contract with createTruncated: distribution parameters first, in the order of
  // the functor's constructor, then lower and upper.
  static const factory::ParamNames names = {
      {"mu", "tau", "lower", "upper"},
      "ERROR: createTruncatedNormal, missing or null argument.",
      "ERROR: normal must be a continuous variable type (double, vec, or mat).",
      "ERROR: invalid type used in normal distribution."};
  return createTruncated<tessel::TruncatedNormalLikelihood, NoThree>(
      node, views, names, opts, "normal");
}

tessel::MCMCObject* createTruncatedStudentT(SEXP node, ViewMap& views,
                                            const BuildOptions& opts) {
  static const factory::ParamNames names = {
      {"mu", "tau", "df", "lower", "upper"},
      "ERROR: createTruncatedStudentT, missing or null argument.",
      "ERROR: Student t must be a continuous variable type (double, vec, or "
      "mat).",
      "ERROR: invalid type used in Student t distribution."};
  // The normal functor only fills the two-parameter slot of the template; with k = 3 that branch
  // is not taken.
  return createTruncated<tessel::TruncatedNormalLikelihood,
                         tessel::TruncatedStudentTLikelihood>(
      node, views, names, opts, "Student t");
}
