// build_conjugate_mvnormal.cpp: exact draws of multivariate normal rows
// (a vector, or one row per group) read through a grouped predictor over
// data, through an expression affine in them, or as the mean of
// multivariate normal children.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/conjugate_mvnormal.h"

namespace {

/// The K x K precision of a multivariate normal node.
const arma::Mat<double>& precisionOf(const UpdateContext& context, long node,
                                     const std::string& name) {
  // The matrix is handed out by reference to the array behind the operand, without a copy, so a
  // null array has to be refused before it is dereferenced.
  const tessel::LiveOperand tau = context.attribute(node, "tau", name);
  if (tau.array == nullptr)
    throw std::logic_error("ERROR: the precision read by '" + name +
                           "' must be a matrix.");
  return *tau.array;
}

/// The 0-based rows of b that the grouped predictor's rows read.
arma::uvec groupRows(const UpdateContext& context, long predictor,
                     arma::uword groups, const std::string& name) {
  ArmaContext* group = context.attributeView(predictor, "group");
  // The type is tested before getiVec() reads the codes as integers.
  if (group->type != ivecT)
    throw std::logic_error("ERROR: the groups of '" + name +
                           "' must be integers.");
  const arma::Col<int>& codes = group->getiVec();
  arma::uvec rows(codes.n_elem);
  for (arma::uword i = 0; i < codes.n_elem; ++i) {
    // With 3 groups the codes 1 to 3 become rows 0 to 2, while 0 and 4 throw. The first test has
    // to catch 0: it would pass the second one, and subtracting 1 would then wrap to a huge
    // unsigned row.
    if (codes[i] < 1 || static_cast<arma::uword>(codes[i]) > groups)
      throw std::logic_error("ERROR: a group of '" + name +
                             "' is outside its rows.");
    rows[i] = static_cast<arma::uword>(codes[i] - 1);
  }
  // The rows are a copy taken when the update is built, so later changes to the codes are not seen
  // through it.
  return rows;
}

/// The item's 1-based (output, element, coef) triples as a map over a mean
/// of `rows` elements.
tessel::AffineMap affineMap(const UpdateItem& item, arma::uword rows,
                            arma::uword elements) {
  // Position i of coef, output and element together form one triple, so both loops keep the order
  // and skip nothing. The triple (2, 3, 0.5) is stored as output 1, element 2, coef 0.5.
  tessel::AffineMap map;
  map.coef = item.fields.reals("coef");
  map.rows = rows;
  for (long k : item.fields.indices("output")) {
    if (k < 1 || static_cast<arma::uword>(k) > rows)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside its mean.");
    map.output.push_back(static_cast<arma::uword>(k - 1));
  }
  // An element counts through the whole node, not within one row: the caller passes groups * k as
  // the bound, so a 4 x 3 node accepts 1 to 12.
  for (long e : item.fields.indices("element")) {
    if (e < 1 || static_cast<arma::uword>(e) > elements)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside the node.");
    map.element.push_back(static_cast<arma::uword>(e - 1));
  }
  return map;
}

}  // namespace

// Reads the node's shape and prior, then lets the form fill one of grouped, children and affine.
// The constructor takes all three, and the two that were not chosen arrive null or empty.
std::unique_ptr<tessel::Update> buildConjugateMvnormal(
    const UpdateItem& item, const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  const std::string& name = item.name;
  ArmaContext* own = context.view(item.node);
  // A vector is one row; a matrix holds one row per group.
  arma::uword groups = 1, k = ref.n;
  // A 4 x 3 matrix gives groups = 4 and k = 3. A vector of length 3 keeps the starting values,
  // groups = 1 and k = 3. Every size check below relies on these two numbers.
  if (own->type == matT) {
    groups = own->getMat().n_rows;
    k = own->getMat().n_cols;
  } else if (own->type != vecT) {
    throw std::logic_error("ERROR: '" + name +
                           "' must be a vector or a matrix.");
  }
  tessel::RowsPrior prior;
  prior.mean = context.attribute(item.node, "mu", name);
  prior.precision = context.attribute(item.node, "tau", name);
  // Any text other than "correlated" leaves the flag false without an error, unlike an unknown
  // form, which throws.
  prior.correlated = item.fields.text("prior") == "correlated";
  const std::string form = item.fields.text("form");
  std::unique_ptr<tessel::GroupedRowsChild> grouped;
  std::vector<tessel::MvnormalMeanChild> children;
  std::unique_ptr<tessel::AffineRowsChild> affine;
  if (form == "grouped") {
    if (own->type != matT)
      throw std::logic_error("ERROR: '" + name + "' must be a matrix.");
    const long child = item.fields.index("children");
    const long predictor = item.fields.index("predictor");
    grouped.reset(new tessel::GroupedRowsChild);
    // The design is held by address and not copied, so the matrix has to outlive its use through
    // grouped.
    grouped->X = &context.design(predictor, name);
    // Each row of X is combined with one row of the node, so X needs as many columns as that row
    // has coefficients.
    if (grouped->X->n_cols != k)
      throw std::logic_error("ERROR: the X read by '" + name + "' has " +
                             std::to_string(grouped->X->n_cols) +
                             " columns for rows of " + std::to_string(k) + ".");
    // This needs groups to be the matrix's row count already, because the codes are checked
    // against it.
    grouped->group = groupRows(context, predictor, groups, name);
    grouped->child = tessel::NormalChild{context.valueOf(child, name),
                                         context.attribute(child, "tau", name)};
    grouped->fixed_response = context.fixedData(child);
  } else if (form == "affine") {
    const long child = item.fields.index("children");
    ArmaContext* mean = context.view(item.fields.index("predictor"));
    if (mean->type != vecT && mean->type != matT)
      throw std::logic_error("ERROR: the mean read by '" + name +
                             "' must hold one value per row.");
    affine.reset(new tessel::AffineRowsChild);
    // An Armadillo column vector is also a matrix with one column, so one pointer type serves both
    // cases and n_elem below counts the mean's values either way.
    affine->mean = mean->type == vecT ? &mean->getVec() : &mean->getMat();
    affine->map = affineMap(item, affine->mean->n_elem, groups * k);
    affine->child = tessel::NormalChild{context.valueOf(child, name),
                                        context.attribute(child, "tau", name)};
  } else if (form == "mean") {
    // Each child brings its own precision, kept by address, so children with different precisions
    // can share this mean.
    for (long c : item.fields.indices("children"))
      children.push_back(tessel::MvnormalMeanChild{
          context.valueOf(c, name), &precisionOf(context, c, name)});
  } else {
    throw std::logic_error("ERROR: unknown form of the update of '" + name +
                           "'.");
  }
  // Ownership of the chosen child description passes to the update, and the local pointers are
  // empty afterwards.
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateMvnormalRows(
      context.blanket(item), ref.data, groups, k, prior, std::move(grouped),
      std::move(children), std::move(affine)));
}
