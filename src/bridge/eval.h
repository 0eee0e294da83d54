// eval.h: evaluation in R that never jumps over C++ frames, and values kept
// alive per call.
#ifndef TESSEL_BRIDGE_EVAL_H
#define TESSEL_BRIDGE_EVAL_H

#include <functional>
#include <utility>

#include "bridge/r_headers.h"

/// Evaluates expr in env. An R error or interrupt becomes a C++ exception
/// (Rcpp::LongjumpException) that the entry point turns back into R's own
/// jump once everything is released. While the sampler holds R's generator
/// state, it is stored before and loaded after, so R code drawing random
/// numbers continues the run's stream instead of rewinding it.
SEXP evalProtected(SEXP expr, SEXP env);

/// Runs fn, an R API call that may raise (GetRNGstate, R_CheckUserInterrupt),
/// so that an R error or interrupt becomes Rcpp::LongjumpException.
void callProtected(void (*fn)(void));

/// Runs f, a callable that allocates or otherwise calls R's API and returns
/// a SEXP, with R errors turned into Rcpp::LongjumpException.
template <typename F>
SEXP callR(F&& f) {
  return Rcpp::unwindProtect(std::function<SEXP(void)>(std::forward<F>(f)));
}

/// For destructors, which must not throw: an R error raised by fn is kept,
/// and the entry point raises it once everything is released.
void callDeferred(void (*fn)(void)) noexcept;

/// The continuation of the R error kept by callDeferred (preserved from the
/// garbage collector), or nullptr; the slot is emptied.
SEXP takeDeferredJump();

/// The data of x, a double (realData), integer (integerData) or logical
/// (logicalData) vector. Reaching the data of an ALTREP object (a compact
/// sequence, a lazy copy) may allocate and so raise an R error: that runs
/// under the unwind protection. Other vectors are read directly.
double* realData(SEXP x);
int* integerData(SEXP x);
int* logicalData(SEXP x);

/// Element i of a double, integer or logical vector as a double (NA as
/// NA_real_), read as realData does.
double numberAt(SEXP x, R_xlen_t i);

/// Rf_asLogical(x), which reads data and may coerce, under the unwind
/// protection.
int asLogicalProtected(SEXP x);

/// While x is a symbol or a call and fewer than limit evaluations were made,
/// evaluates it in env. Results are kept alive until the entry point returns.
SEXP forceEval(SEXP x, SEXP env, int limit);

/// Keeps R values alive for one entry-point call, independently of R's
/// protection stack (which pops by count). Calls nest.
class CallArena {
 public:
  CallArena();
  ~CallArena();
  CallArena(const CallArena&) = delete;
  CallArena& operator=(const CallArena&) = delete;
  /// Keeps x alive until the innermost arena ends; without one, does nothing.
  static void keep(SEXP x);

 private:
  SEXP holder_;
  CallArena* outer_;
};

#endif
