// traces.h: node histories copied out into R values, and the release of per-call maps.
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
/// (vector node, NULL when empty) or a K x r x c array (matrix node).
template <typename T>
SEXP getHistory(tessel::MCMCObject* node);

/// A character vector of the names, in order.
SEXP makeNames(const std::vector<std::string>& names);

/// The trace list: one element per argument, NULL for observed nodes.
SEXP createTrace(std::vector<SEXP>& args, ViewMap& views,
                 std::map<void*, tessel::MCMCObject*>& nodes);

#endif
