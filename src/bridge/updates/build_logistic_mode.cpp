// build_logistic_mode.cpp: logistic regression coefficients moved by
// independence proposals fitted at the mode, with the Polya-Gamma update
// (built from the same description) where the fit does not suit.
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "engine/updates/logistic_mode.h"

namespace {

/// The update with the design (and fixed offset) an expression gave, which
/// it keeps.
class OwningLogisticMode : public tessel::Update {
 public:
  // By the time make runs, X_ and offset_ already hold the moved matrices, so it receives
  // references to the members and not to the emptied parameters. The inner update may therefore
  // keep pointers into them for as long as this object lives.
  OwningLogisticMode(arma::mat X, arma::mat offset,
                     std::function<std::unique_ptr<tessel::Update>(
                         const arma::mat& X, const arma::mat& offset)>
                         make)
      : X_(std::move(X)),
        offset_(std::move(offset)),
        update_(make(X_, offset_)) {}

  void step(tessel::RngBase& rng, bool adapting) override {
    update_->step(rng, adapting);
  }
  void freeze() override { update_->freeze(); }
  double acceptance() const override { return update_->acceptance(); }

 private:
  // Declaration order matters: both matrices must come before update_, so that they are filled
  // before make reads them and are destroyed after the update that refers to them.
  arma::mat X_, offset_;
  std::unique_ptr<tessel::Update> update_;
};

}  // namespace

// Both routes end in one call of make. An affine description is expanded into a dense design that
// the returned update owns, while a linear predictor passes on the design the context gives by
// reference.
std::unique_ptr<tessel::Update> buildLogisticMode(
    const UpdateItem& item, const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  // the exact update, from the Polya-Gamma rule's own description
  std::unique_ptr<tessel::Update> exact = buildPolyaGamma(item, context);
  const long child = item.fields.index("children");
  const tessel::LiveOperand y = context.valueOf(child, item.name);
  // make dereferences y.array, so data held as a scalar are refused before it is called.
  if (y.array == nullptr)
    throw std::logic_error("ERROR: the data of '" + item.name +
                           "' must hold one value per row.");
  tessel::CountFamily family;
  family.logit = true;
  // Any family other than binomial gets one trial per row from a static member, which is still
  // there after this function returns.
  family.trials = item.fields.text("family") == "binomial"
                      ? context.attribute(child, "n", item.name)
                      : tessel::LiveOperand::of(UpdateContext::one);
  const tessel::NormalPrior prior = context.normalPrior(item.node, item.name);
  tessel::Blanket blanket = context.blanket(item);
  const tessel::Transform transform = item.transform;
  // Works once only, because it moves exact into the result and a second call would pass a null
  // update. It also captures locals by reference, so it has to run before this function returns;
  // both routes below call it right away.
  auto make = [&](const arma::mat& X, tessel::RowOffset offset) {
    std::unique_ptr<tessel::CountRegression> mode(new tessel::CountRegression(
        blanket, ref.data, ref.n, prior, X, *y.array, family, std::move(offset),
        nullptr, transform));
    return std::unique_ptr<tessel::Update>(
        new tessel::LogisticMode(std::move(mode), std::move(exact)));
  };
  if (item.fields.has("form")) {
    // plogis() of an expression affine in this node alone: its map as a
    // design, and the logit's constant as a fixed offset
    const std::vector<long> members = item.fields.indices("members");
    // The design has one column for each element of this node, so coefficients of another member
    // would have no column to go to.
    if (item.fields.text("form") != "affine" || members.size() != 1 ||
        members[0] != item.node)
      throw std::logic_error("ERROR: the logistic update of '" + item.name +
                             "' must move it alone.");
    const std::vector<double> constant = item.fields.reals("constant");
    const std::vector<long> output = item.fields.indices("output");
    const std::vector<long> element = item.fields.indices("element");
    const std::vector<double> coef = item.fields.reals("coef");
    // The constants set the number of rows, so a row without coefficients still gets its place in
    // the design.
    const arma::uword rows = constant.size();
    // The loop below reads the three lists at the same k, which needs equal lengths.
    if (output.size() != coef.size() || element.size() != coef.size())
      throw std::logic_error("ERROR: the affine map of '" + item.name +
                             "' is not one coefficient per entry.");
    arma::mat X(rows, ref.n, arma::fill::zeros);
    for (std::size_t k = 0; k < coef.size(); ++k) {
      // Positions are 1-based. Testing for values below 1 first keeps a negative one from wrapping
      // to a large number in the unsigned cast.
      if (output[k] < 1 || static_cast<arma::uword>(output[k]) > rows ||
          element[k] < 1 || static_cast<arma::uword>(element[k]) > ref.n)
        throw std::logic_error("ERROR: an affine coefficient of '" + item.name +
                               "' is outside its logit.");
      // Repeated positions add up: the triples (2, 1, 0.5) and (2, 1, 1.5) leave 2.0 in row 1,
      // column 0.
      X(output[k] - 1, element[k] - 1) += coef[k];
    }
    arma::mat fixed(constant);
    return std::unique_ptr<tessel::Update>(new OwningLogisticMode(
        std::move(X), std::move(fixed),
        [&](const arma::mat& X_, const arma::mat& offset_) {
          // The offset is bound to the wrapper's own matrix, since the local one has been moved
          // from by now.
          return make(X_, tessel::RowOffset(tessel::LiveOperand::of(offset_),
                                            X_.n_rows, false));
        }));
  }
  const long predictor = item.fields.index("predictor");
  const arma::Mat<double>& X = context.design(predictor, item.name);
  if (X.n_cols != ref.n)
    throw std::logic_error("ERROR: the design of '" + item.name +
                           "' does not have one column per coefficient.");
  // Stays default-constructed when the description names no offset.
  tessel::RowOffset rows;
  if (item.fields.has("offset")) {
    // buildPolyaGamma accepts a "moving" offset and passes a flag for it; here that flag is false,
    // so other kinds are refused.
    if (item.fields.text("offset") != "fixed")
      throw std::logic_error("ERROR: the offset of '" + item.name +
                             "' must be fixed for its logistic update.");
    rows = tessel::RowOffset(context.attribute(predictor, "offset", item.name),
                             X.n_rows, false);
  }
  return make(X, std::move(rows));
}
