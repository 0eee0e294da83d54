// Block random walk: one joint proposal judged once, rejection restoring
// node and descendants, the covariance learned while adapting and frozen.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/updates/block_walk.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::BlockWalk;
using tessel::Transform;
using tessel_test::FnDeterministic;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

TEST(BlockWalk, OneProposalOfEveryElementThenOneTest) {
  arma::vec v(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  arma::mat sum(1, 1, arma::fill::zeros);
  FnDeterministic total(sum, [&](arma::mat& s) { s(0, 0) = v[0] + v[1]; });
  FnLikelihood density([&] { return -0.5 * arma::dot(v, v); });
  BlockWalk walk(Blanket(&node, {&total}, {&density}), v.memptr(), 2,
                 Transform());
  // starting factor 0.1 I, scale 2.38 / sqrt(2): steps 0.1683 z
  const double s = 0.1 * 2.38 / std::sqrt(2.0);
  ScriptedRng rng({1.0, -2.0, 1.0, 1.0}, {0.99, 0.01});
  // the first proposal lowers the density by 0.5 s^2 (1 + 4) = 0.071,
  // more than -log(0.99): rejected, node and sum restored, not recomputed
  walk.step(rng, false);
  EXPECT_DOUBLE_EQ(v[0], 0.0);
  EXPECT_DOUBLE_EQ(v[1], 0.0);
  EXPECT_DOUBLE_EQ(sum(0, 0), 0.0);
  EXPECT_EQ(total.jumps, 1);
  walk.step(rng, false);  // u = 0.01: accepted
  EXPECT_DOUBLE_EQ(v[0], s);
  EXPECT_DOUBLE_EQ(v[1], s);
  EXPECT_DOUBLE_EQ(sum(0, 0), 2 * s);
  EXPECT_EQ(rng.normal_draws, 4);
  EXPECT_EQ(rng.uniform_draws, 2);
  EXPECT_DOUBLE_EQ(walk.acceptance(), 0.5);
}

TEST(BlockWalk, AnImpossibleProposalIsRejectedWithoutAUniform) {
  double x = 0.5;
  tessel::DynamicStochastic<double> node(x);
  FnLikelihood density([&] { return x > 0.5 ? -HUGE_VAL : 0.0; });
  BlockWalk walk(Blanket(&node, {}, {&density}), &x, 1, Transform());
  ScriptedRng rng({1.0}, {});
  walk.step(rng, false);
  EXPECT_EQ(rng.uniform_draws, 0);
  EXPECT_DOUBLE_EQ(x, 0.5);
}

TEST(BlockWalk, LearnsAStronglyCorrelatedBadlyScaledTarget) {
  // x1 ~ N(0, 1), x2 = 100 x1 + N(0, 1): correlation 0.99995, scales 1 and
  // 100; an isotropic walk would barely move along the ridge
  arma::vec v(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnLikelihood density([&] {
    const double r = v[1] - 100 * v[0];
    return -0.5 * v[0] * v[0] - 0.5 * r * r;
  });
  BlockWalk walk(Blanket(&node, {}, {&density}), v.memptr(), 2, Transform());
  StdRng rng(8);
  for (int i = 0; i < 4000; ++i) walk.step(rng, true);
  walk.freeze();
  std::vector<double> first, second;
  for (int i = 0; i < 20000; ++i) {
    walk.step(rng, false);
    first.push_back(v[0] * v[0]);
    second.push_back(v[1]);
  }
  const tessel_test::ChainMean var1 = tessel_test::batch_mean(first);
  const tessel_test::ChainMean mean2 = tessel_test::batch_mean(second);
  EXPECT_LT(std::fabs(var1.mean - 1.0), 4 * var1.se) << var1.mean;
  EXPECT_LT(std::fabs(mean2.mean), 4 * mean2.se);
  // mixing, not just correctness: the error of the variance is small
  EXPECT_LT(var1.se, 0.1);
  EXPECT_GT(walk.acceptance(), 0.15);
  EXPECT_LT(walk.acceptance(), 0.40);
}

TEST(BlockWalk, BoundedElementsMoveOnTheirFreeScale) {
  // two independent Gamma(3, 1) elements on the log scale: never negative
  arma::vec v(2, arma::fill::ones);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnLikelihood density([&] {
    if (v[0] <= 0 || v[1] <= 0) return -HUGE_VAL;
    return 2 * std::log(v[0]) - v[0] + 2 * std::log(v[1]) - v[1];
  });
  Transform log_scale;
  log_scale.kind = Transform::kLog;
  BlockWalk walk(Blanket(&node, {}, {&density}), v.memptr(), 2, log_scale);
  StdRng rng(9);
  for (int i = 0; i < 2000; ++i) walk.step(rng, true);
  std::vector<double> draws;
  for (int i = 0; i < 40000; ++i) {
    walk.step(rng, false);
    draws.push_back(v[1]);
  }
  const tessel_test::ChainMean s = tessel_test::batch_mean(draws);
  EXPECT_LT(std::fabs(s.mean - 3.0), 4 * s.se) << s.mean;
}

}  // namespace
