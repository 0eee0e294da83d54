// build_conjugate_normal.cpp: exact draws of a normal node from its
// Gaussian conditional, directly or through a linear, grouped or affine
// predictor.
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/family_terms.h"
#include "engine/updates/conjugate_normal_affine.h"
#include "engine/updates/conjugate_normal_update.h"

namespace {

/// How the normal children read the node: directly, or one child through
/// one predictor (a linear or grouped predictor over data, or an expression
/// affine in the node, whose coefficients come as 1-based (output,
/// element, coef) triples).
struct ConjugateNormalItem {
  // kBlock: several nodes through one affine map, drawn by the first;
  // kMember: one of the others, drawn in that block.
  enum Form { kDirect, kLinear, kGrouped, kAffine, kBlock, kMember };
  Form form;
  std::vector<long> children;
  long predictor = 0;
  std::vector<long> output;
  std::vector<long> element;
  std::vector<double> coef;
  std::vector<long> members;  // kBlock: the nodes drawn together, in order
  bool correlated = false;    // a multivariate normal prior
  // A linear predictor's offset: none, data or observed nodes, or free
  // nodes (read again at every sweep).
  enum Offset { kNoOffset, kFixedOffset, kMovingOffset };
  Offset offset = kNoOffset;
};

/// The value of a text field among its options.
template <typename E>
E choice(const UpdateItem& item, const char* field,
         std::initializer_list<std::pair<const char*, E>> options) {
  const std::string text = item.fields.text(field);
  for (const auto& option : options)
    if (text == option.first) return option.second;
  throw std::logic_error("ERROR: unknown " + std::string(field) +
                         " of the update of '" + item.name + "'.");
}

ConjugateNormalItem readConjugateNormal(const UpdateItem& item) {
  ConjugateNormalItem out;
  using Item = ConjugateNormalItem;
  out.form = choice<Item::Form>(item, "form",
                                {{"direct", Item::kDirect},
                                 {"linear", Item::kLinear},
                                 {"grouped", Item::kGrouped},
                                 {"affine", Item::kAffine},
                                 {"block", Item::kBlock},
                                 {"member", Item::kMember}});
  if (out.form == ConjugateNormalItem::kDirect) {
    out.children = item.fields.indices("children");
    return out;
  }
  if (out.form == ConjugateNormalItem::kMember) return out;
  out.correlated =
      item.fields.has("prior") && item.fields.text("prior") == "correlated";
  out.children.push_back(item.fields.index("children"));
  out.predictor = item.fields.index("predictor");
  if (item.fields.has("offset"))
    out.offset = choice<Item::Offset>(
        item, "offset",
        {{"fixed", Item::kFixedOffset}, {"moving", Item::kMovingOffset}});
  if (out.form == ConjugateNormalItem::kBlock)
    out.members = item.fields.indices("members");
  if (out.form == ConjugateNormalItem::kAffine ||
      out.form == ConjugateNormalItem::kBlock) {
    out.output = item.fields.indices("output");
    out.element = item.fields.indices("element");
    out.coef = item.fields.reals("coef");
  }
  return out;
}

/// The item's 1-based (output, element, coef) triples as a map over a mean
/// of `rows` elements and `elements` coefficients.
tessel::AffineMap affineMap(const ConjugateNormalItem& a,
                            const UpdateItem& item, arma::uword rows,
                            arma::uword elements) {
  tessel::AffineMap map;
  map.coef = a.coef;
  map.rows = rows;
  for (long k : a.output) {
    if (k < 1 || static_cast<arma::uword>(k) > rows)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside its mean.");
    map.output.push_back(static_cast<arma::uword>(k - 1));
  }
  for (long e : a.element) {
    if (e < 1 || static_cast<arma::uword>(e) > elements)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside the node.");
    map.element.push_back(static_cast<arma::uword>(e - 1));
  }
  return map;
}

/// The expression node whose value is the children's mean, one value per
/// row.
const arma::Mat<double>& meanOf(const ConjugateNormalItem& a,
                                const UpdateItem& item,
                                const UpdateContext& context) {
  ArmaContext* mean = context.view(a.predictor);
  if (mean->type != vecT && mean->type != matT)
    throw std::logic_error("ERROR: the mean read by '" + item.name +
                           "' must hold one value per row.");
  if (mean->type == vecT) return mean->getVec();
  return mean->getMat();
}

std::unique_ptr<tessel::Update> affine(const ConjugateNormalItem& a,
                                       const UpdateItem& item,
                                       const UpdateContext& context,
                                       const NodeRef& ref, tessel::Blanket& b,
                                       const tessel::NormalPrior& prior,
                                       const tessel::NormalChild& child) {
  const arma::Mat<double>& mu = meanOf(a, item, context);
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalAffine(
      b, ref.data, ref.n, prior, affineMap(a, item, mu.n_elem, ref.n), mu,
      child));
}

