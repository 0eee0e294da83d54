// expression.cpp: factory of expression nodes, reading the program the R
// half compiled from the node's formula.
#include "deterministic/expression.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/dispatch.h"
#include "bridge/r_list.h"
#include "bridge/stochastic_factory.h"

namespace {

// Turns an expression program held in an R list into a deterministic node. The list's fields and
// lengths are checked first; each input is then evaluated in the given environment and wrapped as
// a view of native memory, and the steps are copied with their slots made 0-based. The node is
// built over its own storage, with its C++ type chosen from the view. Inputs are pointers and not
// copies, so the viewed memory must outlive the node. A separate entry point gives R the table of
// operation codes.
const char* kMissing =
    "ERROR: createExpressionDeterministic, missing or malformed expression.";

// The type must match exactly: integers stored as reals are refused and not converted, so the
// caller can read the result directly as the type it asked for.
SEXP element(SEXP list, const char* name, int type) {
  SEXP x = listElement(list, name);
  if (TYPEOF(x) != type) throw std::logic_error(kMissing);
  return x;
}

// The view of an operand as the program reads it; kind 1 marks codes, kind
// 2 a node's codes.
tessel::expr::Input inputOf(ArmaContext* view, int kind,
                            const std::string& label) {
  using tessel::expr::Input;
  // Fixed codes are checked against the size of their target once, when the program is built. Here
  // just the storage type is tested, and a lone integer counts as a vector of length 1.
  if (kind == 1) {
    if (view->type == intT) return Input::integer_codes(&view->getInt(), 1);
    if (view->type == ivecT)
      return Input::integer_codes(view->getiVec().memptr(),
                                  view->getiVec().n_elem);
    throw std::logic_error("ERROR: in an expression node, the index '" + label +
                           "' must be a vector of integer codes.");
  }
  if (kind == 2) {
    // A node's codes: its values, read at every run.
    if (view->type == doubleT)
      return Input::moving_codes(&view->getDouble(), 1);
    if (view->type == vecT)
      return Input::moving_codes(view->getVec().memptr(),
                                 view->getVec().n_elem);
    throw std::logic_error("ERROR: in an expression node, the index node '" +
                           label + "' must be a vector of whole values.");
  }
  switch (view->type) {
    case doubleT:
      return Input::values(&view->getDouble(), 1, 1, false);
    // A vector is n x 1 with the matrix mark off, while a matrix keeps the mark even with one
    // column. The difference shows later: a vector of 3 plus a 3 x 1 matrix gives a matrix.
    case vecT:
      return Input::values(view->getVec().memptr(), view->getVec().n_elem, 1,
                           false);
    case matT: {
      arma::Mat<double>& m = view->getMat();
      return Input::values(m.memptr(), m.n_rows, m.n_cols, true);
    }
    // Integer storage ends up here too, since it is accepted as an index only.
    default:
      throw std::logic_error("ERROR: in an expression node, '" + label +
                             "' must hold real values.");
  }
}

// What a checked node's messages need: its name, formula and input labels.
struct Naming {
  bool checked;
  std::string name;
  std::string formula;
  // One entry per input and in the same order, as messages pair the two by position; an empty
  // entry leaves its input out.
  std::vector<std::string> labels;
};

// T follows from the type of value, so one body serves double, vector and matrix nodes. The names
// are set after construction, so an error thrown while the program is built names the term and not
// the node.
template <typename T>
tessel::MCMCObject* build(T& value,
                          const std::vector<tessel::expr::Input>& inputs,
                          const std::vector<tessel::expr::Step>& steps,
                          const Naming& naming) {
  tessel::ExpressionDeterministic<T>* node =
      new tessel::ExpressionDeterministic<T>(value, inputs, steps);
  node->checked = naming.checked;
  node->name = naming.name;
  node->formula = naming.formula;
  node->labels = naming.labels;
  return node;
}

}  // namespace

