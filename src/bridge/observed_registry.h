// observed_registry.h: the observed nodes alive in the session, so that a
// run can name data left out of it without searching the workspace.
#ifndef TESSEL_BRIDGE_OBSERVED_REGISTRY_H
#define TESSEL_BRIDGE_OBSERVED_REGISTRY_H

#include "bridge/r_headers.h"

/// Registers node, a new observed node object (changed in place): it gets
/// an anchor attribute that its copies share, and the registry keeps a weak
/// reference keyed on the anchor, so it never keeps the node alive.
extern "C" SEXP registerObserved(SEXP node);

/// The registered nodes still alive (a list); forgets the others.
extern "C" SEXP observedNodes();

/// The names bound to node itself (the same object) in env's own frame.
extern "C" SEXP namesBoundTo(SEXP env, SEXP node);

#endif
