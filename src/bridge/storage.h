// storage.h: giving the nodes a run writes storage no other R object reads.
#ifndef TESSEL_BRIDGE_STORAGE_H
#define TESSEL_BRIDGE_STORAGE_H

#include "bridge/r_headers.h"

/// A run writes node storage in place, and R lets other objects read a
/// vector's storage: unclass(), structure() and `attributes<-` of 64 or more
/// elements give wrappers over it, held wherever the user keeps them. The
/// run therefore works on a fresh copy of each node it writes: a plain
/// vector (never a wrapper) of x's type with x's values and attributes.
extern "C" SEXP freshStorage(SEXP x);

/// TRUE when a and b are the same R object, not merely equal.
extern "C" SEXP sameObject(SEXP a, SEXP b);

#endif
