// recording.cpp: traces allocated before the run, and the monitor choice.
#include "bridge/recording.h"

#include <set>
#include <stdexcept>

#include "bridge/traces.h"

namespace {

// A NULL monitor selects every name, while a zero-length vector selects none, since the loop then
// finds no match.
bool monitored(SEXP monitor, const std::string& name) {
  if (monitor == R_NilValue) return true;
  // CHAR(NA_STRING) is the text "NA", so without the NA test a missing entry would select a node
  // named NA.
  for (R_xlen_t i = 0; i < XLENGTH(monitor); ++i)
    if (STRING_ELT(monitor, i) != NA_STRING &&
        name == CHAR(STRING_ELT(monitor, i)))
      return true;
  return false;
}

bool hasTrace(const ArmaContext* view) {
  return view->type == doubleT || view->type == vecT || view->type == matT;
}

}  // namespace

void prepareTraces(CallState& state, SEXP call, const std::vector<SEXP>& args,
                   const std::vector<std::string>& names, long long draws) {
  SEXP monitor = Rf_getAttrib(call, Rf_install("monitor"));
  if (monitor != R_NilValue && TYPEOF(monitor) != STRSXP)
    throw std::logic_error(
        "ERROR: the call's monitor attribute must be a character vector.");

  // Nodes that report a trace, and whether some position asks for it.
  std::map<tessel::MCMCObject*, bool> wanted;
  std::map<tessel::MCMCObject*, std::size_t> first_position;
  for (std::size_t i = 0; i < args.size(); ++i) {
    void* key = rawAddress(args[i]);
    tessel::MCMCObject* node = state.nodes[key];
    ArmaContext* view = state.views[key];
    if (node == nullptr || view == nullptr || node->isObserved() ||
        !hasTrace(view))
      continue;
    const std::string name = i < names.size() ? names[i] : std::string();
    // One object can be passed under several names, and any monitored one is enough. For arguments
    // a and b bound to the same node with monitor "b", want goes from false to true.
    bool& want = wanted[node];
    want = want || monitored(monitor, name);
    // insert keeps an existing entry, so the position stays that of the first argument (0 for a in
    // that case).
    first_position.insert(std::make_pair(node, i));
  }
  // A node displaced by a later one over the same object, or not monitored,
  // would record into memory nobody reads.
  for (tessel::MCMCObject* node : state.node_list) {
    // node_list also holds nodes that state.nodes no longer points to; these are missing from
    // wanted, as are observed nodes and integer ones.
    std::map<tessel::MCMCObject*, bool>::const_iterator it = wanted.find(node);
    if (it == wanted.end() || !it->second) setRecording(node, false);
  }
  // A vector or matrix node without draws reports NULL, as it always has.
  for (std::size_t i = 0; i < args.size(); ++i) {
    void* key = rawAddress(args[i]);
    tessel::MCMCObject* node = state.nodes[key];
    std::map<tessel::MCMCObject*, bool>::const_iterator it = wanted.find(node);
    // Only the first position of a shared node allocates, so the node gets a single trace.
    if (it == wanted.end() || !it->second || first_position[node] != i)
      continue;
    ArmaContext* view = state.views[key];
    if (draws == 0 && view->type != doubleT) continue;
    // The name used in messages: an unnamed third argument (i = 2) becomes '3'.
    const std::string what =
        "'" +
        (i < names.size() && !names[i].empty() ? names[i]
                                               : std::to_string(i + 1)) +
        "'";
    // The trace needs its own protection until CallArena::keep has taken it. The catch block
    // unprotects before rethrowing, so the protection stack stays balanced on both paths.
    SEXP trace = Rf_protect(allocTrace(view, draws, what));
    try {
      Rcpp::unwindProtect([&]() {
        CallArena::keep(trace);
        return R_NilValue;
      });
    } catch (...) {
      Rf_unprotect(1);
      throw;
    }
    Rf_unprotect(1);
    attachTrace(node, view, trace, draws);
  }
}

void markInterrupted(SEXP trace) {
  Rf_setAttrib(trace, Rf_install("interrupted"), Rf_ScalarLogical(TRUE));
}

// Changes the dimensions of trace in place, without copying the draws. A 1000 x 3 x 1 trace
// becomes 1000 x 3, still 3000 elements, which is why the last extent must be 1.
extern "C" SEXP dropTraceColumn(SEXP trace) {
  return guarded([&](CallState& state) -> SEXP {
    SEXP dim = Rf_getAttrib(trace, R_DimSymbol);
    // The order of the tests matters: the third extent is read only once dim is known to be an
    // integer vector of length 3.
    if (TYPEOF(trace) != REALSXP || TYPEOF(dim) != INTSXP ||
        XLENGTH(dim) != 3 || integerData(dim)[2] != 1)
      throw std::logic_error(
          "ERROR: dropTraceColumn expects a draws x rows x 1 trace.");
    const int draws = integerData(dim)[0], rows = integerData(dim)[1];
    SEXP two = state.protect(callR([] { return Rf_allocVector(INTSXP, 2); }));
    INTEGER(two)[0] = draws;
    INTEGER(two)[1] = rows;
    callR([&] {
      Rf_setAttrib(trace, R_DimSymbol, two);
      return R_NilValue;
    });
    return trace;
  });
}
