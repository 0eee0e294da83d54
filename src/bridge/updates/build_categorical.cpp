// build_categorical.cpp: exact K-point draws of a free categorical node.
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/element_terms.h"
#include "engine/updates/categorical_gibbs.h"

// Builds the sampler from the category count and, where the item carries them, per-element terms,
// after refusing a node that is not free and real.
std::unique_ptr<tessel::Update> buildCategorical(const UpdateItem& item,
                                                 const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  const long k = item.fields.index("categories");
  std::vector<long> units;
  std::vector<tessel::ElementTerm> terms;
  // Without terms, each element scores the whole blanket.
  if (item.fields.has("terms")) {
    // Once terms are present, units is required as well and its absence throws.
    units = item.fields.indices("units");
    terms = readElementTerms(item, context);
  }
  // Tested while k is still signed, since -1 cast to arma::uword would become a huge count.
  if (k < 1)
    throw std::logic_error("ERROR: categorical node '" + item.name +
                           "' needs at least one category.");
  return std::unique_ptr<tessel::Update>(
      new tessel::CategoricalGibbs(context.blanket(item), ref.data, ref.n,
                                   static_cast<arma::uword>(k), units, terms));
}
