// build_count_regression.cpp: Poisson and negative binomial regression
// coefficients moved by independence proposals fitted at the mode.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/count_regression.h"

namespace {

/// A count regression whose design (and fixed offset) came from an
/// expression: the update keeps them.
class OwningCountRegression : public tessel::Update {
 public:
  // The matrices are moved into X_ and offset_ first, and update_ is then built from those
  // members, never from the parameters, which are already emptied. An offset with no elements
  // becomes a default RowOffset, meaning none was given.
  OwningCountRegression(arma::mat X, arma::mat offset, tessel::Blanket blanket,
                        std::vector<tessel::BlockMember> members,
                        const arma::Mat<double>& y, tessel::CountFamily family,
                        const arma::Mat<double>* predictor,
                        tessel::Transform transform)
      : X_(std::move(X)),
        offset_(std::move(offset)),
        update_(std::move(blanket), std::move(members), X_, y, family,
                offset_.n_elem > 0
                    ? tessel::RowOffset(tessel::LiveOperand::of(offset_),
                                        X_.n_rows, false)
                    : tessel::RowOffset(),
                predictor, transform) {}

  void step(tessel::RngBase& rng, bool adapting) override {
    update_.step(rng, adapting);
  }
  void freeze() override { update_.freeze(); }
  double acceptance() const override { return update_.acceptance(); }
  // Gives the builder access to the inner update, so it can change the kind of move after
  // construction.
  tessel::CountRegression& update() { return update_; }

 private:
  // The order of these declarations matters: members are constructed in it and destroyed in
  // reverse. With update_ first, it would be built from matrices that do not exist yet.
  arma::mat X_, offset_;
  tessel::CountRegression update_;
};

}  // namespace

