// wishart.cpp: factory of Wishart nodes.
#include "distributions/wishart.h"

#include <memory>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

// The order of the names fixes the positions read in createWishart: R is params[0] and df is
// params[1].
const factory::ParamNames kNames = {
    {"R", "df"},
    "ERROR: createWishart, missing or null argument.",
    "ERROR: wishart must be a continuous variable type (double, vec, or mat).",
    "ERROR: invalid type used in wishart distribution."};

// Builds the node first, so that the functor can refer to the node's value. The functor also keeps
// references to r and df, which must outlive the node. The unique_ptr frees the node if creating
// the functor throws.
template <typename Log>
tessel::MCMCObject* bind(arma::Mat<double>& value, arma::Mat<double>& r,
                         double& df, bool observed) {
  using F = tessel::WishartLikelihood<Log>;
  if (observed) {
    std::unique_ptr<tessel::Observed<arma::Mat<double> > > node(
        new tessel::Observed<arma::Mat<double> >(value));
    node->likelihood_functor = new F(node->value, r, df);
    return node.release();
  }
  std::unique_ptr<tessel::WishartStochastic> node(
      new tessel::WishartStochastic(value));
  node->likelihood_functor = new F(node->value, r, df);
  return node.release();
}

}  // namespace

tessel::MCMCObject* createWishart(SEXP node, ViewMap& views,
                                  const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> params =
      factory::viewParams(node, views, kNames, observed);
  ArmaContext* own = views.at(rawAddress(node));
  ArmaContext* r = params[0];
  ArmaContext* df = params[1];
  if (!factory::isReal(r) || !factory::isReal(df))
    throw std::logic_error(kNames.param_type);
  if (!factory::isReal(own)) throw std::logic_error(kNames.value_type);
  // The type is tested first, so getMat() is reached only for a matrix. A 2 x 3 or an empty value
  // is refused here; positive definiteness is left to the density, which returns -Inf without it.
  if (own->type != matT || own->getMat().n_rows != own->getMat().n_cols ||
      own->getMat().n_elem == 0)
    throw std::logic_error(
        "ERROR: createWishart, the value must be a square matrix.");
  arma::Mat<double>& value = own->getMat();
  // The density factors R in a workspace sized from the value and indexes both matrices together,
  // so their sizes must agree.
  if (r->type != matT || r->getMat().n_rows != value.n_rows ||
      r->getMat().n_cols != value.n_cols)
    throw std::logic_error(
        "ERROR: createWishart, R must be a matrix of the value's size.");
  // The functor holds df as a reference to one double, so even a 1 x 1 matrix is refused.
  if (df->type != doubleT)
    throw std::logic_error("ERROR: createWishart, df must be a single number.");
  if (opts.exact_log)
    return bind<tessel::ExactLog>(value, r->getMat(), df->getDouble(),
                                  observed);
  return bind<tessel::FastLog>(value, r->getMat(), df->getDouble(), observed);
}
