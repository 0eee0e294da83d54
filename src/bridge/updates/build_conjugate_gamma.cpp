// build_conjugate_gamma.cpp: exact gamma draws of a precision or rate.
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/family_terms.h"
#include "engine/updates/conjugate_gamma_linear.h"
#include "engine/updates/conjugate_gamma_update.h"

namespace {

/// Normal children reading the node as their precision.
struct ConjugateGammaItem {
  std::vector<long> children;
};

/// The precision of one child's data through a linear predictor over data
/// (form "linear": its predictor, and whether it has a fixed offset),
/// drawn from the residuals' statistics without reading the predictor.
std::unique_ptr<tessel::Update> linearGamma(const UpdateItem& item,
                                            const UpdateContext& context,
                                            const NodeRef& ref,
                                            const tessel::Blanket& b,
                                            long child) {
  const std::string& name = item.name;
  const long d = item.fields.index("predictor");
  const tessel::LiveOperand y = context.valueOf(child, name);
  if (ref.n != 1 || y.array == nullptr ||
      !context.fixedData(child))
    throw std::logic_error("ERROR: the precision '" + name +
                           "' must be a scalar read by fixed data rows.");
  // a linear node, or an expression X %*% b carrying its X and b's place
  const bool expression = item.fields.has("design");
  const arma::Mat<double>& X =
      expression ? context.dataMatrix(item.fields.get("design"), name)
                 : context.design(d, name);
  ArmaContext* coefs = expression
                           ? context.view(item.fields.index("coefficients"))
                           : context.attributeView(d, "b");
  if (coefs->type != vecT)
    throw std::logic_error("ERROR: the coefficients read by '" + name +
                           "' must be a vector.");
  tessel::RowOffset offset;
  if (item.fields.has("offset"))
    offset = tessel::RowOffset(context.attribute(d, "offset", name), X.n_rows,
                               false);
  tessel::LinearResidualSquares residuals;
  residuals.compute(X, *y.array, offset.rows());
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateGammaLinear(
      b, ref.data, context.attribute(item.node, "alpha", name),
      context.attribute(item.node, "beta", name), coefs->getVec(),
      std::move(residuals), X.n_rows));
}

}  // namespace

std::unique_ptr<tessel::Update> buildConjugateGamma(
    const UpdateItem& item, const UpdateContext& context) {
  // Children of several families carry their kinds.
  if (hasFamilyTerms(item)) return buildFamilyUpdate(item, context, "gamma");
  const NodeRef ref = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  const ConjugateGammaItem g{item.fields.indices("children")};
  if (item.fields.has("form") && item.fields.text("form") == "linear") {
    if (g.children.size() != 1)
      throw std::logic_error("ERROR: the precision '" + item.name +
                             "' through a predictor needs one child.");
    return linearGamma(item, context, ref, b, g.children[0]);
  }
  std::vector<tessel::PrecisionChild> children;
  for (long c : g.children)
    children.push_back(tessel::PrecisionChild{
        context.valueOf(c, item.name), context.attribute(c, "mu", item.name)});
  return std::unique_ptr<tessel::Update>(new tessel::ConjugateGammaUpdate(
      b, ref.data, ref.n, context.attribute(item.node, "alpha", item.name),
      context.attribute(item.node, "beta", item.name), children));
}
