// categorical.cpp: factory of categorical nodes.
#include "distributions/categorical.h"

#include <memory>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

// Turns an R categorical node into a C++ one. The value and p are looked up in the view map, the
// value's type, the form of p and the logarithm are settled at run time, and bind then
// instantiates the matching node and attaches its likelihood. K is never passed in by the caller:
// it is the length of a vector p or the column count of a matrix p. The likelihood keeps a
// reference to p, so p's storage has to outlive the node.
const factory::ParamNames kNames = {
    {"p"},
    "ERROR: createCategorical, missing or null argument.",
    "ERROR: categorical must be a continuous variable type (double, vec, or "
    "mat).",
    "ERROR: invalid type used in categorical distribution."};

template <typename T, typename P, typename Log>
tessel::MCMCObject* bind(T& value, P& p, arma::uword k, bool observed) {
  using F = tessel::CategoricalLikelihood<T, P, Log>;
  if (observed) {
    std::unique_ptr<tessel::Observed<T> > node(new tessel::Observed<T>(value));
    // The functor gets the node's own value member, so it scores what the node holds; the
    // unique_ptr frees the node if this allocation throws.
    node->likelihood_functor = new F(node->value, p);
    return node.release();
  }
  // Only a free node needs K, because its jump draws among the K categories.
  std::unique_ptr<tessel::CategoricalStochastic<T> > node(
      new tessel::CategoricalStochastic<T>(value, k));
  node->likelihood_functor = new F(node->value, p);
  return node.release();
}

}  // namespace

tessel::MCMCObject* createCategorical(SEXP node, ViewMap& views,
                                      const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> params =
      factory::viewParams(node, views, kNames, observed);
  ArmaContext* own = views.at(rawAddress(node));
  ArmaContext* p = params[0];
  if (!factory::isReal(p)) throw std::logic_error(kNames.param_type);
  return factory::visitReal(
      own, kNames.value_type, [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        const arma::uword n = tessel::kernel::shape_of(value).n();
        if (n == 0)
          throw std::logic_error(
              "ERROR: createCategorical, the node has no elements.");
        const bool exact = opts.exact_log;
        // A vector is shared by all elements, so its length is K whatever n is; an empty one falls
        // through to the error below.
        if (p->type == vecT && p->getVec().n_elem > 0) {
          arma::Col<double>& w = p->getVec();
          if (exact)
            return bind<T, arma::Col<double>, tessel::ExactLog>(
                value, w, w.n_elem, observed);
          return bind<T, arma::Col<double>, tessel::FastLog>(value, w, w.n_elem,
                                                             observed);
        }
        // The kernel indexes row i without a bounds check, so the row count must equal n: for 4
        // elements a 4 x 3 matrix gives K = 3, while a 3 x 4 one is refused.
        if (p->type == matT && p->getMat().n_rows == n &&
            p->getMat().n_cols > 0) {
          arma::Mat<double>& w = p->getMat();
          if (exact)
            return bind<T, arma::Mat<double>, tessel::ExactLog>(
                value, w, w.n_cols, observed);
          return bind<T, arma::Mat<double>, tessel::FastLog>(value, w, w.n_cols,
                                                             observed);
        }
        throw std::logic_error(
            "ERROR: createCategorical, p must be a vector of K probabilities "
            "or a matrix with one row of K per element.");
      });
}
