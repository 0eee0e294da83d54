// Element-wise walks: one likelihood pass per pass of proposals, each unit
// judged alone, rejected elements restored, units of several elements.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/updates/elementwise_walk.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::ElementTerm;
using tessel::ElementwiseWalk;
using tessel::Transform;
using tessel_test::FnDeterministic;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

using tessel_test::FnElements;

namespace {

TEST(ElementwiseWalk, EachElementIsJudgedOnItsOwnInOnePass) {
  // three independent N(0, 1) elements, each read by one child element
  arma::vec v(3, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  arma::mat copy(3, 1, arma::fill::zeros);
  FnDeterministic mirror(copy, [&](arma::mat& c) { c.col(0) = v; });
  FnElements prior(3, [&](arma::uword i) { return -0.5 * v[i] * v[i]; });
  // the child reads the mirror: element i depends on element i
  FnElements child(
      3, [&](arma::uword i) { return -0.5 * copy(i, 0) * copy(i, 0); });
  std::vector<ElementTerm> terms = {{&prior, {0, 1, 2}}, {&child, {0, 1, 2}}};
  ElementwiseWalk walk(Blanket(&node, {&mirror}, {&prior, &child}), v.memptr(),
                       3, Transform(), {0, 1, 2}, terms);
  // steps of 1 (scale exp(0)); each proposal drops the density by 1, so
  // log(u) < -1 accepts: u = 0.3 accepts, u = 0.5 rejects
  ScriptedRng rng({1.0, 1.0, 1.0}, {0.3, 0.5, 0.3});
  walk.step(rng, false);
  EXPECT_DOUBLE_EQ(v[0], 1.0);
  EXPECT_DOUBLE_EQ(v[1], 0.0);
  EXPECT_DOUBLE_EQ(v[2], 1.0);
  EXPECT_DOUBLE_EQ(copy(1, 0), 0.0);
  EXPECT_DOUBLE_EQ(copy(2, 0), 1.0);
  // before and after the proposals: two passes of each density
  EXPECT_EQ(prior.passes, 2);
  EXPECT_EQ(child.passes, 2);
  EXPECT_NEAR(walk.acceptance(), 2.0 / 3.0, 1e-12);
}

TEST(ElementwiseWalk, UnitsOfSeveralElementsMoveOneElementPerPass) {
  // units {0, 2} and {1, 3} (rows of a 2 x 2 matrix in column order)
  arma::vec v(4, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnElements prior(4, [&](arma::uword i) { return -0.5 * v[i] * v[i]; });
  std::vector<ElementTerm> terms = {{&prior, {0, 1, 0, 1}}};
  ElementwiseWalk walk(Blanket(&node, {}, {&prior}), v.memptr(), 4, Transform(),
                       {0, 1, 0, 1}, terms);
  ScriptedRng rng({0.1, 0.2, 0.3, 0.4}, {0.01, 0.01, 0.01, 0.01});
  walk.step(rng, false);
  // pass 0 moves elements 0 and 1, pass 1 elements 2 and 3
  EXPECT_DOUBLE_EQ(v[0], 0.1);
  EXPECT_DOUBLE_EQ(v[1], 0.2);
  EXPECT_DOUBLE_EQ(v[2], 0.3);
  EXPECT_DOUBLE_EQ(v[3], 0.4);
  EXPECT_EQ(prior.passes, 4);
}

TEST(ElementwiseWalk, AMapThatDoesNotFitIsRefused) {
  arma::vec v(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnElements prior(3, [](arma::uword) { return 0.0; });
  std::vector<ElementTerm> terms = {{&prior, {0, 1}}};
  EXPECT_THROW(ElementwiseWalk(Blanket(&node, {}, {&prior}), v.memptr(), 2,
                               Transform(), {0, 1}, terms),
               std::logic_error);
}

TEST(ElementwiseWalk, AFailureRestoresEveryElement) {
  arma::vec v = {0.5, -0.5};
  tessel::DynamicStochastic<arma::vec> node(v);
  int calls = 0;
  FnElements prior(2, [&](arma::uword) {
    if (++calls > 2) throw std::logic_error("kernel failed");
    return 0.0;
  });
  std::vector<ElementTerm> terms = {{&prior, {0, 1}}};
  ElementwiseWalk walk(Blanket(&node, {}, {&prior}), v.memptr(), 2, Transform(),
                       {0, 1}, terms);
  ScriptedRng rng;
  rng.repeat(1.0, 0.5);
  EXPECT_THROW(walk.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(v[0], 0.5);
  EXPECT_DOUBLE_EQ(v[1], -0.5);
}

TEST(ElementwiseWalk, ElementsOfVeryDifferentScalesAllReachTheirTargets) {
  // element i ~ N(i, (10^(i - 2))^2), i = 0..4, on scales from 0.01 to 100
  const int n = 5;
  arma::vec v(n, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnElements prior(n, [&](arma::uword i) {
    const double sd = std::pow(10.0, double(i) - 2.0);
    const double d = (v[i] - double(i)) / sd;
    return -0.5 * d * d;
  });
  std::vector<long> units = {0, 1, 2, 3, 4};
  std::vector<ElementTerm> terms = {{&prior, units}};
  ElementwiseWalk walk(Blanket(&node, {}, {&prior}), v.memptr(), n, Transform(),
                       units, terms);
  StdRng rng(12);
  for (int i = 0; i < 3000; ++i) walk.step(rng, true);
  std::vector<std::vector<double> > draws(n);
  for (int i = 0; i < 20000; ++i) {
    walk.step(rng, false);
    for (int k = 0; k < n; ++k) draws[k].push_back(v[k]);
  }
  for (int k = 0; k < n; ++k) {
    const tessel_test::ChainMean s = tessel_test::batch_mean(draws[k]);
    const double sd = std::pow(10.0, double(k) - 2.0);
    EXPECT_LT(std::fabs(s.mean - k), 4 * s.se) << "element " << k;
    EXPECT_LT(s.se, 0.1 * sd) << "element " << k << " mixes poorly";
  }
  EXPECT_GT(walk.acceptance(), 0.3);
  EXPECT_LT(walk.acceptance(), 0.6);
}

}  // namespace
