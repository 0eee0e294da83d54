// mvnormal.cpp: factory of multivariate normal nodes.
#include "distributions/mvnormal.h"

#include <memory>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

// Builds multivariate normal nodes from a mean and a K x K precision matrix. The value's type sets
// the layout: a vector is one draw of length K, a matrix holds one draw per row. All shapes are
// checked before a node is made, because the kernels index raw memory by these sizes; the mean's
// type and the log variant then become template arguments of the functor.
const factory::ParamNames kNames = {
    {"mu", "tau"},
    "ERROR: createMvnormal, missing or null argument.",
    "ERROR: mvnormal must be a continuous variable type (double, vec, or "
    "mat).",
    "ERROR: invalid type used in mvnormal distribution."};

template <typename T, typename M, typename Log>
tessel::MCMCObject* bind(T& value, M& mu, arma::Mat<double>& tau,
                         bool observed) {
  using F = tessel::MvnormalLikelihood<T, M, Log>;
  if (observed) {
    std::unique_ptr<tessel::Observed<T> > node(new tessel::Observed<T>(value));
    // The functor is bound to the node's own value member, so calc reads what the node holds. The
    // unique_ptr frees the node if this allocation throws.
    node->likelihood_functor = new F(node->value, mu, tau);
    return node.release();
  }
  // The free node also takes tau, since its constructor factors the matrix as it stands now to
  // shape the jump steps.
  std::unique_ptr<tessel::MvnormalStochastic<T> > node(
      new tessel::MvnormalStochastic<T>(value, tau));
  node->likelihood_functor = new F(node->value, mu, tau);
  return node.release();
}

template <typename T, typename M>
tessel::MCMCObject* bindLog(T& value, M& mu, arma::Mat<double>& tau,
                            bool observed, bool exact) {
  // Turns the run-time option into a type here, once per node, so the kernel has no branch on it
  // for each term.
  if (exact) return bind<T, M, tessel::ExactLog>(value, mu, tau, observed);
  return bind<T, M, tessel::FastLog>(value, mu, tau, observed);
}

}  // namespace

tessel::MCMCObject* createMvnormal(SEXP node, ViewMap& views,
                                   const BuildOptions& opts) {
  bool observed = false;
  std::vector<ArmaContext*> params =
      factory::viewParams(node, views, kNames, observed);
  ArmaContext* own = views.at(rawAddress(node));
  ArmaContext* mu = params[0];
  ArmaContext* tau = params[1];
  if (!factory::isReal(mu) || !factory::isReal(tau))
    throw std::logic_error(kNames.param_type);
  if (!factory::isReal(own)) throw std::logic_error(kNames.value_type);
  const bool exact = opts.exact_log;
  auto build = [&](auto& value, arma::uword rows,
                   arma::uword k) -> tessel::MCMCObject* {
    if (tau->type != matT || tau->getMat().n_rows != k ||
        tau->getMat().n_cols != k)
      throw std::logic_error(
          "ERROR: createMvnormal, tau must be a K x K matrix, K the length of "
          "a draw.");
    arma::Mat<double>& t = tau->getMat();
    if (mu->type == doubleT)
      return bindLog(value, mu->getDouble(), t, observed, exact);
    // A vector mean is shared by every row of a matrix of draws.
    if (mu->type == vecT && mu->getVec().n_elem == k)
      return bindLog(value, mu->getVec(), t, observed, exact);
    if (mu->type == matT) {
      const arma::Mat<double>& m = mu->getMat();
      // With one draw, a mean of K = 4 may be 1 x 4 or 4 x 1, as both lie in memory in the same
      // order, but 2 x 2 is refused despite its 4 elements. With 5 draws it must be exactly 5 x 4.
      const bool fits = rows == 1
                            ? m.n_elem == k && (m.n_rows == 1 || m.n_cols == 1)
                            : m.n_rows == rows && m.n_cols == k;
      if (fits) return bindLog(value, mu->getMat(), t, observed, exact);
    }
    throw std::logic_error(
        "ERROR: createMvnormal, mu must be a number, a vector of K values or "
        "a matrix of the value's shape.");
  };
  switch (own->type) {
    case vecT:
      // An empty value would give K = 0, so it falls through to the error below.
      if (own->getVec().n_elem > 0)
        return build(own->getVec(), 1, own->getVec().n_elem);
      break;
    case matT:
      if (own->getMat().n_elem > 0)
        return build(own->getMat(), own->getMat().n_rows, own->getMat().n_cols);
      break;
    default:
      break;
  }
  throw std::logic_error(
      "ERROR: createMvnormal, the value must be a vector (one draw) or a "
      "matrix with one draw per row.");
}
