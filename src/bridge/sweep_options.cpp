// sweep_options.cpp: reading runSweep's options into updates.
#include "bridge/sweep_options.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "bridge/arma_context.h"
#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/bernoulli_gibbs.h"
#include "engine/updates/block_walk.h"
#include "engine/updates/elementwise_walk.h"
#include "engine/updates/slice.h"

namespace {

SEXP field(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(list) != VECSXP || TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i)
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0)
      return VECTOR_ELT(list, i);
  return R_NilValue;
}

std::vector<long> indices(SEXP list, const char* name) {
  SEXP x = field(list, name);
  std::vector<long> out;
  if (x == R_NilValue) return out;
  if (TYPEOF(x) == INTSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
      if (INTEGER(x)[i] == NA_INTEGER)
        throw std::logic_error(std::string("ERROR: sweep option '") + name +
                               "' has a missing value.");
      out.push_back(INTEGER(x)[i]);
    }
  } else if (TYPEOF(x) == REALSXP) {
    for (R_xlen_t i = 0; i < XLENGTH(x); ++i) {
      const double v = REAL(x)[i];
      if (!(v == v) || v != static_cast<double>(static_cast<long>(v)))
        throw std::logic_error(std::string("ERROR: sweep option '") + name +
                               "' must hold whole numbers.");
      out.push_back(static_cast<long>(v));
    }
  } else {
    throw std::logic_error(std::string("ERROR: sweep option '") + name +
                           "' must be numeric.");
  }
  return out;
}

double number(SEXP list, const char* name, double fallback) {
  SEXP x = field(list, name);
  if (x == R_NilValue) return fallback;
  if ((TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) || XLENGTH(x) != 1)
    throw std::logic_error(std::string("ERROR: sweep option '") + name +
                           "' must be one number.");
  return Rf_asReal(x);
}

std::string text(SEXP list, const char* name) {
  SEXP x = field(list, name);
  if (TYPEOF(x) != STRSXP || XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING)
    throw std::logic_error(std::string("ERROR: sweep option '") + name +
                           "' must be one string.");
  return CHAR(STRING_ELT(x, 0));
}

/// The node of a call argument and the real storage it moves.
struct NodeRef {
  tessel::MCMCObject* node;
  double* data;
  arma::uword n;
};

class Builder {
 public:
  Builder(const std::vector<SEXP>& args, CallState& state)
      : args_(args), state_(state) {}

  NodeRef node(long index) const {
    if (index < 1 || index > static_cast<long>(args_.size()))
      throw std::logic_error("ERROR: sweep option names node " +
                             std::to_string(index) + ", which is not passed.");
    NodeRef ref{state_.node_list[index - 1], nullptr, 0};
    ArmaContext* view = state_.views.at(rawAddress(args_[index - 1]));
    switch (view->type) {
      case doubleT:
        ref.data = &view->getDouble();
        ref.n = 1;
        break;
      case vecT:
        ref.data = view->getVec().memptr();
        ref.n = view->getVec().n_elem;
        break;
      case matT:
        ref.data = view->getMat().memptr();
        ref.n = view->getMat().n_elem;
        break;
      default:
        break;
    }
    return ref;
  }

  const tessel::Likelihiood* density(long index) const {
    tessel::Stochastic* s = dynamic_cast<tessel::Stochastic*>(node(index).node);
    if (s == nullptr || s->likelihood_functor == nullptr)
      throw std::logic_error("ERROR: sweep option names node " +
                             std::to_string(index) +
                             " as a log-density, but it has none.");
    return s->likelihood_functor;
  }

  tessel::Blanket blanket(SEXP spec, tessel::MCMCObject* moved) const {
    std::vector<tessel::MCMCObject*> descendants;
    for (long d : indices(spec, "descendants")) {
      tessel::MCMCObject* node = this->node(d).node;
      if (!node->isDeterministc())
        throw std::logic_error("ERROR: sweep descendant " + std::to_string(d) +
                               " is not a deterministic node.");
      descendants.push_back(node);
    }
    std::vector<const tessel::Likelihiood*> terms;
    for (long b : indices(spec, "blanket")) terms.push_back(density(b));
    return tessel::Blanket(moved, descendants, terms);
  }

