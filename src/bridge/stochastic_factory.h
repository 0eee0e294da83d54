// stochastic_factory.h: what every factory shares: attributes, forcing, typed
// views.
#ifndef TESSEL_BRIDGE_STOCHASTIC_FACTORY_H
#define TESSEL_BRIDGE_STOCHASTIC_FACTORY_H

#include <initializer_list>
#include <stdexcept>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/binding_record.h"
#include "bridge/build_options.h"
#include "bridge/eval.h"
#include "bridge/observed_flag.h"
#include "distributions/binder.h"

namespace factory {

/// The attributes of node, in order; NULL node or any absent attribute
/// fails with missing_message before anything is evaluated.
inline std::vector<SEXP> readAttributes(
    SEXP node, std::initializer_list<const char*> names,
    const char* missing_message) {
  if (node == R_NilValue) throw std::logic_error(missing_message);
  std::vector<SEXP> values;
  for (const char* name : names) {
    SEXP value = Rf_getAttrib(node, Rf_install(name));
    if (value == R_NilValue) throw std::logic_error(missing_message);
    values.push_back(value);
  }
  return values;
}

/// Forces an attribute expression in the node's environment.
inline SEXP force(SEXP expression, SEXP env) {
  SEXP value = forceEval(expression, env, 10);
  BindingRecord::noteForced(expression, value);
  return value;
}

inline bool isReal(const ArmaContext* view) {
  return view->type == doubleT || view->type == vecT || view->type == matT;
}

/// Calls fn with the typed real value of view (double&, vec& or mat&);
/// an integer kind fails with message.
template <typename Fn>
auto visitReal(ArmaContext* view, const char* message, Fn&& fn)
    -> decltype(fn(view->getDouble())) {
  switch (view->type) {
    case doubleT:
      return fn(view->getDouble());
    case vecT:
      return fn(view->getVec());
    case matT:
      return fn(view->getMat());
    default:
      throw std::logic_error(message);
  }
}

/// A binder's visitor of view: an integer kind fails with message.
inline auto realVisitor(ArmaContext* view, const char* message) {
  return [view, message](auto&& fn) { visitReal(view, message, fn); };
}

/// Names and messages of a two-parameter distribution.
struct TwoParamNames {
  const char* first;       // attribute of the first hyper-parameter
  const char* second;      // attribute of the second hyper-parameter
  const char* missing;     // node or attribute absent
  const char* value_type;  // own value of an integer kind
  const char* param_type;  // hyper-parameter of an integer kind (binder)
};

/// No extra factory check on the hyper-parameter views.
struct NoParamCheck {
  void operator()(const ArmaContext*, const ArmaContext*) const {}
};

/// The shared factory: read, force, view, check, then bind a free or an
/// observed node over the own value's type, with the logarithm opts ask for.
template <template <class> class Free, template <class> class Obs,
          template <class, class, class, class> class F,
          typename Check = NoParamCheck>
tessel::MCMCObject* createTwoParam(SEXP node, ViewMap& views,
                                   const TwoParamNames& names,
                                   const BuildOptions& opts,
                                   Check check_params = Check()) {
  std::vector<SEXP> attrs = readAttributes(
      node, {"env", names.first, names.second, "observed"}, names.missing);
  ArmaContext* own = views.at(rawAddress(node));
  SEXP first = force(attrs[1], attrs[0]);
  SEXP second = force(attrs[2], attrs[0]);
  const bool observed = observedFlag(attrs[3]);
  ArmaContext* a = mapOrFetch(first, views);
  ArmaContext* b = mapOrFetch(second, views);
  check_params(a, b);
  return visitReal(
      own, names.value_type, [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        auto visit_a = realVisitor(a, names.param_type);
        auto visit_b = realVisitor(b, names.param_type);
        if (observed)
          return bindTwo<Obs, F, T>(value, opts.exact_log, visit_a, visit_b);
        return bindTwo<Free, F, T>(value, opts.exact_log, visit_a, visit_b);
      });
}

}  // namespace factory

#endif
