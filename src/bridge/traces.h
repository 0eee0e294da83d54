// traces.h: node histories as R values, and the release of per-call maps.
#ifndef TESSEL_BRIDGE_TRACES_H
#define TESSEL_BRIDGE_TRACES_H

#include <map>
#include <string>
#include <vector>

#include "bridge/arma_context.h"
#include "engine/node.h"

/// Deletes every mapped pointer, in key order; the entries stay.
template <typename M>
void releaseMap(M& map) {
  for (typename M::iterator it = map.begin(); it != map.end(); ++it)
    delete it->second;
}

/// One node's history: a double vector (scalar node), a K x m matrix
/// (vector node, NULL when empty) or a K x r x c array (matrix node); NULL
/// for a node that records nothing. A history written into a trace
/// allocated before the run (attachTrace) is that trace, trimmed to the
/// draws kept.
template <typename T>
SEXP getHistory(tessel::MCMCObject* node);

/// A new R trace of draws rows for a value of view's shape: double vector,
/// draws x m matrix or draws x r x c array. Failures to allocate (R's limits
/// on length and memory) are std::logic_error naming what and its size;
/// R's jumps become Rcpp::LongjumpException.
SEXP allocTrace(ArmaContext* view, long long draws, const std::string& what);

/// Lets node write its draws straight into trace (from allocTrace). The
/// caller keeps trace alive until the trace list is built.
void attachTrace(tessel::MCMCObject* node, ArmaContext* view, SEXP trace,
                 long long draws);

/// Switches node's recording on or off; false when it has no history.
bool setRecording(tessel::MCMCObject* node, bool on);

/// True when node keeps its tallied values.
bool isRecording(tessel::MCMCObject* node);

/// A character vector of the names, in order.
SEXP makeNames(const std::vector<std::string>& names);

/// The trace list: one element per argument, NULL for observed nodes.
SEXP createTrace(std::vector<SEXP>& args, ViewMap& views,
                 std::map<void*, tessel::MCMCObject*>& nodes);

#endif
