// dirichlet.cpp: factory of Dirichlet nodes.
#include "distributions/dirichlet.h"

#include <memory>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

// Builds Dirichlet nodes from R objects. The value fixes the layout, one simplex for a vector or
// one per row for a matrix, and alpha is then checked against that layout before bindLog and bind
// choose the logarithm and create the node with its likelihood. The kernel reads alpha by raw
// offsets, so the shape check has to come before any node is built.
const factory::ParamNames kNames = {
    {"alpha"},
    "ERROR: createDirichlet, missing or null argument.",
    "ERROR: dirichlet must be a continuous variable type (double, vec, or "
    "mat).",
    "ERROR: invalid type used in dirichlet distribution."};

template <typename T, typename A, typename Log>
tessel::MCMCObject* bind(T& value, A& alpha, bool observed) {
  using F = tessel::DirichletLikelihood<T, A, Log>;
  if (observed) {
    std::unique_ptr<tessel::Observed<T> > node(new tessel::Observed<T>(value));
    node->likelihood_functor = new F(node->value, alpha);
    return node.release();
  }
  std::unique_ptr<tessel::DirichletStochastic<T> > node(
      new tessel::DirichletStochastic<T>(value));
  node->likelihood_functor = new F(node->value, alpha);
  return node.release();
}

// Turns the run-time choice of logarithm into a template argument, so the kernel does not test it
// per term.
template <typename T, typename A>
tessel::MCMCObject* bindLog(T& value, A& alpha, bool observed, bool exact) {
  if (exact) return bind<T, A, tessel::ExactLog>(value, alpha, observed);
  return bind<T, A, tessel::FastLog>(value, alpha, observed);
}

// Whether alpha (a vector or matrix) fits a value of rows x k: k shared
// values, or one per component.
bool alphaFits(const arma::Mat<double>& alpha, bool alpha_is_vec,
               arma::uword rows, arma::uword k) {
  if (alpha_is_vec) return alpha.n_elem == k;
  // With one row the kernel's offset r + c * rows is just c, so a 1 x K and a K x 1 matrix read
  // the same; a 2 x 2 alpha for K = 4 has the right count but is still refused.
  if (rows == 1)
    return alpha.n_elem == k && (alpha.n_rows == 1 || alpha.n_cols == 1);
  return alpha.n_rows == rows && alpha.n_cols == k;
}

}  // namespace

tessel::MCMCObject* createDirichlet(SEXP node, ViewMap& views,
                                    const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> params =
      factory::viewParams(node, views, kNames, observed);
  ArmaContext* own = views.at(rawAddress(node));
  ArmaContext* a = params[0];
  if (!factory::isReal(a)) throw std::logic_error(kNames.param_type);
  if (!factory::isReal(own)) throw std::logic_error(kNames.value_type);
  const bool exact = opts.exact_log;
  const char* shape_message =
      "ERROR: createDirichlet, the value must be a vector, or a matrix with "
      "one simplex per row, of 2 or more components.";
  // Generic over the value's type, so the vector and matrix cases share one set of checks; rows
  // and k come from the caller because a vector's simplex runs down its length.
  auto build = [&](auto& value, arma::uword rows,
                   arma::uword k) -> tessel::MCMCObject* {
    if (k < 2 || rows == 0) throw std::logic_error(shape_message);
    // A single number serves every component, so there is no shape to check.
    if (a->type == doubleT)
      return bindLog(value, a->getDouble(), observed, exact);
    const bool is_vec = a->type == vecT;
    // A column vector is also a matrix in Armadillo, so one reference serves the check for both;
    // the typed getter is called again below to keep the vector type.
    arma::Mat<double>& alpha = is_vec ? a->getVec() : a->getMat();
    if (!alphaFits(alpha, is_vec, rows, k))
      throw std::logic_error(
          "ERROR: createDirichlet, alpha must be a number, a vector of K "
          "values or a matrix of the value's shape.");
    // A vector alpha keeps its type: the kernel reads it as shared by rows.
    if (is_vec) return bindLog(value, a->getVec(), observed, exact);
    return bindLog(value, a->getMat(), observed, exact);
  };
  switch (own->type) {
    case vecT:
      return build(own->getVec(), 1, own->getVec().n_elem);
    case matT:
      // A 5 x 3 value is five simplexes of three components each.
      return build(own->getMat(), own->getMat().n_rows, own->getMat().n_cols);
    default:
      throw std::logic_error(shape_message);
  }
}
