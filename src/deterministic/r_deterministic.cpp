// r_deterministic.cpp: R-function node factory and the checked read of results.
#include "deterministic/r_deterministic.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "bridge/dispatch.h"
#include "bridge/eval.h"

namespace tessel {
namespace rcall {

namespace {

[[noreturn]] void badResult(SEXP result, R_xlen_t n) {
  throw std::logic_error(
      "ERROR: update method must return a double, integer or logical vector "
      "of at least " +
      std::to_string(static_cast<long long>(n)) + " element" +
      (n == 1 ? "" : "s") + " (the node's length); it returned " +
      Rf_type2char(TYPEOF(result)) + " of length " +
      std::to_string(static_cast<long long>(Rf_xlength(result))) + ".");
}

// Unprotects a result on every way out.
class ProtectOne {
 public:
  explicit ProtectOne(SEXP x) { Rf_protect(x); }
  ~ProtectOne() { Rf_unprotect(1); }
  ProtectOne(const ProtectOne&) = delete;
  ProtectOne& operator=(const ProtectOne&) = delete;
};

std::string number(double x) {
  if (R_IsNA(x)) return "NA";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  char text[32];
  std::snprintf(text, sizeof text, "%.4g", x);
  return text;
}

// A compact sequence or lazy copy is read without expanding it, under the
// unwind protection.
double element(SEXP x, R_xlen_t i) { return numberAt(x, i); }

struct RegionTask {
  SEXP x;
  double* dst;
  R_xlen_t n;
};

// The first n elements of an ALTREP result, read by region so that a long
// compact sequence is not expanded.
SEXP regionTask(void* p) {
  RegionTask* task = static_cast<RegionTask*>(p);
  const R_xlen_t chunk = 512;
  int buffer[512];
  for (R_xlen_t at = 0; at < task->n; at += chunk) {
    const R_xlen_t k = task->n - at < chunk ? task->n - at : chunk;
    if (TYPEOF(task->x) == REALSXP) {
      REAL_GET_REGION(task->x, at, k, task->dst + at);
      continue;
    }
    if (TYPEOF(task->x) == INTSXP) {
      INTEGER_GET_REGION(task->x, at, k, buffer);
    } else {
      LOGICAL_GET_REGION(task->x, at, k, buffer);
    }
    for (R_xlen_t j = 0; j < k; ++j)
      task->dst[at + j] =
          buffer[j] == NA_INTEGER ? NA_REAL : static_cast<double>(buffer[j]);
  }
  return R_NilValue;
}

void copyRegion(SEXP x, double* dst, R_xlen_t n) {
  RegionTask task = {x, dst, n};
  Rcpp::unwindProtect(&regionTask, &task);
}

struct FiniteTask {
  SEXP x;
  R_xlen_t n;
  R_xlen_t first_bad;  // n when every element is finite
};

// The first element of an ALTREP result's first n that is not finite,
// read by region through a small buffer: no copy of the result is made.
SEXP finiteTask(void* p) {
  FiniteTask* task = static_cast<FiniteTask*>(p);
  const R_xlen_t chunk = 512;
  double buffer[512];
  task->first_bad = task->n;
  for (R_xlen_t at = 0; at < task->n; at += chunk) {
    const R_xlen_t k = task->n - at < chunk ? task->n - at : chunk;
    if (TYPEOF(task->x) == REALSXP) {
      REAL_GET_REGION(task->x, at, k, buffer);
    } else {
      int ints[512];
      if (TYPEOF(task->x) == INTSXP) {
        INTEGER_GET_REGION(task->x, at, k, ints);
      } else {
        LOGICAL_GET_REGION(task->x, at, k, ints);
      }
      for (R_xlen_t j = 0; j < k; ++j)
        buffer[j] = ints[j] == NA_INTEGER ? NA_REAL : ints[j];
    }
    for (R_xlen_t j = 0; j < k; ++j)
      if (!std::isfinite(buffer[j])) {
        task->first_bad = at + j;
        return R_NilValue;
      }
  }
  return R_NilValue;
}

// The position of the first of n elements of x that is not finite, or n.
R_xlen_t firstNotFinite(SEXP x, R_xlen_t n) {
  if (ALTREP(x)) {
    FiniteTask task = {x, n, n};
    Rcpp::unwindProtect(&finiteTask, &task);
    return task.first_bad;
  }
  for (R_xlen_t i = 0; i < n; ++i)
    if (!std::isfinite(element(x, i))) return i;
  return n;
}

bool numeric(SEXP x) {
  const int type = TYPEOF(x);
  return type == REALSXP || type == INTSXP || type == LGLSXP;
}

// A few values of x, for messages.
std::string shortValues(SEXP x) {
  if (!numeric(x)) return std::string("a ") + Rf_type2char(TYPEOF(x));
  const R_xlen_t n = Rf_xlength(x);
  if (n == 0) return "nothing";
  std::string text;
  for (R_xlen_t i = 0; i < n && i < 4; ++i)
    text += (i > 0 ? " " : "") + number(element(x, i));
  if (n > 4)
    text += " ... (" + std::to_string(static_cast<long long>(n)) + " values)";
  return text;
}

std::string plural(R_xlen_t n, const char* word) {
  return std::to_string(static_cast<long long>(n)) + " " + word +
         (n == 1 ? "" : "s");
}

// "a = 0.5, b = 1 2": the inputs as they are now. Only called on failure.
std::string inputValues(SEXP call, SEXP env) {
  std::string text;
  int k = 0;
  for (SEXP cell = CDR(call); cell != R_NilValue; cell = CDR(cell)) {
    ++k;
    SEXP arg = CAR(cell);
    const std::string label = TYPEOF(arg) == SYMSXP
                                  ? std::string(CHAR(PRINTNAME(arg)))
                                  : "argument " + std::to_string(k);
    SEXP value = evalProtected(arg, env);
    ProtectOne guard(value);
    text += (k > 1 ? ", " : "") + label + " = " + shortValues(value);
  }
  return text;
}

[[noreturn]] void refuse(SEXP call, SEXP env, const ResultRule& rule,
                         const std::string& returned,
                         const std::string& advice) {
  const std::string node = rule.node.empty()
                               ? "a deterministic node"
                               : "deterministic node '" + rule.node + "'";
  throw std::logic_error("run_model: the function of " + node + " returned " +
                         returned + " with " + inputValues(call, env) + "; " +
                         advice);
}

std::string where(const ResultRule& rule, R_xlen_t i) {
  if (rule.matrix)
    return "row " + std::to_string(static_cast<long long>(i % rule.rows + 1)) +
           ", column " +
           std::to_string(static_cast<long long>(i / rule.rows + 1));
  return "element " + std::to_string(static_cast<long long>(i + 1));
}

}  // namespace

namespace {
std::string failed_node;
}  // namespace

const std::string& failedNode() { return failed_node; }
void clearFailedNode() { failed_node.clear(); }

void evaluateChecked(SEXP call, SEXP env, double* dst, R_xlen_t n,
                     const ResultRule& rule) {
  SEXP result = R_NilValue;
  try {
    result = evalProtected(call, env);
  } catch (...) {
    failed_node = rule.node;
    throw;
  }
  ProtectOne guard(result);
  if (Rf_isFactor(result))
    refuse(call, env, rule, "a factor",
           "it must return numbers: as.numeric(as.character(x)) gives a "
           "factor's labels as numbers, as.integer(x) its codes.");
  if (!numeric(result))
    refuse(call, env, rule, std::string("a ") + Rf_type2char(TYPEOF(result)),
           "it must return numbers.");
  const R_xlen_t length = Rf_xlength(result);
  if (length != n)
    refuse(call, env, rule,
           plural(length, "value") + " (" + shortValues(result) +
               ") for a node of " + std::to_string(static_cast<long long>(n)),
           "it must return exactly " + plural(n, "value") +
               ", one per element of the node.");
  SEXP dim = Rf_getAttrib(result, R_DimSymbol);
  if (rule.matrix && Rf_length(dim) == 2) {
    const R_xlen_t rows = static_cast<R_xlen_t>(numberAt(dim, 0));
    const R_xlen_t cols = static_cast<R_xlen_t>(numberAt(dim, 1));
    if (rows != rule.rows || cols != rule.cols)
      refuse(call, env, rule,
             "a " + std::to_string(static_cast<long long>(rows)) + " x " +
                 std::to_string(static_cast<long long>(cols)) +
                 " matrix for a " +
                 std::to_string(static_cast<long long>(rule.rows)) + " x " +
                 std::to_string(static_cast<long long>(rule.cols)) + " node",
             "it must return the node's shape.");
  }
  // Checked whole before anything is written, so that a refused result
  // leaves the node as it was. An ALTREP result is read by region twice
  // rather than copied: a copy would double the result's memory.
  const R_xlen_t bad = firstNotFinite(result, n);
  if (bad < n) {
    const double v = element(result, bad);
    refuse(call, env, rule,
           number(v) + " at " + where(rule, bad) + " of " +
               std::to_string(static_cast<long long>(n)),
           "it must return finite values for every value its inputs can "
           "take: restrict the inputs' priors, or guard the function.");
  }
  if (ALTREP(result)) {
    copyRegion(result, dst, n);
    return;
  }
  for (R_xlen_t i = 0; i < n; ++i) dst[i] = element(result, i);
}

void evaluateInto(SEXP call, SEXP env, double* dst, R_xlen_t n) {
  SEXP result = evalProtected(call, env);
  ProtectOne guard(result);
  const int type = TYPEOF(result);
  if ((type != REALSXP && type != INTSXP && type != LGLSXP) ||
      Rf_xlength(result) < n)
    badResult(result, n);
  if (ALTREP(result)) {
    copyRegion(result, dst, n);
    return;
  }
  // Element by element: the result may be the node's own memory.
  if (type == REALSXP) {
    const double* src = REAL(result);
    for (R_xlen_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    const int* src = type == INTSXP ? INTEGER(result) : LOGICAL(result);
    for (R_xlen_t i = 0; i < n; ++i)
      dst[i] = src[i] == NA_INTEGER ? NA_REAL : static_cast<double>(src[i]);
  }
}

}  // namespace rcall
}  // namespace tessel

namespace {

template <typename T>
tessel::MCMCObject* build(T& value, SEXP fun, SEXP args, SEXP env,
                          const tessel::rcall::ResultRule& rule) {
  tessel::RDeterministic<T>* node =
      new tessel::RDeterministic<T>(value, fun, args, env);
  node->rule = rule;
  return node;
}

}  // namespace

tessel::MCMCObject* createDeterministic(SEXP node, ViewMap& views,
                                        const BuildOptions& opts) {
  ArmaContext* own = views.at(rawAddress(node));
  SEXP fun = Rf_getAttrib(node, Rf_install("update.method"));
  if (TYPEOF(fun) != CLOSXP && TYPEOF(fun) != BCODESXP)
    throw std::logic_error("ERROR: update method must be a function.");
  SEXP env = Rf_getAttrib(node, Rf_install("env"));
  if (TYPEOF(env) != ENVSXP)
    throw std::logic_error("ERROR: bad environment passed to deterministic.");
  SEXP call = Rf_getAttrib(node, Rf_install("call"));
  if (TYPEOF(call) != LANGSXP)
    throw std::logic_error("ERROR: function arguments not LANGSXP.");
  if (Rf_length(call) <= 2)
    throw std::logic_error("ERROR: function must have at least one argument.");
  // The first two elements (the builder's name and the function) are not used.
  SEXP args = CDR(CDR(call));
  tessel::rcall::ResultRule rule;
  rule.strict = opts.strict_functions;
  rule.node = opts.node_name;
  if (own->type == matT) {
    rule.matrix = true;
    rule.rows = static_cast<R_xlen_t>(own->getMat().n_rows);
    rule.cols = static_cast<R_xlen_t>(own->getMat().n_cols);
  }
  switch (own->type) {
    case doubleT:
      return build(own->getDouble(), fun, args, env, rule);
    case vecT:
      return build(own->getVec(), fun, args, env, rule);
    case matT:
      return build(own->getMat(), fun, args, env, rule);
    default:
      throw std::logic_error(
          "ERROR: deterministic must be a continuous variable type (double, "
          "vec, or mat) for now (under development).");
  }
}

/// The node whose function last raised an R error in a checked run, or
/// NULL; the record is cleared. Nothing here can throw: the string is
/// read in place.
extern "C" SEXP failedNode() {
  if (tessel::rcall::failedNode().empty()) return R_NilValue;
  SEXP out = PROTECT(Rf_mkString(tessel::rcall::failedNode().c_str()));
  tessel::rcall::clearFailedNode();
  UNPROTECT(1);
  return out;
}
