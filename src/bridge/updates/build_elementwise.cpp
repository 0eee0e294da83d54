// build_elementwise.cpp: one element (or unit of elements) at a time, each
// judged on the elements of the log-densities that read it.
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/element_terms.h"
#include "engine/updates/elementwise_slice.h"
#include "engine/updates/elementwise_walk.h"

namespace {

/// The element units of the node, what each log-density's elements read
/// of them, and whether the elements take slice steps.
struct ElementwiseItem {
  // The units and the terms' maps are passed on as read, with no shift to 0-based numbers here.
  std::vector<long> units;
  std::vector<tessel::ElementTerm> terms;
  bool slice = false;
};

ElementwiseItem readElementwise(const UpdateItem& item,
                                const UpdateContext& context) {
  ElementwiseItem out;
  out.units = item.fields.indices("units");
  out.terms = readElementTerms(item, context);
  // A missing method, or any text other than "slice", selects the walk.
  out.slice =
      item.fields.has("method") && item.fields.text("method") == "slice";
  return out;
}

}  // namespace

// Turns each entry of the item's list into a pair: the log-density of the one node it names, seen
// through its element-wise interface, and the map of what its elements read. List order is kept.
std::vector<tessel::ElementTerm> readElementTerms(
    const UpdateItem& item, const UpdateContext& context) {
  std::vector<tessel::ElementTerm> out;
  SEXP terms = item.fields.get("terms");
  // XLENGTH and VECTOR_ELT below are meant for an R list, so any other type, NULL included, is
  // refused first.
  if (TYPEOF(terms) != VECSXP)
    throw std::logic_error("ERROR: element-wise update of '" + item.name +
                           "' needs its terms.");
  for (R_xlen_t k = 0; k < XLENGTH(terms); ++k) {
    const ItemReader term(VECTOR_ELT(terms, k), item.name);
    const std::vector<long> at = term.indices("node");
    // Only at[0] is used below, so an empty list would be read out of bounds and a longer one
    // would lose nodes silently.
    if (at.size() != 1)
      throw std::logic_error("ERROR: a term of '" + item.name +
                             "' must name one node.");
    // The cast gives null when the density does not implement the element-wise interface, so a
    // single unsuitable term stops the whole update from being built.
    const tessel::ElementwiseLikelihood* per_element =
        dynamic_cast<const tessel::ElementwiseLikelihood*>(
            context.density(at[0]));
    if (per_element == nullptr)
      throw std::logic_error("ERROR: node '" + item.name +
                             "' cannot be updated element by element: a "
                             "log-density it enters has no element form.");
    // The term holds a plain pointer and does not own the density, which has to outlive it.
    out.push_back(tessel::ElementTerm{per_element, term.indices("map")});
  }
  return out;
}

// Both kinds of update take the same arguments, so the method changes how elements move but not
// which units and terms judge them.
std::unique_ptr<tessel::Update> buildElementwise(const UpdateItem& item,
                                                 const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  const ElementwiseItem e = readElementwise(item, context);
  if (e.slice)
    return std::unique_ptr<tessel::Update>(new tessel::ElementwiseSlice(
        b, ref.data, ref.n, item.transform, e.units, e.terms));
  return std::unique_ptr<tessel::Update>(new tessel::ElementwiseWalk(
      b, ref.data, ref.n, item.transform, e.units, e.terms));
}
