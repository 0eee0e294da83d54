// Tests of the node classes: starting tuning state, per-node tuning, value
// bookkeeping over foreign memory, the generic walk and functor ownership.
#include <gtest/gtest.h>

#include <vector>

#include "engine/node.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::DynamicStochastic;
using tessel_test::ScriptedRng;

namespace {

// A vector over caller-owned memory, as the value views give the nodes.
arma::vec view_of(std::vector<double>& mem) {
  // The two flags make the vector use the caller's buffer without copying and fix its size, so
  // writes go both ways. The buffer must outlive the vector and must not reallocate while it is in
  // use.
  return arma::vec(mem.data(), mem.size(), false, true);
}

}  // namespace

TEST(DynamicStochastic, StartingScaleAndTargetFollowElementCount) {
  struct Case {
    arma::uword n;
    double scale;
    double target;
  };
  // Above one element, scale times n stays constant: 4 * 0.38568, 16 * 0.09642 and 17 * 0.09075
  // all give about 1.5427. One element does not follow that product and starts at 1.0. The target
  // falls with n and is 0.234 at 17.
  const Case cases[] = {{1, 1.0, 0.5},
                        {4, 0.3856812155135378, 0.3562071871080222},
                        {16, 0.09642030387838445, 0.23540891336663824},
                        {17, 0.09074852129730301, 0.234}};
  for (const Case& c : cases) {
    arma::vec v(c.n, arma::fill::zeros);
    DynamicStochastic<arma::vec> node(v);
    EXPECT_NEAR(node.scale, c.scale, 1e-15) << "n = " << c.n;
    EXPECT_NEAR(node.target_ar, c.target, 1e-15) << "n = " << c.n;
    EXPECT_EQ(node.accepted, 0.0);
    EXPECT_EQ(node.rejected, 0.0);
  }
  // A scalar and a 4-element matrix start like the vectors of their size.
  double x = 0.0;
  DynamicStochastic<double> scalar(x);
  EXPECT_EQ(scalar.scale, 1.0);
  EXPECT_EQ(scalar.target_ar, 0.5);
  arma::mat m(2, 2, arma::fill::zeros);
  DynamicStochastic<arma::mat> matrix(m);
  EXPECT_NEAR(matrix.scale, 0.3856812155135378, 1e-15);
  EXPECT_NEAR(matrix.target_ar, 0.3562071871080222, 1e-15);
}

TEST(DynamicStochastic, TuneScalesByDistanceFromTargetAndResetsCounts) {
  struct Case {
    arma::uword n;  // target 0.5 for 1 element, exactly 0.25 for 13
    int accepted;
    int rejected;
    double factor;
  };
  // Factor is 1 + d, where d is the acceptance ratio minus the target, applied when |d| exceeds
  // 0.1. For example, 2 of 20 gives 0.1 - 0.25 = -0.15, hence 0.85. With no moves the ratio is
  // NaN, which fails the comparison, so the scale stays.
  const Case cases[] = {
      {1, 9, 1, 1.4},    // ar 0.9, d 0.4
      {1, 5, 5, 1.0},    // on target
      {1, 1, 9, 0.6},    // d -0.4
      {1, 0, 0, 1.0},    // no moves: 0/0 changes nothing
      {13, 3, 17, 1.0},  // d exactly -0.1: the test is strict
      {13, 2, 18, 0.85},
  };
  for (const Case& c : cases) {
    arma::vec v(c.n, arma::fill::zeros);
    DynamicStochastic<arma::vec> node(v);
    // Overrides the size-dependent starting scale, so both vector sizes share one expected value,
    // 2.0 * factor.
    node.setScale(2.0);
    for (int i = 0; i < c.accepted; ++i) node.accept();
    for (int i = 0; i < c.rejected; ++i) node.reject();
    node.tune();
    EXPECT_NEAR(node.getScale(), 2.0 * c.factor, 1e-14)
        << c.accepted << " accepted, " << c.rejected << " rejected";
    // Counts must clear even in the rows where the scale stays put; otherwise old moves would leak
    // into the next ratio.
    EXPECT_EQ(node.accepted, 0.0);
    EXPECT_EQ(node.rejected, 0.0);
  }
}

