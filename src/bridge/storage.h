// storage.h: keeping a run from writing into storage another R object reads.
#ifndef TESSEL_BRIDGE_STORAGE_H
#define TESSEL_BRIDGE_STORAGE_H

#include "bridge/r_headers.h"

/// R (4.x) copies a vector of 64 or more elements lazily in unclass(),
/// structure() and `attributes<-`: the copy is a wrapper that reads the
/// original's storage until it is itself changed. A run writes node storage
/// in place, so such a copy of a node would follow the run.
///
/// nodes: the node objects a run writes; envs: environments to look in.
/// Every wrapper bound in one of envs (or held in a list bound there) whose
/// data is a node's storage gets storage of its own, so it keeps its values.
/// A node that is itself such a wrapper is given its own storage first, as
/// the run's first write would. Returns the names of the variables changed
/// so (a character vector). Promises are not forced, active bindings not
/// called.
extern "C" SEXP detachCopies(SEXP nodes, SEXP envs);

#endif
