// build_ordered_probit.cpp: normal coefficients behind ordered probit data
// through an affine predictor, drawn given truncated-normal latent
// variables between the cutpoints.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/affine_map.h"
#include "engine/updates/ordered_probit.h"

namespace {

// Turns an item's description into a Gibbs update of one normal node behind ordered categories.
// The elements of the drawn node are counted first, then those of each source node that is read,
// and the joint count goes to the reader of the affine map. Categories, weights and constants are
// copied from the description once, whereas the node and its sources are passed as pointers to
// their storage.
arma::Mat<double> column(const std::vector<double>& v) {
  arma::Mat<double> out(v.size(), 1);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

}  // namespace

std::unique_ptr<tessel::Update> buildOrderedProbit(
    const UpdateItem& item, const UpdateContext& context) {
  const NodeRef self = context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  tessel::BlockMember drawn{self.data, self.n,
                            context.normalPrior(item.node, item.name)};
  // With 3 elements drawn and one source of 2, this ends at 5 while self.n stays 3, the number
  // drawn that the Gibbs object is given.
  arma::uword elements = self.n;
  std::vector<tessel::ProbitSource> read;
  for (long s : item.fields.indices("sources", true)) {
    const NodeRef ref = context.node(s);
    if (ref.data == nullptr)
      throw std::logic_error("ERROR: the ordered probit update of '" +
                             item.name +
                             "' reads a node without real storage.");
    read.push_back(tessel::ProbitSource{ref.data, ref.n});
    elements += ref.n;
  }
  const long child = item.fields.index("children");
  const arma::Mat<double> y = column(item.fields.reals("categories"));
  const arma::Mat<double> w = column(item.fields.reals("weights"));
  const tessel::LiveOperand cuts =
      context.attribute(child, "cutpoints", item.name);
  const std::vector<double> c = item.fields.reals("constant");
  arma::Col<double> constant(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) constant[i] = c[i];
  // The map gets one row per category value. A cutpoint operand that is not valid counts as 0
  // cutpoints.
  tessel::OrderedProbitGibbs gibbs(readAffineMap(item, y.n_elem, elements),
                                   self.n, std::move(constant), y, w,
                                   cuts.valid() ? cuts.size() : 0);
  return std::unique_ptr<tessel::Update>(new tessel::OrderedProbitUpdate(
      std::move(b), std::move(drawn), std::move(read), cuts, std::move(gibbs)));
}
