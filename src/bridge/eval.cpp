// eval.cpp: unwind-protected evaluation and the per-call arena.
#include "bridge/eval.h"

#include <R_ext/Random.h>

#include <stdexcept>

#include "engine/r_native_rng.h"

namespace {
CallArena* current_arena = nullptr;

// Stores R's generator state around a callback while a sampler holds it.
class RngHandOver {
 public:
  RngHandOver() : active_(tessel::RNativeRng::active()) {
    if (active_) PutRNGstate();
  }
  ~RngHandOver() {
    if (active_) GetRNGstate();
  }

 private:
  bool active_;
};
}  // namespace

SEXP evalProtected(SEXP expr, SEXP env) {
  RngHandOver hand_over;
  return Rcpp::Rcpp_fast_eval(expr, env);
}

SEXP forceEval(SEXP x, SEXP env, int limit) {
  for (int n = 0; n < limit && (TYPEOF(x) == SYMSXP || TYPEOF(x) == LANGSXP);
       ++n) {
    if (TYPEOF(env) != ENVSXP)
      throw std::logic_error(
          "ERROR: cannot evaluate an expression: 'env' is not an environment.");
    x = evalProtected(x, env);
    CallArena::keep(x);
  }
  return x;
}

CallArena::CallArena() : holder_(Rf_cons(R_NilValue, R_NilValue)), outer_(current_arena) {
  R_PreserveObject(holder_);
  current_arena = this;
}

CallArena::~CallArena() {
  current_arena = outer_;
  R_ReleaseObject(holder_);
}

void CallArena::keep(SEXP x) {
  if (current_arena == nullptr) return;
  SEXP holder = current_arena->holder_;
  Rf_protect(x);
  SETCDR(holder, Rf_cons(x, CDR(holder)));
  Rf_unprotect(1);
}
