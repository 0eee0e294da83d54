// build_categorical.cpp: exact K-point draws of a free categorical node.
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/categorical_gibbs.h"

std::unique_ptr<tessel::Update> buildCategorical(const UpdateItem& item,
                                                 const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  const long k = item.fields.index("categories");
  std::vector<long> units;
  std::vector<tessel::ElementTerm> terms;
  // Without terms, each element scores the whole blanket.
  if (item.fields.has("terms")) {
    units = item.fields.indices("units");
    SEXP list = item.fields.get("terms");
    if (TYPEOF(list) != VECSXP)
      throw std::logic_error("ERROR: categorical update of '" + item.name +
                             "' needs its terms.");
    for (R_xlen_t t = 0; t < XLENGTH(list); ++t) {
      const ItemReader term(VECTOR_ELT(list, t), item.name);
      const std::vector<long> at = term.indices("node");
      if (at.size() != 1)
        throw std::logic_error("ERROR: a term of '" + item.name +
                               "' must name one node.");
      const tessel::ElementwiseLikelihood* per_element =
          dynamic_cast<const tessel::ElementwiseLikelihood*>(
              context.density(at[0]));
      if (per_element == nullptr)
        throw std::logic_error("ERROR: node '" + item.name +
                               "' cannot be drawn element by element: a "
                               "log-density it enters has no element form.");
      terms.push_back(tessel::ElementTerm{per_element, term.indices("map")});
    }
  }
  if (k < 1)
    throw std::logic_error("ERROR: categorical node '" + item.name +
                           "' needs at least one category.");
  return std::unique_ptr<tessel::Update>(
      new tessel::CategoricalGibbs(context.blanket(item), ref.data, ref.n,
                                   static_cast<arma::uword>(k), units, terms));
}
