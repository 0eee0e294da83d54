// family_terms.cpp: reading the children of the family updates.
#include "bridge/updates/family_terms.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/updates/conjugate_family_update.h"

namespace {

/// One child: its position in the call, its kind and how its elements
/// reach the node's.
struct FamilyTerm {
  long child;
  // Kept as text and not checked on reading; buildFamilyUpdate refuses a kind it does not know.
  std::string kind;
  // Both of its vectors stay empty for the direct reach.
  tessel::ChildReach reach;
};

// 0-based elements and factors from the plan, or the direct reach when
// absent.
tessel::ChildReach reachOf(const UpdateItem& item, R_xlen_t k) {
  // Returned unchanged when the plan has no elements list, when that list is shorter than k + 1,
  // or when its entry k is NULL.
  tessel::ChildReach reach;
  SEXP elements = item.fields.get("elements");
  SEXP factors = item.fields.get("factors");
  if (TYPEOF(elements) == VECSXP && k < XLENGTH(elements) &&
      VECTOR_ELT(elements, k) != R_NilValue) {
    SEXP e = VECTOR_ELT(elements, k);
    // Missing factors become R_NilValue, which fails the REALSXP test below. Elements without
    // factors are therefore an error and do not get a default factor of 1.
    SEXP f = TYPEOF(factors) == VECSXP && k < XLENGTH(factors)
                 ? VECTOR_ELT(factors, k)
                 : R_NilValue;
    // The types are tested before INTEGER() and REAL() are used, and equal lengths let one index
    // run over both vectors.
    if (TYPEOF(e) != INTSXP || TYPEOF(f) != REALSXP || XLENGTH(e) != XLENGTH(f))
      throw std::logic_error("ERROR: the update of '" + item.name +
                             "' has a malformed child reach.");
    for (R_xlen_t i = 0; i < XLENGTH(e); ++i) {
      const int at = INTEGER(e)[i];
      const double by = REAL(f)[i];
      // Writing the test as !(by > 0.0) also catches NaN, which fails every comparison; the
      // isfinite test then removes infinity.
      if (at == NA_INTEGER || at < 0 || !(by > 0.0) || !std::isfinite(by))
        throw std::logic_error("ERROR: the update of '" + item.name +
                               "' has a malformed child reach.");
      // Positions are already 0-based, so nothing is subtracted. Elements 0, 0, 1 with factors 1,
      // 2, 0.5 put 1 and 0.5 at the third place of the two vectors.
      reach.element.push_back(static_cast<arma::uword>(at));
      reach.factor.push_back(by);
    }
  }
  return reach;
}

std::vector<FamilyTerm> readTerms(const UpdateItem& item) {
  const std::vector<long> children = item.fields.indices("children");
  const std::vector<std::string> kinds = item.fields.texts("child_kinds");
  // Children and kinds are paired by position, so a list that is too short would be read past its
  // end.
  if (kinds.size() != children.size())
    throw std::logic_error("ERROR: the update of '" + item.name +
                           "' needs the kind of each child.");
  std::vector<FamilyTerm> out;
  for (size_t k = 0; k < children.size(); ++k)
    out.push_back(FamilyTerm{children[k], kinds[k],
                             reachOf(item, static_cast<R_xlen_t>(k))});
  return out;
}

}  // namespace

// Each child becomes a FamilyChild holding its data, its reach and the operands its kind needs.
// The node's own two parameters are then added, and the family picks which instance of
// ConjugateFamilyUpdate takes them all.
std::unique_ptr<tessel::Update> buildFamilyUpdate(const UpdateItem& item,
                                                  const UpdateContext& context,
                                                  const char* family) {
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  const std::string& name = item.name;
  // Decides two things below: which attribute is read from a normal, lognormal or Student t child,
  // and the names of the node's own parameters.
  const bool normal = std::strcmp(family, "normal") == 0;
  std::vector<tessel::FamilyChild> out;
  for (const FamilyTerm& term : readTerms(item)) {
    const long c = term.child;
    // The kind given here is a starting value; each branch below sets it or throws. The empty
    // operand stays as it is for Poisson and exponential children, which need no second one.
    tessel::FamilyChild child{tessel::FamilyChild::kPoisson,
                              context.valueOf(c, name), tessel::LiveOperand(),
                              term.reach};
    if (term.kind == "poisson") {
      child.kind = tessel::FamilyChild::kPoisson;
    } else if (term.kind == "exponential") {
      child.kind = tessel::FamilyChild::kExponential;
    } else if (term.kind == "lognormal") {
      child.kind = tessel::FamilyChild::kLognormal;
      // A normal node is paired with the child's tau, while for the other families the child's mu
      // is read.
      child.other = context.attribute(c, normal ? "tau" : "mu", name);
    } else if (term.kind == "student.t") {
      child.kind = tessel::FamilyChild::kStudent;
      child.other = context.attribute(c, normal ? "tau" : "mu", name);
      // Set for Student t children alone.
      child.df = context.attribute(c, "df", name);
    } else if (term.kind == "normal") {
      child.kind = tessel::FamilyChild::kNormal;
      child.other = context.attribute(c, normal ? "tau" : "mu", name);
    } else if (term.kind == "binomial") {
      child.kind = tessel::FamilyChild::kBinomial;
      child.other = context.attribute(c, "n", name);
    } else if (term.kind == "bernoulli") {
      // A Bernoulli child is a binomial one with a single trial, so it reuses that kind with a
      // constant in place of n.
      child.kind = tessel::FamilyChild::kBinomial;
      child.other = tessel::LiveOperand::of(UpdateContext::one);
    } else if (term.kind == "negbin") {
      child.kind = tessel::FamilyChild::kNegbin;
      child.other = context.attribute(c, "r", name);
    } else {
      // Stops an unknown kind here, which would otherwise go on as the Poisson starting value.
      throw std::logic_error("ERROR: the update of '" + name +
                             "' cannot read a child of kind '" + term.kind +
                             "'.");
    }
    // Children keep the order of the description.
    out.push_back(child);
  }
  // A normal node has mu and tau; gamma and beta nodes both have alpha and beta.
  const tessel::LiveOperand pa =
      context.attribute(item.node, normal ? "mu" : "alpha", name);
  const tessel::LiveOperand pb =
      context.attribute(item.node, normal ? "tau" : "beta", name);
  if (std::strcmp(family, "gamma") == 0)
    return std::unique_ptr<tessel::Update>(
        new tessel::ConjugateFamilyUpdate<tessel::ElementwiseGamma>(
            b, ref.data, ref.n, pa, pb, out));
  if (normal)
    return std::unique_ptr<tessel::Update>(
        new tessel::ConjugateFamilyUpdate<tessel::ElementwiseNormal>(
            b, ref.data, ref.n, pa, pb, out));
  // Reached by any family text other than "gamma" and "normal", so the caller has to pass one of
  // the three names.
  return std::unique_ptr<tessel::Update>(
      new tessel::ConjugateFamilyUpdate<tessel::ElementwiseBeta>(
          b, ref.data, ref.n, pa, pb, out));
}
