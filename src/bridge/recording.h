// recording.h: what a run records and where, shared by the entry points that
// sample. The call object carries the choices as attributes:
//   "monitor": character vector, the argument names to record (when absent,
//              every node that is not observed records);
//   "partial": TRUE to return the draws kept so far when the user interrupts
//              the run, with the trace list's attribute "interrupted" TRUE.
#ifndef TESSEL_BRIDGE_RECORDING_H
#define TESSEL_BRIDGE_RECORDING_H

#include <string>
#include <vector>

#include "bridge/guarded.h"
#include "bridge/run_monitor.h"

/// Before a run that keeps `draws` draws: every recorded node writes its
/// draws straight into a trace allocated now, so the run needs no other
/// copy; nodes the call does not monitor, and nodes whose trace is never
/// returned, record nothing. A trace R cannot allocate is refused here,
/// before anything runs, naming the node and the size. args and names are
/// the call's forced arguments and their names, nodes built.
void prepareTraces(CallState& state, SEXP call, const std::vector<SEXP>& args,
                   const std::vector<std::string>& names, long long draws);

/// Runs run(); when the user interrupts it and the call asks for partial
/// results, returns true instead of ending the call.
template <typename Run>
bool sampleOrStop(SEXP call, Run&& run) {
  SEXP partial = Rf_getAttrib(call, Rf_install("partial"));
  const bool keep =
      partial != R_NilValue && asLogicalProtected(partial) == TRUE;
  try {
    run();
  } catch (RunInterrupted&) {
    if (!keep) throw;
    return true;
  }
  return false;
}

/// Marks a trace list as that of an interrupted run.
void markInterrupted(SEXP trace);

#endif
