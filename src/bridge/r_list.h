// r_list.h: the elements of R lists that the bridge reads by name.
#ifndef TESSEL_BRIDGE_R_LIST_H
#define TESSEL_BRIDGE_R_LIST_H

#include <cstring>

#include "bridge/r_headers.h"

/// The position of the first element of list named name, or -1 when list is
/// no list or has none (a missing name never matches). Allocates nothing.
inline R_xlen_t listIndex(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return -1;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return -1;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    SEXP at = STRING_ELT(names, i);
    if (at != NA_STRING && std::strcmp(CHAR(at), name) == 0) return i;
  }
  return -1;
}

/// The element of list named name, or R_NilValue when there is none.
inline SEXP listElement(SEXP list, const char* name) {
  const R_xlen_t i = listIndex(list, name);
  return i < 0 ? R_NilValue : VECTOR_ELT(list, i);
}

#endif
