// build_impute.cpp: draws of the missing elements of observed data.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/impute.h"

namespace {

// Ties the kind as it is spelled in an item to the engine's family.
struct FamilyName {
  const char* kind;
  tessel::ImputeFamily family;
};

// Matching is exact, so "negbin" and "negbin.mean" are separate entries. A new family needs a row
// here, or familyOf() throws for it.
const FamilyName kFamilies[] = {
    {"normal", tessel::ImputeFamily::kNormal},
    {"lognormal", tessel::ImputeFamily::kLognormal},
    {"student.t", tessel::ImputeFamily::kStudentT},
    {"uniform", tessel::ImputeFamily::kUniform},
    {"gamma", tessel::ImputeFamily::kGamma},
    {"beta", tessel::ImputeFamily::kBeta},
    {"exponential", tessel::ImputeFamily::kExponential},
    {"bernoulli", tessel::ImputeFamily::kBernoulli},
    {"binomial", tessel::ImputeFamily::kBinomial},
    {"poisson", tessel::ImputeFamily::kPoisson},
    {"negbin", tessel::ImputeFamily::kNegbin},
    {"negbin.mean", tessel::ImputeFamily::kNegbinMean},
};

tessel::ImputeFamily familyOf(const UpdateItem& item) {
  const std::string kind = item.fields.text("family");
  for (const FamilyName& f : kFamilies)
    if (kind == f.kind) return f.family;
  throw std::logic_error("ERROR: the missing values of '" + item.name +
                         "' cannot be imputed: its kind '" + kind +
                         "' has no imputation.");
}

}  // namespace

// Builds the update from 0-based missing positions and the node's own parameters. The node must be
// observed here, whereas block members elsewhere must not be.
std::unique_ptr<tessel::Update> buildImpute(const UpdateItem& item,
                                            const UpdateContext& context) {
  const NodeRef ref = context.node(item.node);
  if (!ref.node->isObserved() || ref.data == nullptr)
    throw std::logic_error("ERROR: node '" + item.name +
                           "' is not observed real data; only the missing "
                           "values of data are imputed.");
  std::vector<arma::uword> missing;
  for (long i : item.fields.indices("missing")) {
    // In a node of 5 elements, positions 1 to 5 become 0 to 4, while 0 and 6 throw.
    if (i < 1 || static_cast<arma::uword>(i) > ref.n)
      throw std::logic_error("ERROR: a missing element of '" + item.name +
                             "' is outside the node.");
    missing.push_back(static_cast<arma::uword>(i - 1));
  }
  // The operands carry no names, so their order in the params field is what tells them apart.
  std::vector<tessel::LiveOperand> params;
  for (const std::string& p : item.fields.texts("params"))
    params.push_back(context.attribute(item.node, p.c_str(), item.name));
  std::unique_ptr<tessel::ImputeMissing> update(new tessel::ImputeMissing(
      familyOf(item), ref.data, ref.n, std::move(missing), std::move(params)));
  // Runs once at build time, before the update is handed to the caller.
  update->fill();
  // History is kept only when the record field is nonzero; without the field, the default 0.0
  // turns it off.
  update->values()->save_history = item.fields.number("record", 0.0) != 0.0;
  // The pointer keeps its concrete type until here because fill() and values() are called on it.
  return std::unique_ptr<tessel::Update>(update.release());
}
