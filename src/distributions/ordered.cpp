// ordered.cpp: factory of ordered categorical nodes.
#include "distributions/ordered.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "bridge/dispatch.h"
#include "bridge/param_factory.h"

namespace {

// Builds ordered categorical nodes: it checks sizes the kernel takes on trust, then picks a
// template instance for the value type, eta type and link. createOrdered resolves the parameters,
// cutpoints and link first, then two nested visits fix the types and bind makes the node. Whether
// the cutpoints increase is not checked here, since the kernel tests that at each evaluation and
// scores -Inf.
const factory::ParamNames kNames = {
    {"eta", "cutpoints"},
    "ERROR: createOrdered, missing or null argument.",
    "ERROR: ordered must be a continuous variable type (double, vec, or mat).",
    "ERROR: invalid type used in ordered distribution."};

// The unique_ptr frees the node if allocating the functor throws; release then hands ownership to
// the caller. The functor refers to node->value, so it scores what the node holds.
template <typename T, typename E, typename Link>
tessel::MCMCObject* bind(T& value, E& eta, const double* cut, arma::uword m,
                         bool observed, const double* w) {
  using F = tessel::OrderedLikelihood<T, E, Link>;
  if (observed) {
    std::unique_ptr<tessel::Observed<T> > node(new tessel::Observed<T>(value));
    node->likelihood_functor = new F(node->value, eta, cut, m, w);
    return node.release();
  }
  // m cutpoints separate m + 1 categories: 3 cutpoints give values 1 to 4. Weights are left out
  // because weightsOf rejects them for unobserved nodes.
  std::unique_ptr<tessel::CategoricalStochastic<T> > node(
      new tessel::CategoricalStochastic<T>(value, m + 1));
  node->likelihood_functor = new F(node->value, eta, cut, m);
  return node.release();
}

// The cutpoints' storage and count: one value, or a vector (or a matrix
// with one row or column) of K - 1.
const double* cutpointsOf(ArmaContext* view, arma::uword& m) {
  switch (view->type) {
    case doubleT:
      m = 1;
      return &view->getDouble();
    case vecT:
      m = view->getVec().n_elem;
      return view->getVec().memptr();
    case matT:
      // A single row or column lies contiguous in memory, so a 1 x 3 matrix reads like a vector of
      // 3; a 2 x 2 matrix falls through to null.
      if (view->getMat().n_rows == 1 || view->getMat().n_cols == 1) {
        m = view->getMat().n_elem;
        return view->getMat().memptr();
      }
      break;
    default:
      break;
  }
  m = 0;
  return nullptr;
}

// The weights of observed data: a double vector of one finite value of 0 or
// more per element, held by the node for the whole run; null when absent.
const double* weightsOf(SEXP node, arma::uword n, bool observed) {
  SEXP w = Rf_getAttrib(node, Rf_install("weights"));
  if (w == R_NilValue) return nullptr;
  // The type is tested before REAL reads the data, so integer weights are refused too.
  if (!observed || TYPEOF(w) != REALSXP ||
      static_cast<arma::uword>(XLENGTH(w)) != n)
    throw std::logic_error(
        "ERROR: createOrdered, weights must be one number per element of "
        "observed data.");
  const double* p = REAL(w);
  // Written as a negated condition so that NaN, which fails every comparison, is rejected as well.
  for (arma::uword i = 0; i < n; ++i)
    if (!(p[i] >= 0.0 && std::isfinite(p[i])))
      throw std::logic_error(
          "ERROR: createOrdered, weights must be finite and 0 or more.");
  return p;
}

bool isProbit(SEXP node) {
  SEXP link = Rf_getAttrib(node, Rf_install("link"));
  // Without a link attribute the node uses logit.
  if (link == R_NilValue) return false;
  if (TYPEOF(link) != STRSXP || XLENGTH(link) != 1)
    throw std::logic_error(
        "ERROR: createOrdered, link must be \"logit\" or \"probit\".");
  const char* name = CHAR(STRING_ELT(link, 0));
  if (std::strcmp(name, "probit") == 0) return true;
  if (std::strcmp(name, "logit") == 0) return false;
  throw std::logic_error(
      "ERROR: createOrdered, link must be \"logit\" or \"probit\".");
}

}  // namespace

tessel::MCMCObject* createOrdered(SEXP node, ViewMap& views,
                                  const BuildOptions&) {
  bool observed = false;
  std::vector<ArmaContext*> params =
      factory::viewParams(node, views, kNames, observed);
  ArmaContext* own = views.at(rawAddress(node));
  ArmaContext* eta = params[0];
  arma::uword m = 0;
  const double* cut = cutpointsOf(params[1], m);
  // The m test catches an empty vector, whatever its pointer; one cutpoint, giving two categories,
  // is the least accepted.
  if (cut == nullptr || m == 0)
    throw std::logic_error(
        "ERROR: createOrdered, cutpoints must be a vector of K - 1 values.");
  const bool probit = isProbit(node);
  return factory::visitReal(
      own, kNames.value_type, [&](auto& value) -> tessel::MCMCObject* {
        using T = typename std::decay<decltype(value)>::type;
        const arma::uword n = tessel::kernel::shape_of(value).n();
        if (n == 0)
          throw std::logic_error(
              "ERROR: createOrdered, the node has no elements.");
        return factory::visitReal(
            eta, kNames.param_type, [&](auto& e) -> tessel::MCMCObject* {
              using E = typename std::decay<decltype(e)>::type;
              const arma::uword ne = tessel::kernel::shape_of(e).n();
              // A scalar eta serves all elements, but an array must match n: ordered_logp loops
              // over the value's count without combining shapes, so a shorter eta would be read
              // past its end. Only counts are compared, so a 2 x 3 eta fits a vector of 6.
              if (tessel::kernel::shape_of(e).array && ne != n)
                throw std::logic_error(
                    "ERROR: createOrdered, eta must be one value or one per "
                    "element.");
              const double* w = weightsOf(node, n, observed);
              // The link becomes a template argument here, so the kernel does not choose it again
              // per element.
              if (probit)
                return bind<T, E, tessel::ordered::Probit>(value, e, cut, m,
                                                           observed, w);
              return bind<T, E, tessel::ordered::Logit>(value, e, cut, m,
                                                        observed, w);
            });
      });
}
