// storage.cpp: fresh storage for the nodes a run writes.
#include "bridge/storage.h"

#include <cstring>

// No C++ object lives in these frames, so R errors may leave them.
extern "C" SEXP freshStorage(SEXP x) {
  const int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error(
        "freshStorage: a node must be a double, integer or logical "
        "vector.");
  const R_xlen_t n = XLENGTH(x);
  SEXP out = Rf_protect(Rf_allocVector(type, n));
  // Read-only access: a wrapper gives its data without copying it first.
  if (n > 0) {
    const size_t size = type == REALSXP ? sizeof(double) : sizeof(int);
    std::memcpy(DATAPTR(out), DATAPTR_RO(x), static_cast<size_t>(n) * size);
  }
  SHALLOW_DUPLICATE_ATTRIB(out, x);
  Rf_unprotect(1);
  return out;
}

extern "C" SEXP sameObject(SEXP a, SEXP b) {
  return Rf_ScalarLogical(a == b ? TRUE : FALSE);
}
