// Tests of the gamma node's proposal: element-wise non-negative steps and their
// Hastings term.
#include <gtest/gtest.h>

#include "distributions/gamma.h"
#include "scripted_rng.h"

// Feeds scripted normal draws to a gamma node so that the proposed values and the Hastings term
// can be worked out by hand, then checks the gamma kernel with scalar and array shapes. A refused
// candidate uses up a draw, so two elements take three.
TEST(GammaJump, RedrawsNegativeCandidatesAndSumsTheHastingsTerms) {
  arma::vec value = {0.1, 2.0};
  tessel::Gamma<arma::vec> node(value);
  node.setScale(0.5);
  // element 0: 0.1 - 0.5 * 0.6 < 0 is refused, then 0.1 + 0.5 * 0.4 = 0.3;
  // element 1: 2.0 - 0.5 * 1.0 = 1.5.
  tessel_test::ScriptedRng rng({-0.6, 0.4, -1.0}, {});
  node.jump(rng);
  EXPECT_EQ(rng.normal_draws, 3);
  EXPECT_DOUBLE_EQ(value[0], 0.3);
  EXPECT_DOUBLE_EQ(value[1], 1.5);
  const double expected = tessel::positive_hastings(0.1, 0.3, 0.5) +
                          tessel::positive_hastings(2.0, 1.5, 0.5);
  EXPECT_DOUBLE_EQ(node.hastings(), expected);
  EXPECT_LT(node.hastings(), 0.0);  // moving away from the bound costs mass
}

// The closing 2.0 in the expected value is the sum 0.5 + 1.5. A zero shape is treated differently
// by operand kind: inside an array it throws std::domain_error, as a scalar it scores -Inf.
TEST(GammaKernel, ScalarParametersAreHoistedAndArraysUseBoost) {
  const arma::vec x = {0.5, 1.5};
  const double a = 2.0, b = 3.0;
  const double expected =
      2 * (a * tessel::log_approx(b) - std::lgamma(a)) +
      (a - 1) * (tessel::log_approx(0.5) + tessel::log_approx(1.5)) - b * 2.0;
  EXPECT_NEAR(tessel::gamma_logp(x, a, b), expected, 1e-12);
  EXPECT_THROW(tessel::gamma_logp(x, arma::vec{0.0, 1.0}, b),
               std::domain_error);
  EXPECT_EQ(tessel::gamma_logp(0.5, 0.0, b),
            -std::numeric_limits<double>::infinity());
}