/// The members of a block, each checked to be a free real node, with
/// their priors; the blanket saves and restores each after the first.
std::unique_ptr<tessel::Update> block(const ConjugateNormalItem& a,
                                      const UpdateItem& item,
                                      const UpdateContext& context,
                                      tessel::Blanket b,
                                      const tessel::NormalChild& child) {
  if (a.members.size() < 2 || a.members[0] != item.node)
    throw std::logic_error("ERROR: the block of '" + item.name +
                           "' must start with it and hold another node.");
  std::vector<tessel::BlockMember> members;
  arma::uword elements = 0;
  for (long m : a.members) {
    const NodeRef ref = context.node(m);
    if (ref.data == nullptr || ref.node->isObserved() ||
        ref.node->isDeterministc() || !ref.node->isStochastic())
      throw std::logic_error("ERROR: the block of '" + item.name +
                             "' holds a node that is not a free real node.");
    if (m != item.node) b.add_moved(ref.node);
    members.push_back(tessel::BlockMember{ref.data, ref.n,
                                          context.normalPrior(m, item.name)});
    elements += ref.n;
  }
  const arma::Mat<double>& mu = meanOf(a, item, context);
  // data rows, and a mean that reads no other node: sums kept
  const bool fixed_rows = item.fields.has("rest") &&
                          item.fields.text("rest") == "fixed" &&
                          context.fixedData(a.children[0]);
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalBlock(
      std::move(b), std::move(members), affineMap(a, item, mu.n_elem, elements),
      mu, child, fixed_rows));
}

}  // namespace

std::unique_ptr<tessel::Update> buildConjugateNormal(
    const UpdateItem& item, const UpdateContext& context) {
  // Children of several families carry their kinds.
  if (hasFamilyTerms(item)) return buildFamilyUpdate(item, context, "normal");
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  const std::string& name = item.name;
  const ConjugateNormalItem n = readConjugateNormal(item);
  if (n.form == ConjugateNormalItem::kMember)
    return std::unique_ptr<tessel::Update>(new tessel::DrawnInBlock());
  ArmaContext* own = context.view(item.node);
  const tessel::NormalPrior prior = context.normalPrior(item.node, name);
  if (n.form == ConjugateNormalItem::kDirect) {
    std::vector<tessel::NormalChild> children;
    for (long c : n.children)
      children.push_back(tessel::NormalChild{
          context.valueOf(c, name), context.attribute(c, "tau", name)});
    return std::unique_ptr<tessel::Update>(
        new tessel::ConjugateNormalDirect(b, ref.data, ref.n, prior, children));
  }
  const long child = n.children[0];
  const tessel::NormalChild c{context.valueOf(child, name),
                              context.attribute(child, "tau", name)};
  if (n.form == ConjugateNormalItem::kAffine)
    return affine(n, item, context, ref, b, prior, c);
  if (n.form == ConjugateNormalItem::kBlock)
    return block(n, item, context, std::move(b), c);
  // Imputed elements of observed data move every sweep.
  const std::vector<arma::uword> moving = context.imputedRows(child);
  const bool fixed = context.node(child).node->isObserved();
  const arma::Mat<double>& X =
      item.fields.has("design")
          ? context.dataMatrix(item.fields.get("design"), name)
          : context.design(n.predictor, name);
  if (n.form == ConjugateNormalItem::kLinear) {
    if (own->type != vecT)
      throw std::logic_error("ERROR: '" + name + "' must be a vector.");
    const tessel::LiveOperand offset =
        n.offset == ConjugateNormalItem::kNoOffset
            ? tessel::LiveOperand()
            : context.attribute(n.predictor, "offset", name);
    return std::unique_ptr<tessel::Update>(new tessel::ConjugateNormalLinear(
        b, own->getVec(), prior, X, c, fixed, n.correlated, offset,
        n.offset == ConjugateNormalItem::kMovingOffset, moving));
  }
  if (own->type != matT)
    throw std::logic_error("ERROR: '" + name + "' must be a matrix.");
  ArmaContext* group = context.attributeView(n.predictor, "group");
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
      b, own->getMat(), prior, X, rows, c, fixed && moving.empty()));
}