// Collects the block members, the family and the offset, then takes one of two paths. A design
// written out in the item goes into an OwningCountRegression; otherwise the design is read from
// the predictor node and only a single node is accepted.
std::unique_ptr<tessel::Update> buildCountRegression(
    const UpdateItem& item, const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  // A node drawn in another node's block returns here, before any field that only the drawing node
  // carries is read.
  if (item.fields.has("form") && item.fields.text("form") == "member")
    return std::unique_ptr<tessel::Update>(new tessel::DrawnInBlock());
  tessel::Blanket blanket = context.blanket(item);
  std::vector<tessel::BlockMember> members;
  if (item.fields.has("members")) {
    // several normal nodes behind one exp(): this node first
    const std::vector<long> ids = item.fields.indices("members");
    // The blanket was made for this node and the loop below adds only the others to it, so this
    // node has to lead the list. The list order is also the order of the members handed to the
    // update.
    if (ids.empty() || ids[0] != item.node)
      throw std::logic_error("ERROR: the count regression block of '" +
                             item.name + "' must start with it.");
    for (long id : ids) {
      const NodeRef m = context.node(id);
      if (m.data == nullptr || m.node->isObserved() ||
          m.node->isDeterministc() || !m.node->isStochastic())
        throw std::logic_error("ERROR: the count regression block of '" +
                               item.name +
                               "' holds a node that is not a free real node.");
      // This node is left out because the blanket was already built for it.
      if (id != item.node) blanket.add_moved(m.node);
      members.push_back(
          tessel::BlockMember{m.data, m.n, context.normalPrior(id, item.name)});
    }
  }
  const long child = item.fields.index("children");
  const long predictor = item.fields.index("predictor");
  const std::string offset =
      item.fields.has("offset") ? item.fields.text("offset") : std::string();
  const tessel::LiveOperand y = context.valueOf(child, item.name);
  // Checked here because both paths below dereference y.array.
  if (y.array == nullptr)
    throw std::logic_error("ERROR: the data of '" + item.name +
                           "' must hold one value per row.");
  // A family text matched by neither test below leaves this default unchanged.
  tessel::CountFamily family;
  if (item.fields.text("family") == "negbin.mean") {
    family.negbin = true;
    family.size = context.attribute(child, "size", item.name);
  }
  if (item.fields.text("family") == "binomial" ||
      item.fields.text("family") == "bernoulli") {
    // behind plogis(): the binomial family with a logit link
    if (!item.fields.has("design"))
      throw std::logic_error("ERROR: the logistic block of '" + item.name +
                             "' has no design.");
    family.logit = true;
    // A binomial child supplies its trials through its attribute n. A Bernoulli child has no such
    // attribute read, so the shared constant stands in for it.
    family.trials = item.fields.text("family") == "binomial"
                        ? context.attribute(child, "n", item.name)
                        : tessel::LiveOperand::of(UpdateContext::one);
  }
  arma::uword elements = ref.n;
  // After this step members holds at least one entry, and elements is the total number of
  // coefficients. Members of 1 and 3 elements give 4, which is the column count the design must
  // have.
  if (members.empty()) {
    members.push_back(tessel::BlockMember{
        ref.data, ref.n, context.normalPrior(item.node, item.name)});
  } else {
    elements = 0;
    for (const tessel::BlockMember& m : members) elements += m.n;
  }
  // Stays null unless the offset is "predictor"; both constructors below receive it either way.
  const arma::Mat<double>* from_predictor = nullptr;
  if (offset == "predictor") {
    from_predictor = context.valueOf(predictor, item.name).array;
    if (from_predictor == nullptr)
      throw std::logic_error("ERROR: the predictor of '" + item.name +
                             "' must hold one value per row.");
  }
  if (item.fields.has("design")) {
    // an expression's affine map, written out as a matrix by R
    const std::vector<double> x = item.fields.reals("design");
    const long rows = item.fields.index("rows");
    // The sign is tested first, so the cast to an unsigned size never sees a negative count. With
    // 10 rows and 4 coefficients, x must hold exactly 40 values.
    if (rows <= 0 || x.size() != static_cast<std::size_t>(rows) * elements)
      throw std::logic_error("ERROR: the design of '" + item.name +
                             "' does not have one column per coefficient.");
    // Armadillo fills by column, so with 10 rows the first 10 values are the first coefficient's
    // column. The values are copied, which matters because x is gone when this function returns.
    arma::mat X(x.data(), rows, elements);
    // Left empty when there are no offset values, which the wrapper's constructor takes as no
    // offset.
    arma::mat fixed;
    if (item.fields.has("offset_values")) {
      const std::vector<double> o = item.fields.reals("offset_values");
      fixed = arma::mat(rows, 1);
      if (o.size() != 1 && o.size() != static_cast<std::size_t>(rows))
        throw std::logic_error("ERROR: the offset of '" + item.name +
                               "' is not one value per row.");
      // A single value is repeated for every row; otherwise row i takes value i.
      for (long i = 0; i < rows; ++i) fixed[i] = o[o.size() == 1 ? 0 : i];
    }
    // Read now because the next statement moves members away, after which its size says nothing.
    const bool block = members.size() > 1;
    std::unique_ptr<OwningCountRegression> u(new OwningCountRegression(
        std::move(X), std::move(fixed), std::move(blanket), std::move(members),
        *y.array, family, from_predictor, item.transform));
    // The elliptical slice is chosen only for a block of two or more nodes; for a single node the
    // field has no effect.
    if (block && item.fields.has("move") &&
        item.fields.text("move") == "elliptical")
      u->update().use_elliptical_slice();
    return std::unique_ptr<tessel::Update>(u.release());
  }
  // A predictor node's design is matched to one node's coefficients, so several members cannot be
  // served beyond this point.
  if (members.size() > 1)
    throw std::logic_error("ERROR: the count regression block of '" +
                           item.name + "' has no design.");
  // Without a block, the only member is this node, so its prior is the first one.
  const tessel::NormalPrior prior = members[0].prior;
  const arma::Mat<double>& X = context.design(predictor, item.name);
  if (X.n_cols != ref.n)
    throw std::logic_error("ERROR: the design of '" + item.name +
                           "' does not have one column per coefficient.");
  // Stays at its default when there is no offset or when it is "predictor", which travels through
  // from_predictor instead. The last argument tells a moving offset from a fixed one.
  tessel::RowOffset rows;
  if (offset == "fixed" || offset == "moving")
    rows = tessel::RowOffset(context.attribute(predictor, "offset", item.name),
                             X.n_rows, offset == "moving");
  return std::unique_ptr<tessel::Update>(new tessel::CountRegression(
      std::move(blanket), ref.data, ref.n, prior, X, *y.array, family,
      std::move(rows), from_predictor, item.transform));
}
