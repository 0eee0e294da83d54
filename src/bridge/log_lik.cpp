// log_lik.cpp: pointwiseLogLik, the pointwise log-likelihood of the observed
// nodes at every recorded draw, replayed through the library's own kernels.
#include <climits>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/build_options.h"
#include "bridge/dispatch.h"
#include "bridge/eval.h"
#include "bridge/function_checks.h"
#include "bridge/guarded.h"
#include "bridge/run_monitor.h"
#include "engine/likelihood.h"
#include "engine/logit_link.h"
#include "engine/rng.h"

void initArgList(SEXP list, std::vector<SEXP>& out, unsigned long long skip);

namespace {

// Computed nodes recompute without drawing; a draw here is a fault.
class NoDraws : public tessel::RngBase {
 public:
  double normal() override {
    throw std::logic_error("ERROR: unexpected draw in the log-likelihood.");
  }
  double uniform() override {
    throw std::logic_error("ERROR: unexpected draw in the log-likelihood.");
  }
};

void* storageOf(SEXP x, std::size_t& bytes) {
  const std::size_t n = static_cast<std::size_t>(XLENGTH(x));
  switch (TYPEOF(x)) {
    case REALSXP:
      bytes = n * sizeof(double);
      return REAL(x);
    case INTSXP:
      bytes = n * sizeof(int);
      return INTEGER(x);
    case LGLSXP:
      bytes = n * sizeof(int);
      return LOGICAL(x);
    default:
      throw std::logic_error("ERROR: a node's value is not numeric.");
  }
}

// The values of the nodes the replay writes, put back however it ends: on
// return, on a C++ failure, and on an R error or interrupt, which reach
// C++ frames as exceptions.
class SavedValues {
 public:
  void keep(SEXP x) {
    std::size_t bytes = 0;
    char* where = static_cast<char*>(storageOf(x, bytes));
    slots_.push_back(Slot{where, std::vector<char>(where, where + bytes)});
  }
  ~SavedValues() {
    for (const Slot& s : slots_)
      if (!s.bytes.empty())
        std::memcpy(s.where, s.bytes.data(), s.bytes.size());
  }