TEST(Dynamic, RevertWritesTheSavedValueBackIntoTheViewedMemory) {
  std::vector<double> mem = {1.0, 2.0, 3.0, 4.0};
  arma::vec v = view_of(mem);
  DynamicStochastic<arma::vec> node(v);
  node.preserve();
  v.fill(9.0);
  node.revert();
  EXPECT_EQ(mem, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  // Restoring has to copy elements into the existing buffer. If the vector were given other
  // memory, the owner of that buffer would no longer see later values.
  EXPECT_EQ(v.memptr(), mem.data());

  arma::mat m(mem.data(), 2, 2, false, true);
  DynamicStochastic<arma::mat> mnode(m);
  // Column-major storage puts (1, 0) at mem[1]. Changing it before preserve() shows that the value
  // saved is the current one, not the one at construction.
  m(1, 0) = 7.0;
  mnode.preserve();
  m.fill(0.0);
  mnode.revert();
  EXPECT_EQ(mem, (std::vector<double>{1.0, 7.0, 3.0, 4.0}));

  double x = 0.25;
  DynamicStochastic<double> snode(x);
  snode.preserve();
  x = 3.0;
  snode.revert();
  EXPECT_EQ(x, 0.25);
}

TEST(Dynamic, TallyAppendsIndependentCopiesOldestFirst) {
  std::vector<double> mem = {1.0, 2.0};
  arma::vec v = view_of(mem);
  DynamicStochastic<arma::vec> node(v);
  node.tally();
  mem[0] = 5.0;
  node.tally();
  // This write follows the second tally, so neither record may show the 6.0. A history that
  // aliased the viewed memory would report it in both entries.
  mem[1] = 6.0;
  ASSERT_EQ(node.history.size(), 2u);
  EXPECT_EQ(node.history.front()[0], 1.0);
  EXPECT_EQ(node.history.front()[1], 2.0);
  EXPECT_EQ(node.history.back()[0], 5.0);
  EXPECT_EQ(node.history.back()[1], 2.0);

  node.save_history = false;
  node.tally();
  EXPECT_EQ(node.history.size(), 2u);
}

TEST(DynamicStochastic, GenericWalkStepsEveryElementOnceInStorageOrder) {
  arma::vec v = {0.5, 0.5, 0.5};
  DynamicStochastic<arma::vec> vnode(v);
  vnode.setScale(1.0);
  // The first list scripts the normal draws and the second the uniform ones. Each element becomes
  // old value + scale * draw, so the first is 0.5 + 1.0 * 0.3 = 0.8.
  ScriptedRng vrng({0.3, -0.1, 0.2}, {});
  vnode.jump(vrng);
  EXPECT_EQ(vrng.normal_draws, 3);
  EXPECT_TRUE(arma::approx_equal(v, arma::vec{0.8, 0.4, 0.7}, "absdiff", 1e-15))
      << v;

  arma::mat m = {{0.0, 10.0}, {1.0, 11.0}, {2.0, 12.0}};  // 3 x 2
  DynamicStochastic<arma::mat> node(m);
  node.setScale(0.5);
  ScriptedRng rng({1, 2, 3, 4, 5, 6}, {});
  node.jump(rng);
  EXPECT_EQ(rng.normal_draws, 6);
  EXPECT_EQ(rng.uniform_draws, 0);
  // Column-major: the first column takes the first three draws.
  const arma::mat expected = {{0.5, 12.0}, {2.0, 13.5}, {3.5, 15.0}};
  // Zero tolerance works because all values are multiples of one half and so exact in binary:
  // element (0, 1) is 10 + 0.5 * 4 = 12.
  EXPECT_TRUE(arma::approx_equal(m, expected, "absdiff", 0.0)) << m;
  // An unrestricted normal step is as likely forwards as backwards, so the proposal densities
  // cancel and the log term is 0.
  EXPECT_EQ(node.hastings(), 0.0);
}

TEST(Node, KindsAnswerTheSamplerQueries) {
  double x = 1.0;
  arma::vec v(3, arma::fill::zeros);
  arma::mat d(2, 3, arma::fill::zeros);
  DynamicStochastic<double> free_node(x);
  tessel::Observed<arma::vec> observed(v);
  tessel::Deterministic<arma::mat> det(d);
  struct Case {
    const tessel::MCMCObject* node;
    bool deterministic, stochastic, is_observed;
    double scale, size;
  };
  // The observed node reports size 0 despite its three elements, while the deterministic one
  // reports its real 6. A caller that counts free elements therefore has to check the kind as well
  // as the size.
  const Case cases[] = {{&free_node, false, true, false, 1.0, 1.0},
                        {&observed, false, true, true, 0.0, 0.0},
                        {&det, true, false, false, 0.0, 6.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.node->isDeterministc(), c.deterministic);
    EXPECT_EQ(c.node->isStochastic(), c.stochastic);
    EXPECT_EQ(c.node->isObserved(), c.is_observed);
    EXPECT_EQ(c.node->getScale(), c.scale);
    EXPECT_EQ(c.node->size(), c.size);
  }
}

TEST(Observed, NeverMovesNorRecords) {
  arma::vec v = {1.0, 2.0};
  tessel::Observed<arma::vec> node(v);
  ScriptedRng rng;  // any draw would throw
  node.preserve();
  node.jump(rng);
  node.revert();
  node.tally();
  // An observed node ignores the new scale: getScale() below still returns 0.
  node.setScale(3.0);
  EXPECT_TRUE(node.history.empty());
  EXPECT_EQ(node.getScale(), 0.0);
  EXPECT_EQ(v[0], 1.0);
}

TEST(Stochastic, NodesDeleteTheirFunctorThroughTheBasePointer) {
  // Each functor gets this counter's address and is expected to add one when destroyed, so the
  // counter has to outlive the nodes.
  int deleted = 0;
  double x = 0.0;
  arma::vec v(2, arma::fill::zeros);
  tessel::MCMCObject* nodes[2];
  auto* free_node = new DynamicStochastic<double>(x);
  free_node->likelihood_functor =
      new tessel_test::FnLikelihood([] { return 0.0; }, &deleted);
  auto* observed = new tessel::Observed<arma::vec>(v);
  observed->likelihood_functor =
      new tessel_test::FnLikelihood([] { return 0.0; }, &deleted);
  nodes[0] = free_node;
  nodes[1] = observed;
  // Deleting through the base pointer reaches the derived destructors only if the base destructor
  // is virtual. The nodes own their functors but not x and v, which live on the stack here.
  for (tessel::MCMCObject* n : nodes) delete n;
  EXPECT_EQ(deleted, 2);
  // A node without functor is deleted cleanly too.
  delete static_cast<tessel::MCMCObject*>(new DynamicStochastic<double>(x));
}
