// sweep_options.cpp: reading runSweep's options into updates.
#include "bridge/sweep_options.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/eval.h"
#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/bernoulli_gibbs.h"
#include "engine/updates/block_independence.h"
#include "engine/updates/block_walk.h"
#include "engine/updates/conjugate_beta_update.h"
#include "engine/updates/conjugate_family_update.h"
#include "engine/updates/conjugate_gamma_update.h"
#include "engine/updates/conjugate_normal_affine.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/elementwise_slice.h"
#include "engine/updates/elementwise_walk.h"
#include "engine/updates/lattice_slice.h"
#include "engine/updates/node_proposal.h"
#include "engine/updates/polya_gamma_update.h"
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

std::vector<double> reals(SEXP list, const char* name) {
  SEXP x = field(list, name);
  if (TYPEOF(x) != REALSXP)
    throw std::logic_error(std::string("ERROR: sweep option '") + name +
                           "' must be a real vector.");
  return std::vector<double>(REAL(x), REAL(x) + XLENGTH(x));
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

  tessel::Blanket blanket(SEXP item, tessel::MCMCObject* moved) const {
    std::vector<tessel::MCMCObject*> descendants;
    for (long d : indices(item, "descendants")) {
      tessel::MCMCObject* node = this->node(d).node;
      if (!node->isDeterministc())
        throw std::logic_error("ERROR: sweep descendant " + std::to_string(d) +
                               " is not a deterministic node.");
      descendants.push_back(node);
    }
    std::vector<const tessel::Likelihiood*> terms;
    for (long b : indices(item, "blanket")) terms.push_back(density(b));
    return tessel::Blanket(moved, descendants, terms);
  }

  std::unique_ptr<tessel::Update> update(SEXP item) const {
    const std::string kind = text(item, "kind");
    const std::string name = text(item, "name");
    const std::vector<long> at = indices(item, "node");
    if (at.size() != 1)
      throw std::logic_error("ERROR: sweep update of '" + name +
                             "' must name one node.");
    const NodeRef ref = node(at[0]);
    // The node's own proposal needs no real view of its storage.
    if (kind == "proposal") {
      if (ref.node->isObserved() || ref.node->isDeterministc() ||
          !ref.node->isStochastic())
        throw std::logic_error("ERROR: node '" + name +
                               "' is not a free node and cannot be updated.");
      return std::unique_ptr<tessel::Update>(
          new tessel::NodeProposal(blanket(item, ref.node)));
    }
    if (ref.data == nullptr || ref.node->isObserved() ||
        ref.node->isDeterministc() || !ref.node->isStochastic())
      throw std::logic_error(
          "ERROR: node '" + name +
          "' is not a free real node and cannot be updated.");
    tessel::Transform transform;
    const double t = number(item, "transform", 0.0);
    transform.kind = t == 1.0   ? tessel::Transform::kLog
                     : t == 2.0 ? tessel::Transform::kLogit
                                : tessel::Transform::kIdentity;
    transform.lower = number(item, "lower", 0.0);
    transform.upper = number(item, "upper", 1.0);
    if (transform.kind == tessel::Transform::kLogit &&
        !(transform.lower < transform.upper))
      throw std::logic_error("ERROR: node '" + name +
                             "' has bounds that are not increasing.");
    tessel::Blanket b = blanket(item, ref.node);
    if (kind == "slice")
      return std::unique_ptr<tessel::Update>(
          new tessel::SliceUpdate(b, ref.data, ref.n, transform));
    if (kind == "block")
      return std::unique_ptr<tessel::Update>(
          new tessel::BlockWalk(b, ref.data, ref.n, transform));
    if (kind == "bernoulli")
      return std::unique_ptr<tessel::Update>(
          new tessel::BernoulliGibbs(b, ref.data, ref.n));
    if (kind == "block_independence")
      return std::unique_ptr<tessel::Update>(
          new tessel::BlockIndependence(b, ref.data, ref.n, transform));
    if (kind == "lattice")
      return std::unique_ptr<tessel::Update>(
          new tessel::LatticeSlice(b, ref.data, ref.n));
    // Children of the count and positive families carry their kinds.
    if (field(item, "child_kinds") != R_NilValue &&
        (kind == "conjugate_gamma" || kind == "conjugate_normal" ||
         kind == "conjugate_beta"))
      return conjugateFamily(item, name, at[0], b);
    if (kind == "elementwise")
      return elementwise(item, name, ref, b, transform);
    if (kind == "conjugate_normal")
      return conjugateNormal(item, name, at[0], b);
    if (kind == "conjugate_gamma") return conjugateGamma(item, name, at[0], b);
    if (kind == "conjugate_beta") return conjugateBeta(item, name, at[0], b);
    if (kind == "polya_gamma") return polyaGamma(item, name, at[0], b);
    throw std::logic_error("ERROR: unknown update '" + kind + "' for node '" +
                           name + "'.");
  }

 private:
  SEXP object(long index) const {
    node(index);  // checks the index
    return args_[index - 1];
  }

  static tessel::LiveOperand operandOf(ArmaContext* view,
                                       const std::string& what) {
    switch (view->type) {
      case doubleT:
        return tessel::LiveOperand::of(view->getDouble());
      case vecT:
        return tessel::LiveOperand::of(view->getVec());
      case matT:
        return tessel::LiveOperand::of(view->getMat());
      default:
        throw std::logic_error("ERROR: " + what +
                               " must be real for an exact update.");
    }
  }

  // The view of an attribute as its factory forced it: a node it names is
  // found again, so the operand follows that node's moves.
  ArmaContext* attributeView(long index, const char* attribute) const {
    SEXP x = object(index);
    SEXP env = Rf_getAttrib(x, Rf_install("env"));
    SEXP expr = Rf_getAttrib(x, Rf_install(attribute));
    if (expr == R_NilValue)
      throw std::logic_error(std::string("ERROR: a node has no '") + attribute +
                             "' for an exact update.");
    return mapOrFetch(forceEval(expr, env, 10), state_.views);
  }

  tessel::LiveOperand attribute(long index, const char* name,
                                const std::string& node_name) const {
    return operandOf(
        attributeView(index, name),
        "'" + std::string(name) + "' of a node read by '" + node_name + "'");
  }

  tessel::LiveOperand valueOf(long index, const std::string& node_name) const {
    return operandOf(state_.views.at(rawAddress(object(index))),
                     "a node read by '" + node_name + "'");
  }

  const arma::Mat<double>& design(long predictor,
                                  const std::string& name) const {
    ArmaContext* view = attributeView(predictor, "X");
    if (view->type != matT)
      throw std::logic_error("ERROR: the predictor of '" + name +
                             "' needs a real matrix X for an exact update.");
    return view->getMat();
  }

  long single(SEXP item, const char* field_name,
              const std::string& name) const {
    const std::vector<long> v = indices(item, field_name);
    if (v.size() != 1)
      throw std::logic_error("ERROR: the update of '" + name + "' needs one " +
                             field_name + ".");
    return v[0];
  }

  tessel::NormalPrior normalPrior(long index, const std::string& name) const {
    return tessel::NormalPrior{attribute(index, "mu", name),
                               attribute(index, "tau", name)};
  }

  std::unique_ptr<tessel::Update> conjugateNormal(SEXP item,
                                                  const std::string& name,
                                                  long index,
                                                  tessel::Blanket& b) const {
    const std::string form = text(item, "form");
    const NodeRef ref = node(index);
    ArmaContext* own = state_.views.at(rawAddress(object(index)));
    const tessel::NormalPrior prior = normalPrior(index, name);
    if (form == "direct") {
      std::vector<tessel::NormalChild> children;
      for (long c : indices(item, "children"))
        children.push_back(
            tessel::NormalChild{valueOf(c, name), attribute(c, "tau", name)});
      return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalDirect(
          b, ref.data, ref.n, prior, children));
    }
    const long child = single(item, "children", name);
    const long predictor = single(item, "predictor", name);
    const tessel::NormalChild c{valueOf(child, name),
                                attribute(child, "tau", name)};
    if (form == "affine")
      return affineNormal(item, name, ref, b, prior, c, predictor);
    const bool fixed = node(child).node->isObserved();
    const arma::Mat<double>& X = design(predictor, name);
    if (form == "linear") {
      if (own->type != vecT)
        throw std::logic_error("ERROR: '" + name + "' must be a vector.");
      return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalLinear(
          b, own->getVec(), prior, X, c, fixed));
    }
    if (form == "grouped") {
      if (own->type != matT)
        throw std::logic_error("ERROR: '" + name + "' must be a matrix.");
      ArmaContext* group = attributeView(predictor, "group");
      if (group->type != ivecT)
        throw std::logic_error("ERROR: the groups of '" + name +
                               "' must be integers.");
      const arma::Col<int>& codes = group->getiVec();
      arma::uvec rows(codes.n_elem);
      for (arma::uword i = 0; i < codes.n_elem; ++i) {
        if (codes[i] < 1 ||
            static_cast<arma::uword>(codes[i]) > own->getMat().n_rows)
          throw std::logic_error("ERROR: a group of '" + name +
                                 "' is outside its rows.");
        rows[i] = static_cast<arma::uword>(codes[i] - 1);
      }
      return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalGrouped(
          b, own->getMat(), prior, X, rows, c, fixed));
    }
    throw std::logic_error("ERROR: unknown form of the update of '" + name +
                           "'.");
  }

  // Children whose mean is an expression node, affine in the node: the
  // coefficients come as 1-based (output, element, coef) triples.
  std::unique_ptr<tessel::Update> affineNormal(
      SEXP item, const std::string& name, const NodeRef& ref,
      tessel::Blanket& b, const tessel::NormalPrior& prior,
      const tessel::NormalChild& child, long predictor) const {
    ArmaContext* mean = state_.views.at(rawAddress(object(predictor)));
    if (mean->type != vecT && mean->type != matT)
      throw std::logic_error("ERROR: the mean read by '" + name +
                             "' must hold one value per row.");
    const arma::Mat<double>& mu =
        mean->type == vecT ? mean->getVec() : mean->getMat();
    const std::vector<long> output = indices(item, "output");
    const std::vector<long> element = indices(item, "element");
    tessel::AffineMap map;
    map.coef = reals(item, "coef");
    map.rows = mu.n_elem;
    for (long k : output) {
      if (k < 1 || static_cast<arma::uword>(k) > mu.n_elem)
        throw std::logic_error("ERROR: an affine coefficient of '" + name +
                               "' is outside its mean.");
      map.output.push_back(static_cast<arma::uword>(k - 1));
    }
    for (long e : element) {
      if (e < 1 || static_cast<arma::uword>(e) > ref.n)
        throw std::logic_error("ERROR: an affine coefficient of '" + name +
                               "' is outside the node.");
      map.element.push_back(static_cast<arma::uword>(e - 1));
    }
    return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalAffine(
        b, ref.data, ref.n, prior, std::move(map), mu, child));
  }

  std::unique_ptr<tessel::Update> conjugateGamma(SEXP item,
                                                 const std::string& name,
                                                 long index,
                                                 tessel::Blanket& b) const {
    const NodeRef ref = node(index);
    std::vector<tessel::PrecisionChild> children;
    for (long c : indices(item, "children"))
      children.push_back(
          tessel::PrecisionChild{valueOf(c, name), attribute(c, "mu", name)});
    return std::unique_ptr<tessel::Update>(new tessel::ConjugateGammaUpdate(
        b, ref.data, ref.n, attribute(index, "alpha", name),
        attribute(index, "beta", name), children));
  }

  std::unique_ptr<tessel::Update> conjugateBeta(SEXP item,
                                                const std::string& name,
                                                long index,
                                                tessel::Blanket& b) const {
    const NodeRef ref = node(index);
    std::vector<tessel::CountChild> children;
    const std::vector<long> binomial = indices(item, "binomial");
    for (long c : binomial)
      children.push_back(
          tessel::CountChild{valueOf(c, name), attribute(c, "n", name)});
    for (long c : indices(item, "bernoulli"))
      children.push_back(
          tessel::CountChild{valueOf(c, name), tessel::LiveOperand::of(one_)});
    return std::unique_ptr<tessel::Update>(new tessel::ConjugateBetaUpdate(
        b, ref.data, ref.n, attribute(index, "alpha", name),
        attribute(index, "beta", name), children));
  }

  std::unique_ptr<tessel::Update> polyaGamma(SEXP item, const std::string& name,
                                             long index,
                                             tessel::Blanket& b) const {
    ArmaContext* own = state_.views.at(rawAddress(object(index)));
    if (own->type != vecT)
      throw std::logic_error("ERROR: '" + name + "' must be a vector.");
    const long child = single(item, "children", name);
    const long predictor = single(item, "predictor", name);
    const tessel::LiveOperand y = valueOf(child, name);
    if (y.array == nullptr)
      throw std::logic_error("ERROR: the data of '" + name +
                             "' must hold one value per row.");
    const std::string family = text(item, "family");
    const tessel::LiveOperand trials = family == "binomial"
                                           ? attribute(child, "n", name)
                                           : tessel::LiveOperand::of(one_);
    return std::unique_ptr<tessel::Update>(new tessel::PolyaGammaUpdate(
        b, own->getVec(), normalPrior(index, name), design(predictor, name),
        *y.array, trials));
  }

  static const double one_;

  // How the elements of child k reach the node: 0-based elements and
  // factors from the plan, or the direct reach when absent.
  static tessel::ChildReach reachOf(SEXP item, R_xlen_t k,
                                    const std::string& name) {
    tessel::ChildReach reach;
    SEXP elements = field(item, "elements");
    SEXP factors = field(item, "factors");
    if (TYPEOF(elements) == VECSXP && k < XLENGTH(elements) &&
        VECTOR_ELT(elements, k) != R_NilValue) {
      SEXP e = VECTOR_ELT(elements, k);
      SEXP f = TYPEOF(factors) == VECSXP && k < XLENGTH(factors)
                   ? VECTOR_ELT(factors, k)
                   : R_NilValue;
      if (TYPEOF(e) != INTSXP || TYPEOF(f) != REALSXP ||
          XLENGTH(e) != XLENGTH(f))
        throw std::logic_error("ERROR: the update of '" + name +
                               "' has a malformed child reach.");
      for (R_xlen_t i = 0; i < XLENGTH(e); ++i) {
        const int at = INTEGER(e)[i];
        const double by = REAL(f)[i];
        if (at == NA_INTEGER || at < 0 || !(by > 0.0) || !std::isfinite(by))
          throw std::logic_error("ERROR: the update of '" + name +
                                 "' has a malformed child reach.");
        reach.element.push_back(static_cast<arma::uword>(at));
        reach.factor.push_back(by);
      }
    }
    return reach;
  }

  std::unique_ptr<tessel::Update> conjugateFamily(SEXP item,
                                                  const std::string& name,
                                                  long index,
                                                  tessel::Blanket& b) const {
    const NodeRef ref = node(index);
    const std::string family = text(item, "family");
    const std::vector<long> children = indices(item, "children");
    SEXP kinds = field(item, "child_kinds");
    if (TYPEOF(kinds) != STRSXP ||
        XLENGTH(kinds) != static_cast<R_xlen_t>(children.size()))
      throw std::logic_error("ERROR: the update of '" + name +
                             "' needs the kind of each child.");
    std::vector<tessel::FamilyChild> out;
    for (size_t k = 0; k < children.size(); ++k) {
      const std::string kind = CHAR(STRING_ELT(kinds, k));
      const long c = children[k];
      tessel::FamilyChild child{tessel::FamilyChild::kPoisson, valueOf(c, name),
                                tessel::LiveOperand(), reachOf(item, k, name)};
      if (kind == "poisson") {
        child.kind = tessel::FamilyChild::kPoisson;
      } else if (kind == "exponential") {
        child.kind = tessel::FamilyChild::kExponential;
      } else if (kind == "lognormal") {
        child.kind = tessel::FamilyChild::kLognormal;
        child.other = attribute(c, family == "normal" ? "tau" : "mu", name);
      } else if (kind == "student.t") {
        child.kind = tessel::FamilyChild::kStudent;
        child.other = attribute(c, family == "normal" ? "tau" : "mu", name);
        child.df = attribute(c, "df", name);
      } else if (kind == "negbin") {
        child.kind = tessel::FamilyChild::kNegbin;
        child.other = attribute(c, "r", name);
      } else {
        throw std::logic_error("ERROR: the update of '" + name +
                               "' cannot read a child of kind '" + kind + "'.");
      }
      out.push_back(child);
    }
    const char* a = family == "normal" ? "mu" : "alpha";
    const char* bb = family == "normal" ? "tau" : "beta";
    const tessel::LiveOperand pa = attribute(index, a, name);
    const tessel::LiveOperand pb = attribute(index, bb, name);
    if (family == "gamma")
      return std::unique_ptr<tessel::Update>(
          new tessel::ConjugateFamilyUpdate<tessel::ElementwiseGamma>(
              b, ref.data, ref.n, pa, pb, out));
    if (family == "normal")
      return std::unique_ptr<tessel::Update>(
          new tessel::ConjugateFamilyUpdate<tessel::ElementwiseNormal>(
              b, ref.data, ref.n, pa, pb, out));
    if (family == "beta")
      return std::unique_ptr<tessel::Update>(
          new tessel::ConjugateFamilyUpdate<tessel::ElementwiseBeta>(
              b, ref.data, ref.n, pa, pb, out));
    throw std::logic_error("ERROR: unknown family of the update of '" + name +
                           "'.");
  }

  std::unique_ptr<tessel::Update> elementwise(
      SEXP item, const std::string& name, const NodeRef& ref,
      tessel::Blanket& b, tessel::Transform transform) const {
    const std::vector<long> units = indices(item, "units");
    SEXP terms = field(item, "terms");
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
    if (field(item, "method") != R_NilValue && text(item, "method") == "slice")
      return std::unique_ptr<tessel::Update>(new tessel::ElementwiseSlice(
          b, ref.data, ref.n, transform, units, element_terms));
    return std::unique_ptr<tessel::Update>(new tessel::ElementwiseWalk(
        b, ref.data, ref.n, transform, units, element_terms));
  }

  const std::vector<SEXP>& args_;
  CallState& state_;
};

const double Builder::one_ = 1.0;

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
