// function_checks.cpp: reading the R-function checks, and a diagnostic
// entry that updates one node with them.
#include "bridge/function_checks.h"

#include <stdexcept>

#include "bridge/dispatch.h"
#include "bridge/eval.h"
#include "bridge/guarded.h"
#include "bridge/r_list.h"
#include "engine/rng.h"

namespace {

// Deterministic updates draw nothing; a draw would be a fault here.
class NoDraws : public tessel::RngBase {
 public:
  double normal() override {
    throw std::logic_error("ERROR: unexpected draw.");
  }
  double uniform() override {
    throw std::logic_error("ERROR: unexpected draw.");
  }
};

}  // namespace

void readFunctionChecks(SEXP options, BuildOptions& opts) {
  SEXP strict = listElement(options, "strict_functions");
  if (strict == R_NilValue) return;
  if (TYPEOF(strict) != LGLSXP || XLENGTH(strict) != 1 ||
      logicalData(strict)[0] == NA_LOGICAL)
    throw std::logic_error(
        "ERROR: option strict_functions must be TRUE or FALSE.");
  opts.strict_functions = logicalData(strict)[0] == TRUE;
}

BuildOptions forNode(const BuildOptions& opts, const std::string& name) {
  BuildOptions node_opts = opts;
  node_opts.node_name = name;
  return node_opts;
}

// Diagnostic entry (not exported to users): builds the node object named
// by the symbol `node` in env with the given options and updates it once,
// as a run would at its first move.
extern "C" SEXP updateNodeChecked(SEXP node, SEXP env, SEXP options) {
  return guarded([&](CallState& state) -> SEXP {
    if (TYPEOF(node) != SYMSXP || TYPEOF(env) != ENVSXP)
      throw std::logic_error(
          "ERROR: updateNodeChecked needs a name and an "
          "environment.");
    BuildOptions opts;
    readFunctionChecks(options, opts);
    SEXP x = forceEval(node, env, 10);
    mapOrFetch(x, state.views);
    tessel::MCMCObject* built =
        createMCMC(x, state.views, forNode(opts, CHAR(PRINTNAME(node))));
    state.node_list.push_back(built);
    NoDraws rng;
    built->jump(rng);
    return x;
  });
}