tessel::MCMCObject* createExpressionDeterministic(SEXP node, ViewMap& views,
                                                  const BuildOptions& opts) {
  ArmaContext* own = views.at(rawAddress(node));
  const std::vector<SEXP> attrs =
      factory::readAttributes(node, {"env", "expression"}, kMissing);
  // The positions follow the order of the names requested above.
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
  // The loops below index these parallel vectors without further tests, so a length mismatch has
  // to stop here.
  if (XLENGTH(kinds) != n_inputs || XLENGTH(labels) != n_inputs ||
      XLENGTH(args) != n_steps || XLENGTH(terms) != n_steps)
    throw std::logic_error(kMissing);

  // The checks of R-function results hold for expressions too.
  Naming naming = {opts.strict_functions,
                   opts.node_name,
                   n_steps > 0 ? CHAR(STRING_ELT(terms, n_steps - 1)) : "",
                   {}};
  // The last step gives the node its value, so its term stands for the whole formula. With no
  // steps the text is just "~ ", and the Program constructor then refuses the empty expression.
  naming.formula = "~ " + naming.formula;
  // Named inputs only: constants and data computed once say nothing.
  for (R_xlen_t i = 0; i < n_inputs; ++i)
    naming.labels.push_back(TYPEOF(VECTOR_ELT(exprs, i)) == SYMSXP
                                ? CHAR(STRING_ELT(labels, i))
                                : "");
  std::vector<tessel::expr::Input> inputs;
  for (R_xlen_t i = 0; i < n_inputs; ++i) {
    SEXP value = factory::force(VECTOR_ELT(exprs, i), env);
    // The Input made from this view points into its memory, so every run reads the current values
    // without evaluating the R expression again.
    ArmaContext* view = mapOrFetch(value, views);
    inputs.push_back(
        inputOf(view, integerData(kinds)[i], CHAR(STRING_ELT(labels, i))));
  }
  // The order must be kept, because arguments refer to earlier results by position.
  std::vector<tessel::expr::Step> steps;
  for (R_xlen_t i = 0; i < n_steps; ++i) {
    SEXP a = VECTOR_ELT(args, i);
    // The earlier check covered the outer list alone, so each entry's type is tested before it is
    // read.
    if (TYPEOF(a) != INTSXP) throw std::logic_error(kMissing);
    tessel::expr::Step step;
    step.op = integerData(ops)[i];
    step.text = CHAR(STRING_ELT(terms, i));
    // 1-based slots from R; 0 is an absent index.
    for (R_xlen_t k = 0; k < XLENGTH(a); ++k) {
      const int slot = integerData(a)[k];
      // No upper limit is tested here; Program refuses an argument that refers to its own step or
      // a later one.
      if (slot == NA_INTEGER || slot < 0) throw std::logic_error(kMissing);
      // With 2 inputs, slot 3 becomes 2, the result of the first step, and slot 0 becomes -1.
      step.args.push_back(slot - 1);
    }
    steps.push_back(step);
  }
  // The node's own storage is passed by reference, so the program writes its result straight into
  // the memory that other nodes read.
  switch (own->type) {
    case doubleT:
      return build(own->getDouble(), inputs, steps, naming);
    case vecT:
      return build(own->getVec(), inputs, steps, naming);
    case matT:
      return build(own->getMat(), inputs, steps, naming);
    default:
      throw std::logic_error(
          "ERROR: an expression node must hold real values (double, vec or "
          "mat).");
  }
}

// The operation table, for the R half's compiler: list(name, code, class).
// No C++ object lives in this frame, so an R error in an allocation is safe.
extern "C" SEXP expressionOps() {
  using tessel::expr::kOpRows;
  using tessel::expr::kOps;
  const R_xlen_t n = static_cast<R_xlen_t>(kOpRows);
  // Each new vector is protected before the next allocation, because any allocation in R may start
  // the garbage collector.
  SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, n));
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    // The new string is stored in a protected vector at once, so it needs no protection of its
    // own.
    SET_STRING_ELT(names, i, Rf_mkChar(kOps[i].name));
    INTEGER(codes)[i] = kOps[i].code;
    SET_STRING_ELT(classes, i,
                   Rf_mkChar(tessel::expr::op_class_name(kOps[i].cls)));
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, names);
  SET_VECTOR_ELT(out, 1, codes);
  SET_VECTOR_ELT(out, 2, classes);
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(labels, 0, Rf_mkChar("name"));
  SET_STRING_ELT(labels, 1, Rf_mkChar("code"));
  SET_STRING_ELT(labels, 2, Rf_mkChar("class"));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  // Five matches names, codes, classes, out and labels. Nothing is allocated between here and the
  // return, so out cannot be collected before R receives it.
  UNPROTECT(5);
  return out;
}