  std::unique_ptr<tessel::Update> update(SEXP spec) const {
    const std::string kind = text(spec, "kind");
    const std::string name = text(spec, "name");
    const std::vector<long> at = indices(spec, "node");
    if (at.size() != 1)
      throw std::logic_error("ERROR: sweep update of '" + name +
                             "' must name one node.");
    const NodeRef ref = node(at[0]);
    if (ref.data == nullptr || ref.node->isObserved() ||
        ref.node->isDeterministc() || !ref.node->isStochastic())
      throw std::logic_error("ERROR: node '" + name +
                             "' is not a free real node and cannot be updated.");
    tessel::Transform transform;
    const double t = number(spec, "transform", 0.0);
    transform.kind = t == 1.0   ? tessel::Transform::kLog
                     : t == 2.0 ? tessel::Transform::kLogit
                                : tessel::Transform::kIdentity;
    transform.lower = number(spec, "lower", 0.0);
    transform.upper = number(spec, "upper", 1.0);
    if (transform.kind == tessel::Transform::kLogit &&
        !(transform.lower < transform.upper))
      throw std::logic_error("ERROR: node '" + name +
                             "' has bounds that are not increasing.");
    tessel::Blanket b = blanket(spec, ref.node);
    if (kind == "slice")
      return std::unique_ptr<tessel::Update>(
          new tessel::SliceUpdate(b, ref.data, ref.n, transform));
    if (kind == "block")
      return std::unique_ptr<tessel::Update>(
          new tessel::BlockWalk(b, ref.data, ref.n, transform));
    if (kind == "bernoulli")
      return std::unique_ptr<tessel::Update>(
          new tessel::BernoulliGibbs(b, ref.data, ref.n));
    if (kind == "elementwise") return elementwise(spec, name, ref, b, transform);
    throw std::logic_error("ERROR: unknown update '" + kind + "' for node '" +
                           name + "'.");
  }

 private:
  std::unique_ptr<tessel::Update> elementwise(SEXP spec,
                                              const std::string& name,
                                              const NodeRef& ref,
                                              tessel::Blanket& b,
                                              tessel::Transform transform) const {
    const std::vector<long> units = indices(spec, "units");
    SEXP terms = field(spec, "terms");
    if (TYPEOF(terms) != VECSXP)
      throw std::logic_error("ERROR: element-wise update of '" + name +
                             "' needs its terms.");
    std::vector<tessel::ElementTerm> element_terms;
    for (R_xlen_t k = 0; k < XLENGTH(terms); ++k) {
      SEXP term = VECTOR_ELT(terms, k);
      const std::vector<long> at = indices(term, "node");
      if (at.size() != 1)
        throw std::logic_error("ERROR: a term of '" + name +
                               "' must name one node.");
      const tessel::ElementwiseLikelihood* per_element =
          dynamic_cast<const tessel::ElementwiseLikelihood*>(density(at[0]));
      if (per_element == nullptr)
        throw std::logic_error("ERROR: node '" + name +
                               "' cannot be updated element by element: a "
                               "log-density it enters has no element form.");
      element_terms.push_back(
          tessel::ElementTerm{per_element, indices(term, "map")});
    }
    return std::unique_ptr<tessel::Update>(new tessel::ElementwiseWalk(
        b, ref.data, ref.n, transform, units, element_terms));
  }

  const std::vector<SEXP>& args_;
  CallState& state_;
};

}  // namespace

SweepModel buildSweepModel(SEXP options, const std::vector<SEXP>& args,
                           CallState& state) {
  SweepModel model;
  for (tessel::MCMCObject* node : state.node_list) {
    if (!node->isObserved()) model.recorded.push_back(node);
    tessel::Stochastic* s = dynamic_cast<tessel::Stochastic*>(node);
    if (s != nullptr && s->likelihood_functor != nullptr)
      model.terms.push_back(s->likelihood_functor);
  }
  SEXP updates = field(options, "updates");
  if (updates == R_NilValue) return model;
  if (TYPEOF(updates) != VECSXP)
    throw std::logic_error("ERROR: sweep option 'updates' must be a list.");
  Builder builder(args, state);
  for (R_xlen_t i = 0; i < XLENGTH(updates); ++i)
    model.updates.push_back(builder.update(VECTOR_ELT(updates, i)));
  return model;
}
