// param_factory.h: the shared factories of stochastic kinds with one or
// three hyper-parameters.
#ifndef TESSEL_BRIDGE_PARAM_FACTORY_H
#define TESSEL_BRIDGE_PARAM_FACTORY_H

#include <vector>

#include "bridge/stochastic_factory.h"
#include "distributions/binder_more.h"

namespace factory {

/// Names and messages of a stochastic kind: its parameter attributes, in
/// order, and the messages of its factory.
struct ParamNames {
  // viewParams returns the views in this order and the factories pick them by position, so the
  // list needs at least as many names as its factory has parameters.
  std::vector<const char*> params;
  const char* missing;     // node or attribute absent
  const char* value_type;  // own value of an integer kind
  const char* param_type;  // hyper-parameter of an integer kind
};

/// Reads "env", the parameters and "observed", forces and views each
/// parameter in order. @return the views; sets observed.
inline std::vector<ArmaContext*> viewParams(SEXP node, ViewMap& views,
                                            const ParamNames& names,
                                            bool& observed) {
  // With two parameters the layout is env, first, second, observed: attrs[0] is the environment,
  // attrs[1] and attrs[2] the expressions, attrs[3] the flag.
  std::vector<const char*> wanted = {"env"};
  wanted.insert(wanted.end(), names.params.begin(), names.params.end());
  wanted.push_back("observed");
  std::vector<SEXP> attrs(wanted.size());
  if (node == R_NilValue) throw std::logic_error(names.missing);
  // Fetches every attribute before an expression is forced, so an absent one fails without
  // evaluating anything.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    attrs[i] = Rf_getAttrib(node, Rf_install(wanted[i]));
    if (attrs[i] == R_NilValue) throw std::logic_error(names.missing);
  }
  std::vector<ArmaContext*> out;
  // Skips env at the front and observed at the back: with four attributes i takes 1 and 2. Each
  // value is viewed before the next expression is forced, so a failure in the first parameter
  // leaves the second unevaluated.
  for (std::size_t i = 1; i + 1 < attrs.size(); ++i)
    out.push_back(mapOrFetch(force(attrs[i], attrs[0]), views));
  observed = observedFlag(attrs.back());
  return out;
}

template <template <class> class Free, template <class> class Obs,
          template <class, class, class> class F>
tessel::MCMCObject* createOneParam(SEXP node, ViewMap& views,
                                   const ParamNames& names,
                                   const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> p = viewParams(node, views, names, observed);
  // at() throws when node has no view yet, so the caller must map the node itself first, as
  // modelEdgesImpl does before createMCMC.
  ArmaContext* own = views.at(rawAddress(node));
  return visitReal(own, names.value_type,
                   [&](auto& value) -> tessel::MCMCObject* {
                     using T = typename std::decay<decltype(value)>::type;
                     // The integer check sits inside the visitor, so param_type is thrown only
                     // when the visitor is called, after the own value's type has passed.
                     auto visit = realVisitor(p[0], names.param_type);
                     // Obs and Free are template arguments, so the run-time flag has to choose
                     // between two instantiations.
                     if (observed)
                       return bindOne<Obs, F, T>(value, opts.exact_log, visit);
                     return bindOne<Free, F, T>(value, opts.exact_log, visit);
                   });
}

// Unlike createTwoParam, this has no hook to check the two views together, and it looks up the
// node's own view after forcing the parameters.
template <template <class> class Free, template <class> class Obs,
          template <class, class, class, class> class F>
tessel::MCMCObject* createTwoParams(SEXP node, ViewMap& views,
                                    const ParamNames& names,
                                    const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> p = viewParams(node, views, names, observed);
  ArmaContext* own = views.at(rawAddress(node));
  return visitReal(own, names.value_type,
                   [&](auto& value) -> tessel::MCMCObject* {
                     using T = typename std::decay<decltype(value)>::type;
                     // Each visitor resolves its own view, so one parameter can arrive as a
                     // double& and the other as a vec&.
                     auto a = realVisitor(p[0], names.param_type);
                     auto b = realVisitor(p[1], names.param_type);
                     if (observed)
                       return bindTwo<Obs, F, T>(value, opts.exact_log, a, b);
                     return bindTwo<Free, F, T>(value, opts.exact_log, a, b);
                   });
}

template <template <class> class Free, template <class> class Obs,
          template <class, class, class, class, class> class F>
tessel::MCMCObject* createThreeParams(SEXP node, ViewMap& views,
                                      const ParamNames& names,
                                      const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> p = viewParams(node, views, names, observed);
  ArmaContext* own = views.at(rawAddress(node));
  return visitReal(
      own, names.value_type, [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        // The positions follow names.params, so reordering that list swaps the hyper-parameters
        // passed to the binder.
        auto a = realVisitor(p[0], names.param_type);
        auto b = realVisitor(p[1], names.param_type);
        auto c = realVisitor(p[2], names.param_type);
        if (observed)
          return bindThree<Obs, F, T>(value, opts.exact_log, a, b, c);
        return bindThree<Free, F, T>(value, opts.exact_log, a, b, c);
      });
}

}  // namespace factory

#endif
