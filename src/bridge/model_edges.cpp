// model_edges.cpp: modelEdges, the graph of a model as the library binds it.
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/binding_record.h"
#include "bridge/build_options.h"
#include "bridge/dispatch.h"
#include "bridge/eval.h"
#include "bridge/guarded.h"

void initArgList(SEXP list, std::vector<SEXP>& out, unsigned long long skip);

namespace {

struct Edge {
  int index;  // 1-based position of the node read in the call
  std::string role;
  bool plain;
};

SEXP unwrapParens(SEXP x) {
  static SEXP paren = Rf_install("(");
  while (TYPEOF(x) == LANGSXP && CAR(x) == paren && CDR(x) != R_NilValue &&
         CDDR(x) == R_NilValue)
    x = CADR(x);
  return x;
}

bool isPlainName(SEXP x) { return TYPEOF(unwrapParens(x)) == SYMSXP; }

bool isKind(SEXP node, const char* kind) {
  SEXP d = Rf_getAttrib(node, Rf_install("distributed"));
  return TYPEOF(d) == STRSXP && XLENGTH(d) >= 1 &&
         STRING_ELT(d, 0) != NA_STRING &&
         std::strcmp(CHAR(STRING_ELT(d, 0)), kind) == 0;
}

SEXP listElement(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(names); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

struct Used {
  std::vector<SEXP> attributes;  // cells of the attribute list
  std::vector<R_xlen_t> inputs;  // positions among the expression's inputs
};

template <typename T>
bool holds(const std::vector<T>& xs, T x) {
  for (const T& y : xs)
    if (y == x) return true;
  return false;
}

// The role through which node read the value forced from expression: the
// name of the attribute holding it, or the label of the compiled
// expression's input holding it. Symbols are shared, so an attribute (or
// input) already matched by an earlier forcing is passed over.
std::string roleOf(SEXP node, SEXP expression, Used& used) {
  for (SEXP a = ATTRIB(node); a != R_NilValue; a = CDR(a)) {
    if (CAR(a) != expression || holds(used.attributes, a)) continue;
    used.attributes.push_back(a);
    return CHAR(PRINTNAME(TAG(a)));
  }
  SEXP program = Rf_getAttrib(node, Rf_install("expression"));
  SEXP inputs = listElement(program, "inputs");
  SEXP labels = listElement(program, "labels");
  if (TYPEOF(inputs) == VECSXP && TYPEOF(labels) == STRSXP &&
      XLENGTH(labels) == XLENGTH(inputs)) {
    for (R_xlen_t i = 0; i < XLENGTH(inputs); ++i) {
      if (VECTOR_ELT(inputs, i) != expression || holds(used.inputs, i))
        continue;
      used.inputs.push_back(i);
      return CHAR(STRING_ELT(labels, i));
    }
  }
  return "";
}

SEXP edgeTable(const std::vector<Edge>& edges) {
  const R_xlen_t n = static_cast<R_xlen_t>(edges.size());
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP index = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 0, index);
  SEXP role = Rf_allocVector(STRSXP, n);
  SET_VECTOR_ELT(out, 1, role);
  SEXP plain = Rf_allocVector(LGLSXP, n);
  SET_VECTOR_ELT(out, 2, plain);
  for (R_xlen_t i = 0; i < n; ++i) {
    INTEGER(index)[i] = edges[i].index;
    SET_STRING_ELT(role, i, Rf_mkCharCE(edges[i].role.c_str(), CE_UTF8));
    LOGICAL(plain)[i] = edges[i].plain ? TRUE : FALSE;
  }
  SEXP names = Rf_allocVector(STRSXP, 3);
  Rf_setAttrib(out, R_NamesSymbol, names);
  SET_STRING_ELT(names, 0, Rf_mkChar("index"));
  SET_STRING_ELT(names, 1, Rf_mkChar("role"));
  SET_STRING_ELT(names, 2, Rf_mkChar("plain"));
  UNPROTECT(1);
  return out;
}

SEXP modelEdgesImpl(CallState& state, SEXP call, SEXP env) {
  if (TYPEOF(call) != LANGSXP)
    throw std::logic_error(
        std::string("ERROR: the model must be a call whose arguments are the "
                    "nodes; got ") +
        Rf_type2char(TYPEOF(call)) + ".");
  if (TYPEOF(env) != ENVSXP)
    throw std::logic_error("ERROR: bad environment passed to modelEdges.");

  std::vector<SEXP> args;
  initArgList(call, args, 1);
  std::map<void*, int> position;  // key of each passed node, 1-based
  for (std::size_t i = 0; i < args.size(); ++i) {
    args[i] = forceEval(args[i], env, 10);
    position.emplace(rawAddress(args[i]), static_cast<int>(i) + 1);
  }

  std::vector<std::vector<Edge> > parents(args.size());
  BindingRecord record;
  // As the R interface builds them, so that what fails here fails the run.
  const BuildOptions build = readBuildOptions(R_NilValue);
  for (std::size_t i = 0; i < args.size(); ++i) {
    SEXP node = args[i];
    mapOrFetch(node, state.views);
    record.clear();
    state.node_list.push_back(createMCMC(node, state.views, build));
    // An R function's arguments are evaluated at each of its updates, in the
    // node's environment: a plain name reads the node it names there.
    if (isKind(node, "deterministic")) {
      SEXP fcall = Rf_getAttrib(node, Rf_install("call"));
      SEXP fenv = Rf_getAttrib(node, Rf_install("env"));
      if (TYPEOF(fcall) == LANGSXP && TYPEOF(fenv) == ENVSXP &&
          Rf_length(fcall) > 2) {
        for (SEXP a = CDDR(fcall); a != R_NilValue; a = CDR(a)) {
          if (!isPlainName(CAR(a))) continue;
          SEXP value = forceEval(unwrapParens(CAR(a)), fenv, 10);
          record.forced.push_back({CAR(a), rawAddress(value)});
          record.viewed.push_back(rawAddress(value));
        }
      }
    }
    Used used;
    const bool function_node = isKind(node, "deterministic");
    for (const BindingRecord::Forced& f : record.forced) {
      std::string role = function_node ? std::string("argument")
                                       : roleOf(node, f.expression, used);
      auto found = position.find(f.key);
      // A read of the node itself is kept: the R half refuses it as a cycle.
      if (found == position.end()) continue;
      if (!holds(record.viewed, f.key)) continue;
      parents[i].push_back({found->second, role, isPlainName(f.expression)});
    }
  }

  SEXP out =
      state.protect(callR([&] { return Rf_allocVector(VECSXP, args.size()); }));
  for (std::size_t i = 0; i < args.size(); ++i) {
    SEXP table = callR([&] { return edgeTable(parents[i]); });
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), table);
  }
  return out;
}

}  // namespace

// The passed nodes each node of the call reads as the library binds them:
// per node, list(index = 1-based positions, role = the parameter (or
// expression input) name, or "argument" for an R function's arguments,
// plain = whether the expression was a plain name).
extern "C" SEXP modelEdges(SEXP call, SEXP env) {
  return guarded(
      [&](CallState& state) { return modelEdgesImpl(state, call, env); });
}
