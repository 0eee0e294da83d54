// node_values.cpp: writes values into a node object's own storage.
//
// The library and every node that names this one share its memory, so a
// new starting value must go into that memory: an R assignment would give
// the variable a copy and cut the links.
#include "bridge/r_headers.h"

extern "C" SEXP setNodeValues(SEXP node, SEXP values) {
  if (TYPEOF(node) != REALSXP || TYPEOF(values) != REALSXP)
    Rf_error("setNodeValues: node and values must be double vectors.");
  const R_xlen_t n = XLENGTH(node);
  if (XLENGTH(values) != n)
    Rf_error("setNodeValues: %lld values for a node of %lld elements.",
             static_cast<long long>(XLENGTH(values)),
             static_cast<long long>(n));
  double* to = REAL(node);
  const double* from = REAL(values);
  if (to != from) {
    for (R_xlen_t i = 0; i < n; ++i) to[i] = from[i];
  }
  return R_NilValue;
}
