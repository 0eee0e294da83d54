// storage.cpp: lazy copies of node storage, found and made real.
#include "bridge/storage.h"

namespace {

bool isNumeric(SEXP x) {
  const int t = TYPEOF(x);
  return t == REALSXP || t == INTSXP || t == LGLSXP;
}

// Writable access, which makes an R wrapper copy data it shares.
const void* ownStorage(SEXP x) {
  switch (TYPEOF(x)) {
    case REALSXP:
      return REAL(x);
    case INTSXP:
      return INTEGER(x);
    default:
      return LOGICAL(x);
  }
}

bool detachIfCopy(SEXP value, SEXP nodes, const void** keys, R_xlen_t n) {
  if (!isNumeric(value) || !ALTREP(value)) return false;
  const void* data = DATAPTR_OR_NULL(value);
  if (data == nullptr) return false;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (keys[i] == data && VECTOR_ELT(nodes, i) != value) {
      ownStorage(value);
      return true;
    }
  }
  return false;
}

}  // namespace

// Only R memory (R_alloc) and R calls here: an R error cannot skip a C++
// destructor.
extern "C" SEXP detachCopies(SEXP nodes, SEXP envs) {
  const R_xlen_t n = Rf_xlength(nodes);
  const void** keys =
      reinterpret_cast<const void**>(R_alloc(n > 0 ? n : 1, sizeof(void*)));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP node = VECTOR_ELT(nodes, i);
    keys[i] =
        isNumeric(node) && Rf_xlength(node) > 0 ? ownStorage(node) : nullptr;
  }
  SEXP changed = Rf_protect(Rf_allocVector(STRSXP, 0));
  int protections = 1;
  for (R_xlen_t e = 0; e < Rf_xlength(envs); ++e) {
    SEXP env = VECTOR_ELT(envs, e);
    if (TYPEOF(env) != ENVSXP) continue;
    SEXP names = Rf_protect(R_lsInternal3(env, TRUE, FALSE));
    ++protections;
    for (R_xlen_t k = 0; k < Rf_xlength(names); ++k) {
      SEXP sym = Rf_installChar(STRING_ELT(names, k));
      if (R_BindingIsActive(sym, env)) continue;
      SEXP value = Rf_findVarInFrame3(env, sym, TRUE);
      if (TYPEOF(value) == PROMSXP) value = PRVALUE(value);
      if (value == R_UnboundValue) continue;
      bool hit = detachIfCopy(value, nodes, keys, n);
      if (TYPEOF(value) == VECSXP) {
        for (R_xlen_t j = 0; j < Rf_xlength(value); ++j)
          hit = detachIfCopy(VECTOR_ELT(value, j), nodes, keys, n) || hit;
      }
      if (hit) {
        const R_xlen_t m = Rf_xlength(changed);
        SEXP grown = Rf_protect(Rf_lengthgets(changed, m + 1));
        ++protections;
        SET_STRING_ELT(grown, m, STRING_ELT(names, k));
        changed = grown;
      }
    }
  }
  Rf_unprotect(protections);
  return changed;
}
