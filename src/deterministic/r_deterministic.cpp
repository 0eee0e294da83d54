// r_deterministic.cpp: R-function node factory and the checked read of results.
#include "deterministic/r_deterministic.h"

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

// Unprotects the result on every way out of evaluateInto.
class ProtectOne {
 public:
  explicit ProtectOne(SEXP x) { Rf_protect(x); }
  ~ProtectOne() { Rf_unprotect(1); }
  ProtectOne(const ProtectOne&) = delete;
  ProtectOne& operator=(const ProtectOne&) = delete;
};

}  // namespace

void evaluateInto(SEXP call, SEXP env, double* dst, R_xlen_t n) {
  SEXP result = evalProtected(call, env);
  ProtectOne guard(result);
  const int type = TYPEOF(result);
  if ((type != REALSXP && type != INTSXP && type != LGLSXP) ||
      Rf_xlength(result) < n)
    badResult(result, n);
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
tessel::MCMCObject* build(T& value, SEXP fun, SEXP args, SEXP env) {
  return new tessel::RDeterministic<T>(value, fun, args, env);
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
  switch (own->type) {
    case doubleT:
      return build(own->getDouble(), fun, args, env);
    case vecT:
      return build(own->getVec(), fun, args, env);
    case matT:
      return build(own->getMat(), fun, args, env);
    default:
      throw std::logic_error(
          "ERROR: deterministic must be a continuous variable type (double, "
          "vec, or mat) for now (under development).");
  }
}
