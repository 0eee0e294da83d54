// build_count_regression.cpp: Poisson and negative binomial regression
// coefficients moved by independence proposals fitted at the mode.
#include <string>
#include <utility>

#include "bridge/update_table.h"
#include "engine/updates/count_regression.h"

namespace {

/// A count regression whose design (and fixed offset) came from an
/// expression: the update keeps them.
class OwningCountRegression : public tessel::Update {
 public:
  OwningCountRegression(arma::mat X, arma::mat offset, tessel::Blanket blanket,
                        double* b, arma::uword p, tessel::NormalPrior prior,
                        const arma::Mat<double>& y, tessel::CountFamily family,
                        const arma::Mat<double>* predictor,
                        tessel::Transform transform)
      : X_(std::move(X)),
        offset_(std::move(offset)),
        update_(std::move(blanket), b, p, prior, X_, y, family,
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

 private:
  arma::mat X_, offset_;
  tessel::CountRegression update_;
};

}  // namespace

std::unique_ptr<tessel::Update> buildCountRegression(
    const UpdateItem& item, const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  const long child = item.fields.index("children");
  const long predictor = item.fields.index("predictor");
  const std::string offset =
      item.fields.has("offset") ? item.fields.text("offset") : std::string();
  const tessel::LiveOperand y = context.valueOf(child, item.name);
  if (y.array == nullptr)
    throw std::logic_error("ERROR: the data of '" + item.name +
                           "' must hold one value per row.");
  tessel::CountFamily family;
  if (item.fields.text("family") == "negbin.mean") {
    family.negbin = true;
    family.size = context.attribute(child, "size", item.name);
  }
  const tessel::NormalPrior prior = context.normalPrior(item.node, item.name);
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
    if (rows <= 0 || x.size() != static_cast<std::size_t>(rows) * ref.n)
      throw std::logic_error("ERROR: the design of '" + item.name +
                             "' does not have one column per coefficient.");
    arma::mat X(x.data(), rows, ref.n);
    arma::mat fixed;
    if (item.fields.has("offset_values")) {
      const std::vector<double> o = item.fields.reals("offset_values");
      fixed = arma::mat(rows, 1);
      for (long i = 0; i < rows; ++i) fixed[i] = o[o.size() == 1 ? 0 : i];
    }
    return std::unique_ptr<tessel::Update>(new OwningCountRegression(
        std::move(X), std::move(fixed), context.blanket(item), ref.data, ref.n,
        prior, *y.array, family, from_predictor, item.transform));
  }
  const arma::Mat<double>& X = context.design(predictor, item.name);
  if (X.n_cols != ref.n)
    throw std::logic_error("ERROR: the design of '" + item.name +
                           "' does not have one column per coefficient.");
  tessel::RowOffset rows;
  if (offset == "fixed" || offset == "moving")
    rows = tessel::RowOffset(context.attribute(predictor, "offset", item.name),
                             X.n_rows, offset == "moving");
  return std::unique_ptr<tessel::Update>(new tessel::CountRegression(
      context.blanket(item), ref.data, ref.n, prior, X, *y.array, family,
      std::move(rows), from_predictor, item.transform));
}
