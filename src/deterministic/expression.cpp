// expression.cpp: factory of expression nodes, reading the program the R
// half compiled from the node's formula.
#include "deterministic/expression.h"

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/stochastic_factory.h"

namespace {

const char* kMissing =
    "ERROR: createExpressionDeterministic, missing or malformed expression.";

SEXP element(SEXP list, const char* name, int type) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) == VECSXP && TYPEOF(names) == STRSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
      if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0 &&
          TYPEOF(VECTOR_ELT(list, i)) == type)
        return VECTOR_ELT(list, i);
    }
  }
  throw std::logic_error(kMissing);
}

// The view of an operand as the program reads it; kind 1 marks codes.
tessel::expr::Input inputOf(ArmaContext* view, int kind,
                            const std::string& label) {
  using tessel::expr::Input;
  if (kind == 1) {
    if (view->type == intT) return Input::integer_codes(&view->getInt(), 1);
    if (view->type == ivecT)
      return Input::integer_codes(view->getiVec().memptr(),
                                  view->getiVec().n_elem);
    throw std::logic_error("ERROR: in an expression node, the index '" + label +
                           "' must be a vector of integer codes.");
  }
  switch (view->type) {
    case doubleT:
      return Input::values(&view->getDouble(), 1, 1, false);
    case vecT:
      return Input::values(view->getVec().memptr(), view->getVec().n_elem, 1,
                           false);
    case matT: {
      arma::Mat<double>& m = view->getMat();
      return Input::values(m.memptr(), m.n_rows, m.n_cols, true);
    }
    default:
      throw std::logic_error("ERROR: in an expression node, '" + label +
                             "' must hold real values.");
  }
}

template <typename T>
tessel::MCMCObject* build(T& value,
                          const std::vector<tessel::expr::Input>& inputs,
                          const std::vector<tessel::expr::Step>& steps) {
  return new tessel::ExpressionDeterministic<T>(value, inputs, steps);
}

}  // namespace

tessel::MCMCObject* createExpressionDeterministic(SEXP node, ViewMap& views,
                                                  const BuildOptions&) {
  ArmaContext* own = views.at(rawAddress(node));
  const std::vector<SEXP> attrs =
      factory::readAttributes(node, {"env", "expression"}, kMissing);
  SEXP env = attrs[0];
  SEXP program = attrs[1];
  SEXP exprs = element(program, "inputs", VECSXP);
  SEXP kinds = element(program, "kinds", INTSXP);
  SEXP labels = element(program, "labels", STRSXP);
  SEXP ops = element(program, "ops", INTSXP);
  SEXP args = element(program, "args", VECSXP);
  SEXP terms = element(program, "terms", STRSXP);
  const R_xlen_t n_inputs = XLENGTH(exprs);
  const R_xlen_t n_steps = XLENGTH(ops);
  if (XLENGTH(kinds) != n_inputs || XLENGTH(labels) != n_inputs ||
      XLENGTH(args) != n_steps || XLENGTH(terms) != n_steps)
    throw std::logic_error(kMissing);

  std::vector<tessel::expr::Input> inputs;
  for (R_xlen_t i = 0; i < n_inputs; ++i) {
    SEXP value = factory::force(VECTOR_ELT(exprs, i), env);
    ArmaContext* view = mapOrFetch(value, views);
    inputs.push_back(
        inputOf(view, integerData(kinds)[i], CHAR(STRING_ELT(labels, i))));
  }
  std::vector<tessel::expr::Step> steps;
  for (R_xlen_t i = 0; i < n_steps; ++i) {
    SEXP a = VECTOR_ELT(args, i);
    if (TYPEOF(a) != INTSXP) throw std::logic_error(kMissing);
    tessel::expr::Step step;
    step.op = integerData(ops)[i];
    step.text = CHAR(STRING_ELT(terms, i));
    // 1-based slots from R; 0 is an absent index.
    for (R_xlen_t k = 0; k < XLENGTH(a); ++k) {
      const int slot = integerData(a)[k];
      if (slot == NA_INTEGER || slot < 0) throw std::logic_error(kMissing);
      step.args.push_back(slot - 1);
    }
    steps.push_back(step);
  }
  switch (own->type) {
    case doubleT:
      return build(own->getDouble(), inputs, steps);
    case vecT:
      return build(own->getVec(), inputs, steps);
    case matT:
      return build(own->getMat(), inputs, steps);
    default:
      throw std::logic_error(
          "ERROR: an expression node must hold real values (double, vec or "
          "mat).");
  }
}
