// build_polya_gamma.cpp: logistic regression coefficients drawn given
// Polya-Gamma latent variables.
#include <stdexcept>
#include <string>
#include <vector>
#include <utility>

#include "bridge/update_table.h"
#include "engine/updates/polya_gamma_affine.h"
#include "engine/updates/polya_gamma_update.h"

namespace {

/// The one binomial or Bernoulli child and its logistic predictor, with
/// its offset if it has one ("fixed" or "moving").
struct PolyaGammaItem {
  // Position of the child, used to look up its data and, for a binomial, its trials.
  long child;
  long predictor;
  // When false, buildPolyaGamma supplies one trial per row and does not ask the child for n.
  bool binomial;
  // Empty when the description has no offset, in which case the predictor's offset attribute is
  // never requested.
  std::string offset;
};

// Any family text other than "binomial" reads as Bernoulli, and an absent offset field becomes an
// empty string; neither raises an error here.
PolyaGammaItem readPolyaGamma(const UpdateItem& item) {
  return PolyaGammaItem{
      item.fields.index("children"), item.fields.index("predictor"),
      item.fields.text("family") == "binomial",
      item.fields.has("offset") ? item.fields.text("offset") : std::string()};
}

/// Normal nodes entering the logit of one binomial or Bernoulli child
/// through an affine expression: the members (this node first), which of
/// them are drawn element by element, the map over their elements as
/// 1-based (output, element, coef) triples, and the logit's constant.
std::unique_ptr<tessel::Update> buildAffine(const UpdateItem& item,
                                            const UpdateContext& context,
                                            tessel::Blanket b) {
  const std::vector<long> members = item.fields.indices("members");
  const std::vector<long> separate = item.fields.indices("elementwise");
  // The emptiness test comes first because members[0] is read next. The flags are matched to the
  // members by position, so the two lists need equal lengths.
  if (members.empty() || members[0] != item.node ||
      separate.size() != members.size())
    throw std::logic_error("ERROR: the Polya-Gamma block of '" + item.name +
                           "' must start with it, one flag per member.");
  std::vector<tessel::BlockMember> block;
  std::vector<bool> elementwise;
  arma::uword elements = 0;
  for (std::size_t m = 0; m < members.size(); ++m) {
    const NodeRef ref = context.node(members[m]);
    // The block writes new values into each member, so all of them need real storage and must be
    // stochastic, unobserved nodes.
    if (ref.data == nullptr || ref.node->isObserved() ||
        ref.node->isDeterministc() || !ref.node->isStochastic())
      throw std::logic_error("ERROR: the Polya-Gamma block of '" + item.name +
                             "' holds a node that is not a free real node.");
    // The blanket was made for item.node, so just the other members are added to it as moved.
    if (members[m] != item.node) b.add_moved(ref.node);
    block.push_back(tessel::BlockMember{
        ref.data, ref.n, context.normalPrior(members[m], item.name)});
    elementwise.push_back(separate[m] != 0);
    // The total over all members bounds the element positions below: members of 2 and 3 elements
    // allow 1..5.
    elements += ref.n;
  }
  const long child = item.fields.index("children");
  const tessel::LiveOperand y = context.valueOf(child, item.name);
  // The update takes *y.array, so a scalar operand cannot serve.
  if (y.array == nullptr)
    throw std::logic_error("ERROR: the data of '" + item.name +
                           "' must hold one value per row.");
  const tessel::LiveOperand trials =
      item.fields.text("family") == "binomial"
          ? context.attribute(child, "n", item.name)
          : tessel::LiveOperand::of(UpdateContext::one);
  const std::vector<double> constant = item.fields.reals("constant");
  // One constant per row of the logit; rows without any coefficient still count.
  const arma::uword rows = constant.size();
  tessel::AffineMap map;
  map.rows = rows;
  map.coef = item.fields.reals("coef");
  for (long k : item.fields.indices("output")) {
    // Positions arrive 1-based and are stored 0-based, so with 4 rows the accepted values 1..4
    // become 0..3. Values below 1 are caught before the unsigned cast would wrap them.
    if (k < 1 || static_cast<arma::uword>(k) > rows)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside its logit.");
    map.output.push_back(static_cast<arma::uword>(k - 1));
  }
  for (long e : item.fields.indices("element")) {
    // The bound is the joint element count and not this node's own, as a coefficient may belong to
    // any member of the block.
    if (e < 1 || static_cast<arma::uword>(e) > elements)
      throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                             "' is outside the nodes.");
    map.element.push_back(static_cast<arma::uword>(e - 1));
  }
  return std::unique_ptr<tessel::Update>(new tessel::PolyaGammaAffine(
      std::move(b), std::move(block), std::move(elementwise), std::move(map),
      arma::Col<double>(constant), *y.array, trials));
}

}  // namespace

// The optional form field picks the route: "member" and "affine" have their own, other texts are
// refused, and an item without the field is read as a design with one logistic predictor.
// buildLogisticMode calls this function with its own item to get its exact update, so a change in
// the fields read here affects that update too.
std::unique_ptr<tessel::Update> buildPolyaGamma(const UpdateItem& item,
                                                const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  if (item.fields.has("form")) {
    const std::string form = item.fields.text("form");
    // Returns before the blanket, data and prior are looked up, so a member's description need not
    // carry them.
    if (form == "member")
      return std::unique_ptr<tessel::Update>(new tessel::DrawnInBlock());
    if (form != "affine")
      throw std::logic_error("ERROR: unknown form of the update of '" +
                             item.name + "'.");
    // The blanket is passed by value because buildAffine adds the other members to it.
    return buildAffine(item, context, context.blanket(item));
  }
  tessel::Blanket b = context.blanket(item);
  ArmaContext* own = context.view(item.node);
  // The design route passes the node's vector itself to the update, so a scalar or matrix node is
  // refused before getVec() is called.
  if (own->type != vecT)
    throw std::logic_error("ERROR: '" + item.name + "' must be a vector.");
  (void)ref;
  const PolyaGammaItem p = readPolyaGamma(item);
  const tessel::LiveOperand y = context.valueOf(p.child, item.name);
  if (y.array == nullptr)
    throw std::logic_error("ERROR: the data of '" + item.name +
                           "' must hold one value per row.");
  const tessel::LiveOperand trials =
      p.binomial ? context.attribute(p.child, "n", item.name)
                 : tessel::LiveOperand::of(UpdateContext::one);
  // Kept as a reference and passed on; its row count also sizes the offset.
  const arma::Mat<double>& X = context.design(p.predictor, item.name);
  tessel::RowOffset offset;
  // The last argument is true for "moving" alone. Any other text that is not empty gives an offset
  // treated as not moving.
  if (!p.offset.empty())
    offset =
        tessel::RowOffset(context.attribute(p.predictor, "offset", item.name),
                          X.n_rows, p.offset == "moving");
  return std::unique_ptr<tessel::Update>(new tessel::PolyaGammaUpdate(
      b, own->getVec(), context.normalPrior(item.node, item.name), X, *y.array,
      trials, std::move(offset)));
}