 private:
  struct Slot {
    char* where;
    std::vector<char> bytes;
  };
  std::vector<Slot> slots_;
};

// An observed node's log-density, one value per element or per row.
struct Scored {
  const tessel::ElementwiseLikelihood* elements = nullptr;
  const tessel::RowwiseLikelihood* rows = nullptr;
  arma::uword columns = 0;
  arma::uword offset = 0;  // its first column in the result
  void add(double* out) const {
    if (elements != nullptr) {
      elements->add_elements(out);
    } else {
      rows->add_rows(out);
    }
  }
};

std::string nodeLabel(const std::vector<std::string>& names, std::size_t i) {
  if (!names[i].empty()) return "'" + names[i] + "'";
  return "number " + std::to_string(i + 1);
}

Scored scoredNode(tessel::MCMCObject* node, const std::string& label) {
  tessel::Stochastic* s = dynamic_cast<tessel::Stochastic*>(node);
  if (!node->isObserved() || s == nullptr || s->likelihood_functor == nullptr)
    throw std::logic_error("ERROR: node " + label +
                           " is not observed data with a log-density.");
  Scored scored;
  scored.elements =
      dynamic_cast<const tessel::ElementwiseLikelihood*>(s->likelihood_functor);
  if (scored.elements != nullptr) {
    scored.columns = scored.elements->n_elements();
    return scored;
  }
  scored.rows =
      dynamic_cast<const tessel::RowwiseLikelihood*>(s->likelihood_functor);
  if (scored.rows == nullptr)
    throw std::logic_error("ERROR: node " + label +
                           " has no pointwise log-density.");
  scored.columns = scored.rows->n_rows();
  return scored;
}

// A free node and the trace its values come from, draws x elements.
struct Replayed {
  double* value;
  R_xlen_t n;
  const double* trace;
};

SEXP logLikImpl(CallState& state, SEXP call, SEXP traces, SEXP observed,
                SEXP r_draws, SEXP options) {
  if (TYPEOF(call) != LANGSXP)
    throw std::logic_error(
        "ERROR: the model must be a call whose arguments are the nodes.");
  SEXP env = Rf_getAttrib(call, Rf_install("env"));
  if (env == R_NilValue || TYPEOF(env) != ENVSXP)
    throw std::logic_error("ERROR: bad environment passed to deterministic.");
  if (TYPEOF(r_draws) != INTSXP || XLENGTH(r_draws) != 1 ||
      INTEGER(r_draws)[0] == NA_INTEGER || INTEGER(r_draws)[0] < 0)
    throw std::logic_error("ERROR: draws must be a count.");
  const R_xlen_t draws = INTEGER(r_draws)[0];
  if (TYPEOF(observed) != INTSXP)
    throw std::logic_error("ERROR: observed must be node positions.");
  // Scored by the standard logarithm, whatever the run used.
  BuildOptions build = readBuildOptions(options);
  build.exact_log = true;

  std::vector<SEXP> args;
  initArgList(call, args, 1);
  if (TYPEOF(traces) != VECSXP ||
      XLENGTH(traces) != static_cast<R_xlen_t>(args.size()))
    throw std::logic_error("ERROR: traces must be a list, one per node.");
  std::vector<std::string> names;
  state.node_list.reserve(args.size());
  for (SEXP& arg : args) {
    names.push_back(TYPEOF(arg) == SYMSXP ? CHAR(PRINTNAME(arg)) : "");
    arg = forceEval(arg, env, 10);
    mapOrFetch(arg, state.views);
    state.node_list.push_back(
        createMCMC(arg, state.views, forNode(build, names.back())));
  }
  if (build.logit_link) tessel::link_logit_children(state.node_list);

  std::vector<Replayed> free_nodes;
  std::vector<tessel::MCMCObject*> computed;
  SavedValues saved;
  for (std::size_t i = 0; i < args.size(); ++i) {
    tessel::MCMCObject* node = state.node_list[i];
    if (node->isObserved()) continue;
    saved.keep(args[i]);
    if (node->isDeterministc()) {
      computed.push_back(node);
      continue;
    }
    SEXP trace = VECTOR_ELT(traces, static_cast<R_xlen_t>(i));
    const R_xlen_t n = XLENGTH(args[i]);
    if (TYPEOF(args[i]) != REALSXP)
      throw std::logic_error("ERROR: node " + nodeLabel(names, i) +
                             " does not hold doubles.");
    if (TYPEOF(trace) != REALSXP)
      throw std::logic_error(
          "ERROR: the log-likelihood needs the draws of "
          "node " +
          nodeLabel(names, i) + ", which were not recorded.");
    if (XLENGTH(trace) != draws * n)
      throw std::logic_error("ERROR: the trace of node " + nodeLabel(names, i) +
                             " does not hold the draws of its elements.");
    free_nodes.push_back(Replayed{REAL(args[i]), n, REAL(trace)});
  }

  std::vector<Scored> scored;
  arma::uword columns = 0;
  arma::uword widest = 0;
  for (R_xlen_t k = 0; k < XLENGTH(observed); ++k) {
    const int at = INTEGER(observed)[k];
    if (at == NA_INTEGER || at < 1 ||
        static_cast<std::size_t>(at) > args.size())
      throw std::logic_error("ERROR: observed names no node of the model.");
    const std::size_t i = static_cast<std::size_t>(at - 1);
    Scored s = scoredNode(state.node_list[i], nodeLabel(names, i));
    s.offset = columns;
    columns += s.columns;
    if (s.columns > widest) widest = s.columns;
    scored.push_back(s);
  }
  if (columns > static_cast<arma::uword>(INT_MAX))
    throw std::logic_error(
        "ERROR: the pointwise log-likelihood has more columns than an R "
        "matrix can hold.");

  const int rows = static_cast<int>(draws);
  const int cols = static_cast<int>(columns);
  // The chain's slice of the run's draws x chains x columns array, handed
  // over as allocated: a value returned through callR stays referenced by
  // the unwind continuation, so that R would copy all of it when the
  // caller names its columns.
  // Protected only once callR has returned: its unwind token is unprotected
  // on the way out by count, which would pop a protection pushed inside it
  // and leave the array to the collector (R functions of the model allocate
  // while the draws are replayed).
  SEXP result = nullptr;
  callR([&] {
    result = Rf_alloc3DArray(REALSXP, rows, 1, cols);
    return R_NilValue;
  });
  state.protect(result);
  SEXP counts = state.protect(callR([&] {
    return Rf_allocVector(INTSXP, static_cast<R_xlen_t>(scored.size()));
  }));
  for (std::size_t k = 0; k < scored.size(); ++k)
    INTEGER(counts)[k] = static_cast<int>(scored[k].columns);
  double* out = REAL(result);
  std::vector<double> scratch(widest);
  NoDraws rng;
  RunMonitor monitor(false);  // interrupt checks only
  for (R_xlen_t d = 0; d < draws; ++d) {
    for (const Replayed& f : free_nodes)
      for (R_xlen_t e = 0; e < f.n; ++e) f.value[e] = f.trace[d + draws * e];
    for (tessel::MCMCObject* node : computed) node->jump(rng);
    for (const Scored& s : scored) {
      std::fill(scratch.begin(), scratch.begin() + s.columns, 0.0);
      s.add(scratch.data());
      for (arma::uword j = 0; j < s.columns; ++j)
        out[d + draws * static_cast<R_xlen_t>(s.offset + j)] = scratch[j];
    }
    monitor.step();
  }
  callR([&] {
    Rf_setAttrib(result, Rf_install("columns"), counts);
    return R_NilValue;
  });
  return result;
}

}  // namespace

// The pointwise log-likelihood of a run: call is the model as run (its
// arguments the nodes, attribute "env"), traces the list of the run's
// traces in the call's order (NULL for a node with none), observed the
// positions (from 1) of the observed nodes to score, in the order of the
// result's columns, draws the number of draws in each trace. Every free
// node takes each recorded draw in turn and every computed node is
// recomputed from them, in the call's order; each observed node's
// log-density is then kept under the standard logarithm, one value per
// element, or per row of a multivariate node. Returns a draws x 1 x
// columns array, the chain's slice of the run's draws x chains x columns,
// with attribute "columns" (the number of columns of each observed node).
// The nodes hold their values again on return, also on failure.
extern "C" SEXP pointwiseLogLik(SEXP call, SEXP traces, SEXP observed,
                                SEXP draws, SEXP options) {
  return guarded([&](CallState& state) {
    return logLikImpl(state, call, traces, observed, draws, options);
  });
}
