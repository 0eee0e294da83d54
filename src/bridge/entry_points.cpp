// entry_points.cpp: runModel and logp, the two functions R calls.
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/dispatch.h"
#include "bridge/eval.h"
#include "bridge/function_checks.h"
#include "bridge/guarded.h"
#include "bridge/recording.h"
#include "bridge/run_flow.h"
#include "bridge/run_monitor.h"
#include "bridge/traces.h"
#include "bridge/r_native_rng.h"
#include "bridge/tuning.h"
#include "engine/logit_link.h"

namespace {
bool isCell(SEXP x) { return TYPEOF(x) == LANGSXP || TYPEOF(x) == LISTSXP; }

[[noreturn]] void notACall(SEXP x) {
  throw std::logic_error(
      std::string("ERROR: the model must be a call whose arguments are the "
                  "nodes; got ") +
      Rf_type2char(TYPEOF(x)) + ".");
}
}  // namespace

// Walks cells only: anything else has no CDR to follow.
void initArgList(SEXP list, std::vector<SEXP>& out, unsigned long long skip) {
  if (list != R_NilValue && !isCell(list)) notACall(list);
  for (unsigned long long i = 0; i < skip && isCell(list); ++i)
    list = CDR(list);
  for (; isCell(list); list = CDR(list)) out.push_back(CAR(list));
}

namespace {

int countArg(SEXP x, const char* name) {
  // R's coercion of a double may warn, and a warning may be an error
  // (options(warn = 2)): it runs where an R error cannot skip C++ frames.
  if ((TYPEOF(x) == REALSXP || TYPEOF(x) == LGLSXP) && Rf_length(x) == 1)
    x = callR([&] { return Rf_coerceVector(x, INTSXP); });
  const int n = Rcpp::as<int>(x);
  if (n == NA_INTEGER)
    throw std::logic_error(std::string("ERROR: ") + name + " must not be NA.");
  return n;
}

}  // namespace

void buildModelCall(CallState& state, SEXP call, const BuildOptions& build,
                    std::vector<SEXP>& args, std::vector<std::string>& names) {
  // Anything else is no list of arguments: a string or vector would be
  // walked as one, a closure never ends.
  if (TYPEOF(call) != LANGSXP) notACall(call);
  SEXP env = Rf_getAttrib(call, Rf_install("env"));
  if (env == R_NilValue || TYPEOF(env) != ENVSXP)
    throw std::logic_error("ERROR: bad environment passed to deterministic.");

  initArgList(call, args, 1);
  state.node_list.reserve(args.size());
  for (SEXP& arg : args) {
    // Every argument gets a name so that names line up with traces.
    names.push_back(TYPEOF(arg) == SYMSXP ? CHAR(PRINTNAME(arg)) : "");
    arg = forceEval(arg, env, 10);
    mapOrFetch(arg, state.views);
    tessel::MCMCObject* node =
        createMCMC(arg, state.views, forNode(build, names.back()));
    state.node_list.push_back(node);
    state.nodes[rawAddress(arg)] = node;
  }
  if (build.logit_link) tessel::link_logit_children(state.node_list);
}

