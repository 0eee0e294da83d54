// build_probit.cpp: normal coefficients behind pnorm() of an affine
// expression with binomial or Bernoulli data, drawn given truncated-normal
// latent variables.
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/update_table.h"
#include "bridge/updates/affine_map.h"
#include "engine/updates/probit.h"

namespace {

/// A live operand's values as a matrix (a scalar as 1 x 1).
arma::Mat<double> valuesOf(const tessel::LiveOperand& o) {
  // Returned by value, so the caller holds a copy that does not follow later changes of the
  // operand.
  if (o.array != nullptr) return *o.array;
  // The array is preferred and the scalar is the fallback; with both pointers null there is
  // nothing to read.
  if (o.scalar == nullptr)
    throw std::logic_error("ERROR: an update operand is missing.");
  arma::Mat<double> out(1, 1);
  out[0] = *o.scalar;
  return out;
}

/// A node the update reads or draws: real storage of a node passed in.
NodeRef realNode(const UpdateContext& context, long index,
                 const UpdateItem& item) {
  // Serves drawn and read nodes alike, so it tests the storage alone. Whether a node is free is
  // checked by the loop over the drawn ones.
  const NodeRef ref = context.node(index);
  if (ref.data == nullptr)
    throw std::logic_error("ERROR: the probit update of '" + item.name +
                           "' reads a node without real storage.");
  return ref;
}

}  // namespace

std::unique_ptr<tessel::Update> buildProbit(const UpdateItem& item,
                                            const UpdateContext& context) {
  const std::string form = item.fields.text("form");
  // Returns before any other field is read, so a member's description needs no map, data or prior.
  if (form == "member")
    return std::unique_ptr<tessel::Update>(new tessel::DrawnInBlock());
  // The result is not kept, because the member loop fetches this node again along with the others.
  context.freeNode(item);
  tessel::Blanket b = context.blanket(item);
  const std::vector<long> members = item.fields.indices("members");
  const std::vector<long> sources = item.fields.indices("sources", true);
  // Testing for an empty list first makes the read of members[0] valid.
  if (members.empty() || members[0] != item.node)
    throw std::logic_error("ERROR: the probit update of '" + item.name +
                           "' must draw its own node first.");
  std::vector<tessel::BlockMember> drawn;
  arma::uword elements = 0;
  for (long m : members) {
    const NodeRef ref = realNode(context, m, item);
    // A drawn node gets new values, so observed and deterministic ones are refused; sources
    // further down are exempt from this test.
    if (ref.node->isObserved() || ref.node->isDeterministc() ||
        !ref.node->isStochastic())
      throw std::logic_error("ERROR: the probit update of '" + item.name +
                             "' draws a node that is not free.");
    // The blanket already stands for item.node, so the other drawn nodes are the ones to add.
    if (m != item.node) b.add_moved(ref.node);
    drawn.push_back(tessel::BlockMember{ref.data, ref.n,
                                        context.normalPrior(m, item.name)});
    elements += ref.n;
  }
  // Keeps the drawn count before the sources are added. Drawn nodes of 2 and 3 elements and a
  // source of 4 give m = 5 and elements = 9: the map is read against 9, and the Gibbs object
  // learns that 5 are drawn.
  const arma::uword m = elements;
  std::vector<tessel::ProbitSource> read;
  for (long s : sources) {
    const NodeRef ref = realNode(context, s, item);
    read.push_back(tessel::ProbitSource{ref.data, ref.n});
    elements += ref.n;
  }
  const long child = item.fields.index("children");
  // Data and trials are copied when the update is built, unlike the drawn and read nodes, which
  // are passed as pointers.
  const arma::Mat<double> y = valuesOf(context.valueOf(child, item.name));
  // Without a binomial family, one trial is given as a 1 x 1 matrix, the same form valuesOf gives
  // a scalar n.
  const arma::Mat<double> trials =
      item.fields.text("family") == "binomial"
          ? valuesOf(context.attribute(child, "n", item.name))
          : arma::Mat<double>(1, 1).fill(1.0);
  const std::vector<double> c = item.fields.reals("constant");
  arma::Col<double> constant(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) constant[i] = c[i];
  // The number of data values is the number of rows the map is read with.
  tessel::ProbitGibbs gibbs(readAffineMap(item, y.n_elem, elements), m,
                            std::move(constant), y, trials);
  return std::unique_ptr<tessel::Update>(new tessel::ProbitUpdate(
      std::move(b), std::move(drawn), std::move(read), std::move(gibbs)));
}
