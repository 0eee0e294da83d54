// eval.cpp: unwind-protected evaluation and the per-call arena.
#include "bridge/eval.h"

#include <R_ext/Random.h>

#include <stdexcept>
#include <string>

#include "bridge/r_native_rng.h"

namespace {
CallArena* current_arena = nullptr;
SEXP deferred_jump = nullptr;

struct EvalTask {
  SEXP expr;
  SEXP env;
  bool hand_over;
};

// While a sampler holds R's generator state, the state is stored before the
// callback and loaded after it, inside the protected stretch: a callback
// that leaves a damaged .Random.seed raises here, as an ordinary R error.
// After a failing callback the state is not loaded back; the sampler's
// random source stores its own, valid state when it ends.
SEXP evalTask(void* data) {
  EvalTask* task = static_cast<EvalTask*>(data);
  if (task->hand_over) PutRNGstate();
  SEXP result = Rf_eval(task->expr, task->env);
  if (task->hand_over) {
    Rf_protect(result);
    GetRNGstate();
    Rf_unprotect(1);
  }
  return result;
}

SEXP callTask(void* data) {
  (*reinterpret_cast<void (**)(void)>(data))();
  return R_NilValue;
}
}  // namespace

SEXP evalProtected(SEXP expr, SEXP env) {
  EvalTask task = {expr, env, tessel::RNativeRng::active()};
  return Rcpp::unwindProtect(&evalTask, &task);
}

void callProtected(void (*fn)(void)) {
  Rcpp::unwindProtect(&callTask, reinterpret_cast<void*>(&fn));
}

void callDeferred(void (*fn)(void)) noexcept {
  try {
    callProtected(fn);
  } catch (Rcpp::LongjumpException& jump) {
    if (deferred_jump == nullptr) {
      deferred_jump = jump.token;  // stays preserved until resumed
    } else {
      R_ReleaseObject(jump.token);
    }
  } catch (...) {
  }
}

SEXP takeDeferredJump() {
  SEXP token = deferred_jump;
  deferred_jump = nullptr;
  return token;
}

namespace {
struct DataTask {
  SEXP x;
  void* data;
  int flag;
};

SEXP dataTask(void* p) {
  DataTask* task = static_cast<DataTask*>(p);
  switch (TYPEOF(task->x)) {
    case REALSXP:
      task->data = REAL(task->x);
      break;
    case INTSXP:
      task->data = INTEGER(task->x);
      break;
    default:
      task->data = LOGICAL(task->x);
  }
  return R_NilValue;
}

void* protectedData(SEXP x) {
  DataTask task = {x, nullptr, 0};
  Rcpp::unwindProtect(&dataTask, &task);
  return task.data;
}

SEXP logicalTask(void* p) {
  DataTask* task = static_cast<DataTask*>(p);
  task->flag = Rf_asLogical(task->x);
  return R_NilValue;
}

void wrongType(SEXP x, const char* wanted) {
  throw std::logic_error(std::string("ERROR: expected ") + wanted +
                         " data, got " + Rf_type2char(TYPEOF(x)) + ".");
}
}  // namespace

double* realData(SEXP x) {
  if (TYPEOF(x) != REALSXP) wrongType(x, "double");
  if (!ALTREP(x)) return REAL(x);
  return static_cast<double*>(protectedData(x));
}

int* integerData(SEXP x) {
  if (TYPEOF(x) != INTSXP) wrongType(x, "integer");
  if (!ALTREP(x)) return INTEGER(x);
  return static_cast<int*>(protectedData(x));
}

int* logicalData(SEXP x) {
  if (TYPEOF(x) != LGLSXP) wrongType(x, "logical");
  if (!ALTREP(x)) return LOGICAL(x);
  return static_cast<int*>(protectedData(x));
}

namespace {
struct ElementTask {
  SEXP x;
  R_xlen_t i;
  double value;
};

// Reads one element only: a compact sequence is not expanded for it.
SEXP elementTask(void* p) {
  ElementTask* task = static_cast<ElementTask*>(p);
  if (TYPEOF(task->x) == REALSXP) {
    task->value = REAL_ELT(task->x, task->i);
  } else {
    const int v = TYPEOF(task->x) == INTSXP ? INTEGER_ELT(task->x, task->i)
                                            : LOGICAL_ELT(task->x, task->i);
    task->value = v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
  return R_NilValue;
}
}  // namespace

double numberAt(SEXP x, R_xlen_t i) {
  const int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    wrongType(x, "numeric");
  if (!ALTREP(x)) {
    if (type == REALSXP) return REAL(x)[i];
    const int v = type == INTSXP ? INTEGER(x)[i] : LOGICAL(x)[i];
    return v == NA_INTEGER ? NA_REAL : static_cast<double>(v);
  }
  ElementTask task = {x, i, 0.0};
  Rcpp::unwindProtect(&elementTask, &task);
  return task.value;
}

int asLogicalProtected(SEXP x) {
  DataTask task = {x, nullptr, NA_LOGICAL};
  Rcpp::unwindProtect(&logicalTask, &task);
  return task.flag;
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

namespace {
// Both allocate, so they run where an R error cannot skip C++ frames.
SEXP newHolder(void*) {
  SEXP holder = Rf_protect(Rf_cons(R_NilValue, R_NilValue));
  R_PreserveObject(holder);
  Rf_unprotect(1);
  return holder;
}
}  // namespace

CallArena::CallArena()
    : holder_(Rcpp::unwindProtect(&newHolder, nullptr)), outer_(current_arena) {
  current_arena = this;
}

CallArena::~CallArena() {
  current_arena = outer_;
  R_ReleaseObject(holder_);
}

namespace {
struct KeepTask {
  SEXP holder;
  SEXP x;
};

SEXP keepTask(void* data) {
  KeepTask* task = static_cast<KeepTask*>(data);
  Rf_protect(task->x);
  SETCDR(task->holder, Rf_cons(task->x, CDR(task->holder)));
  Rf_unprotect(1);
  return R_NilValue;
}
}  // namespace

void CallArena::keep(SEXP x) {
  if (current_arena == nullptr) return;
  KeepTask task = {current_arena->holder_, x};
  Rcpp::unwindProtect(&keepTask, &task);
}