SEXP runModelImpl(CallState& state, SEXP call, SEXP r_iterations, SEXP r_burn,
                  SEXP r_adapt, SEXP r_thin, const FlowOptions& flow) {
  std::vector<SEXP> args;
  std::vector<std::string> names;
  buildModelCall(state, call, flow.build, args, names);

  const int iterations = countArg(r_iterations, "iterations");
  const int burn = countArg(r_burn, "burn");
  const int adapt = countArg(r_adapt, "adapt");
  const int thin = countArg(r_thin, "thin");
  if (iterations < 0)
    throw std::logic_error("ERROR: iterations must not be negative.");
  if (burn < 0) throw std::logic_error("ERROR: burn must not be negative.");
  if (thin < 1) throw std::logic_error("ERROR: thin must be at least 1.");
  if (adapt >= 1 && adapt <= 99)
    throw std::logic_error(
        "ERROR: adapt must be 0 (or negative) for no adaptation, or at least "
        "100.");

  SEXP ratio = state.protect(callR([] { return Rf_allocVector(REALSXP, 1); }));
  // Otherwise the sampler refuses the counts before any move.
  if (iterations % thin == 0)
    prepareTraces(state, call, args, names, iterations / thin);

  SEXP progress = Rf_getAttrib(call, Rf_install("progress"));
  RunMonitor monitor(progress != R_NilValue &&
                     asLogicalProtected(progress) == TRUE);
  if (flow.name_bad_start) refuseBadStart(state.node_list, names);
  if (flow.tuning != nullptr)
    installJointTuning(state.node_list, names, flow.tuning);
  state.sampler.reset(new tessel::RMCModel(state.node_list));
  state.sampler->monitor = &monitor;
  const bool interrupted = sampleOrStop(
      call, [&] { state.sampler->sample(iterations, burn, adapt, thin); });
  REAL(ratio)[0] = state.sampler->acceptance_ratio();
  state.sampler.reset();

  SEXP trace = state.protect(createTrace(args, state.views, state.nodes));
  callR([&] {
    Rf_setAttrib(trace, R_NamesSymbol, makeNames(names));
    Rf_setAttrib(trace, Rf_install("acceptance.ratio"), ratio);
    return R_NilValue;
  });
  if (interrupted)
    callR([&] {
      markInterrupted(trace);
      return R_NilValue;
    });
  return trace;
}

SEXP logpImpl(CallState& state, SEXP node, SEXP env, const FlowOptions& flow) {
  const bool bad_env = env == R_NilValue || TYPEOF(env) != ENVSXP;
  if (bad_env) {
    const char* message =
        "ERROR: bad environment passed to logp (contact the package "
        "maintainer).";
    // Never evaluate in something that is not an environment.
    if (TYPEOF(node) == SYMSXP || TYPEOF(node) == LANGSXP)
      throw std::logic_error(message);
    REprintf("%s", message);
  }
  SEXP x = forceEval(node, env, 10);
  mapOrFetch(x, state.views);
  tessel::MCMCObject* n = createMCMC(x, state.views, flow.build);
  state.node_list.push_back(n);
  if (flow.build.logit_link) buildLogisticParent(state, x, flow.build);
  double v = R_NaN;
  tessel::Stochastic* s = dynamic_cast<tessel::Stochastic*>(n);
  if (s != nullptr) {
    if (s->likelihood_functor != nullptr) v = s->likelihood_functor->calc();
  } else {
    REprintf("ERROR: could not convert node to stochastic.\n");
  }
  SEXP result = state.protect(callR([] { return Rf_allocVector(REALSXP, 1); }));
  REAL(result)[0] = v;
  return result;
}

extern "C" SEXP runModel(SEXP call, SEXP iterations, SEXP burn, SEXP adapt,
                         SEXP thin) {
  return guarded([&](CallState& state) {
    return runModelImpl(state, call, iterations, burn, adapt, thin);
  });
}

extern "C" SEXP logp(SEXP node, SEXP env) {
  return guarded([&](CallState& state) { return logpImpl(state, node, env); });
}

// Asks the innermost running sampler to stop at its next step and return
// what it kept, as an interrupt does; FALSE when no run is live. The R
// interface calls it from its interrupt handler.
extern "C" SEXP stopRun() {
  return Rf_ScalarLogical(RunMonitor::requestStop());
}

// Diagnostic entry (not exported to users): dispatches a node object that
// was never mapped, which the two entry points never do. It shows that
// createMCMC refuses it instead of building over a missing view.
extern "C" SEXP dispatchUnmapped(SEXP node) {
  return guarded([&](CallState& state) -> SEXP {
    state.node_list.push_back(createMCMC(node, state.views));
    return R_NilValue;
  });
}
