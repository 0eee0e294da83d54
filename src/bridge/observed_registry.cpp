// observed_registry.cpp: weak references to the session's observed nodes.
#include "bridge/observed_registry.h"

namespace {
// A pairlist of weak references, preserved for the session.
SEXP registry = nullptr;

SEXP head() {
  if (registry == nullptr) {
    registry = Rf_cons(R_NilValue, R_NilValue);
    R_PreserveObject(registry);
  }
  return registry;
}
}  // namespace

// No C++ object lives in these frames, so R errors may leave them.
extern "C" SEXP registerObserved(SEXP node) {
  SEXP anchor = Rf_protect(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  Rf_setAttrib(node, Rf_install("tessel.anchor"), anchor);
  // R copies a weak reference's value when the value is referenced: the
  // node goes in a fresh list, so the registry holds the node itself.
  SEXP holder = Rf_protect(Rf_allocVector(VECSXP, 1));
  SET_VECTOR_ELT(holder, 0, node);
  SEXP ref = Rf_protect(R_MakeWeakRef(anchor, holder, R_NilValue, FALSE));
  SEXP list = head();
  SETCDR(list, Rf_cons(ref, CDR(list)));
  Rf_unprotect(3);
  return node;
}

extern "C" SEXP observedNodes() {
  SEXP list = head();
  R_xlen_t alive = 0;
  for (SEXP prev = list, cell = CDR(list); cell != R_NilValue;) {
    if (R_WeakRefKey(CAR(cell)) == R_NilValue) {
      cell = CDR(cell);
      SETCDR(prev, cell);
    } else {
      ++alive;
      prev = cell;
      cell = CDR(cell);
    }
  }
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, alive));
  R_xlen_t i = 0;
  // Oldest first, as the nodes were built.
  for (SEXP cell = CDR(list); cell != R_NilValue; cell = CDR(cell))
    SET_VECTOR_ELT(out, alive - 1 - i++,
                   VECTOR_ELT(R_WeakRefValue(CAR(cell)), 0));
  Rf_unprotect(1);
  return out;
}

extern "C" SEXP namesBoundTo(SEXP env, SEXP node) {
  if (TYPEOF(env) != ENVSXP) return Rf_allocVector(STRSXP, 0);
  SEXP names = Rf_protect(R_lsInternal3(env, TRUE, TRUE));
  R_xlen_t hits = 0;
  SEXP found = Rf_protect(Rf_allocVector(LGLSXP, XLENGTH(names)));
  for (R_xlen_t k = 0; k < XLENGTH(names); ++k) {
    SEXP sym = Rf_installChar(STRING_ELT(names, k));
    bool hit = false;
    if (!R_BindingIsActive(sym, env)) {
      SEXP value = Rf_findVarInFrame3(env, sym, TRUE);
      if (TYPEOF(value) == PROMSXP) value = PRVALUE(value);
      hit = value == node;
    }
    LOGICAL(found)[k] = hit ? TRUE : FALSE;
    if (hit) ++hits;
  }
  SEXP out = Rf_protect(Rf_allocVector(STRSXP, hits));
  for (R_xlen_t k = 0, j = 0; k < XLENGTH(names); ++k)
    if (LOGICAL(found)[k] == TRUE)
      SET_STRING_ELT(out, j++, STRING_ELT(names, k));
  Rf_unprotect(3);
  return out;
}
