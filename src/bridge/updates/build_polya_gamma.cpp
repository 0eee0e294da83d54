// build_polya_gamma.cpp: logistic regression coefficients drawn given
// Polya-Gamma latent variables.
#include <string>
#include <utility>

#include "bridge/update_table.h"
#include "engine/updates/polya_gamma_update.h"

namespace {

/// The one binomial or Bernoulli child and its logistic predictor, with
/// its offset if it has one ("fixed" or "moving").
struct PolyaGammaItem {
  long child;
  long predictor;
  bool binomial;
  std::string offset;
};

PolyaGammaItem readPolyaGamma(const UpdateItem& item) {
  return PolyaGammaItem{
      item.fields.index("children"), item.fields.index("predictor"),
      item.fields.text("family") == "binomial",
      item.fields.has("offset") ? item.fields.text("offset") : std::string()};
}

}  // namespace

std::unique_ptr<tessel::Update> buildPolyaGamma(const UpdateItem& item,
                                                const UpdateContext& context) {
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  ArmaContext* own = context.view(item.node);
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
  const arma::Mat<double>& X = context.design(p.predictor, item.name);
  tessel::RowOffset offset;
  if (!p.offset.empty())
    offset =
        tessel::RowOffset(context.attribute(p.predictor, "offset", item.name),
                          X.n_rows, p.offset == "moving");
  return std::unique_ptr<tessel::Update>(new tessel::PolyaGammaUpdate(
      b, own->getVec(), context.normalPrior(item.node, item.name), X, *y.array,
      trials, std::move(offset)));
}
