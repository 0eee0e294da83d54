// joint_entry.cpp: runJoint and logpNode, the entry points of the R interface:
// the flow of runModel and logp with nodes built as the options ask.
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/build_options.h"
#include "bridge/dispatch.h"
#include "bridge/guarded.h"
#include "bridge/run_flow.h"
#include "bridge/tuning.h"
#include "engine/logit_link.h"

namespace {

// A missing attribute, a non-character one or an NA first element all answer false, so any R value
// may be passed.
bool hasKind(SEXP x, const char* kind) {
  SEXP distributed = Rf_getAttrib(x, Rf_install("distributed"));
  return TYPEOF(distributed) == STRSXP && XLENGTH(distributed) >= 1 &&
         STRING_ELT(distributed, 0) != NA_STRING &&
         std::strcmp(CHAR(STRING_ELT(distributed, 0)), kind) == 0;
}

// A plain name, possibly in parentheses: evaluating it again repeats the
// factory's lookup and nothing else.
bool isPlainName(SEXP expr) {
  // Peels one pair of parentheses per turn: ((p)) becomes p and passes, while p + 1 remains a call
  // and is refused.
  while (TYPEOF(expr) == LANGSXP && CAR(expr) == Rf_install("(") &&
         CDR(expr) != R_NilValue)
    expr = CADR(expr);
  return TYPEOF(expr) == SYMSXP;
}

// The names runModelImpl gives the call's arguments.
std::vector<std::string> argumentNames(SEXP call) {
  // An argument that is not a symbol still adds an empty string, which keeps names aligned with
  // argument positions.
  std::vector<std::string> names;
  for (SEXP a = CDR(call); a != R_NilValue; a = CDR(a))
    names.push_back(TYPEOF(CAR(a)) == SYMSXP ? CHAR(PRINTNAME(CAR(a))) : "");
  return names;
}

// Shared by runJoint and logpNode, so both build nodes from the same options and name a bad start
// alike.
FlowOptions interfaceFlow(SEXP options) {
  FlowOptions flow;
  flow.build = readBuildOptions(options);
  flow.name_bad_start = true;
  return flow;
}

}  // namespace

// Finds the parent by evaluating the node's "p" attribute in its "env", builds it and links it to
// its children. Each unmet condition returns quietly and leaves node_list as it was.
void buildLogisticParent(CallState& state, SEXP node,
                         const BuildOptions& opts) {
  if (!hasKind(node, "bernoulli") && !hasKind(node, "binomial")) return;
  SEXP p = Rf_getAttrib(node, Rf_install("p"));
  SEXP env = Rf_getAttrib(node, Rf_install("env"));
  if (!isPlainName(p) || TYPEOF(env) != ENVSXP) return;
  SEXP parent = forceEval(p, env, 10);
  // The parent's address must already be a key in views; otherwise nothing is built for it.
  if (!hasKind(parent, "logistic.deterministic") ||
      state.views.find(rawAddress(parent)) == state.views.end())
    return;
  // Appended first, because linking works on node_list and CallState deletes the nodes found
  // there.
  state.node_list.push_back(createMCMC(parent, state.views, opts));
  tessel::link_logit_children(state.node_list);
}

// Goes through all nodes before throwing, so one message lists every bad one. Nodes that are not
// stochastic or have no likelihood functor are passed over.
void refuseBadStart(const std::vector<tessel::MCMCObject*>& nodes,
                    const std::vector<std::string>& names) {
  std::string listed;
  bool any_nan = false;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const tessel::Stochastic* s =
        dynamic_cast<const tessel::Stochastic*>(nodes[i]);
    if (s == nullptr || s->likelihood_functor == nullptr) continue;
    const double lp = s->likelihood_functor->calc();
    const bool nan = std::isnan(lp);
    // Only NaN and -Inf are refused; +Inf passes.
    if (!nan && lp != -std::numeric_limits<double>::infinity()) continue;
    // One NaN decides the headline: with one node at -Inf and another at NaN, the message opens
    // with NaN and then gives each node's own cause.
    any_nan = any_nan || nan;
    // names may be shorter than nodes or hold empty strings; the second node is then called
    // argument 2.
    const std::string name = i < names.size() && !names[i].empty()
                                 ? "'" + names[i] + "'"
                                 : "argument " + std::to_string(i + 1);
    listed += std::string(listed.empty() ? "the starting log-density of "
                                         : "; that of ") +
              name +
              (nan ? " is NaN (a value or parameter is NaN, or the density is "
                     "undefined there)"
                   : " is -Inf (a value outside its support, or a parameter "
                     "outside its domain)");
  }
  if (listed.empty()) return;
  throw std::logic_error(std::string("ERROR: cannot start from a logp of ") +
                         (any_nan ? "NaN" : "-Inf") + ": " + listed + ".");
}

extern "C" SEXP runJoint(SEXP call, SEXP iterations, SEXP burn, SEXP adapt,
                         SEXP thin, SEXP options) {
  return guarded([&](CallState& state) {
    // Options are read inside the guard, so a C++ exception over a bad one is reported and gives
    // NULL instead of crossing into R.
    FlowOptions flow = interfaceFlow(options);
    flow.tuning = tuningOption(options);
    SEXP trace = runModelImpl(state, call, iterations, burn, adapt, thin, flow);
    // The nodes outlive the sampler until the call ends.
    Rf_setAttrib(trace, Rf_install("tuning"),
                 jointTuning(state, state.node_list, argumentNames(call)));
    return trace;
  });
}

extern "C" SEXP logpNode(SEXP node, SEXP env, SEXP options) {
  return guarded([&](CallState& state) {
    return logpImpl(state, node, env, interfaceFlow(options));
  });
}
