// Tests of the Wishart kernel and of the proposal on the Cholesky factor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributions/wishart.h"
#include "scripted_rng.h"

namespace {

using tessel::ExactLog;
using tessel_test::ScriptedRng;

const double kInf = std::numeric_limits<double>::infinity();

TEST(WishartKernel, OneDimensionIsAGamma) {
  // shape df / 2, rate R / 2
  const arma::mat x(1, 1, arma::fill::value(1.7));
  const arma::mat r(1, 1, arma::fill::value(0.8));
  // This is the gamma log density at 1.7 with shape 3 / 2 and rate 0.8 / 2 = 0.4; the factor 0.5
  // is shape - 1.
  const double gamma =
      1.5 * std::log(0.4) - std::lgamma(1.5) + 0.5 * std::log(1.7) - 0.4 * 1.7;
  EXPECT_NEAR(tessel::wishart_logp<ExactLog>(x, r, 3.0), gamma, 1e-12);
}

TEST(WishartKernel, OutsideTheSupport) {
  const arma::mat eye = arma::eye(2, 2);
  // Its eigenvalues are 3 and -1, so it is symmetric but not positive definite. It is tried both
  // as the value and as the scale argument.
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  EXPECT_EQ(tessel::wishart_logp<ExactLog>(eye, eye, 1.0),
            -kInf);  // df <= K - 1
  EXPECT_TRUE(std::isfinite(tessel::wishart_logp<ExactLog>(eye, eye, 1.01)));
  EXPECT_EQ(tessel::wishart_logp<ExactLog>(indefinite, eye, 3.0), -kInf);
  EXPECT_EQ(tessel::wishart_logp<ExactLog>(eye, indefinite, 3.0), -kInf);
  arma::mat nan_x = eye;
  // Just one triangle gets the NaN, so a kernel that read the other triangle alone would miss it.
  nan_x(0, 1) = NAN;
  EXPECT_TRUE(std::isnan(tessel::wishart_logp<ExactLog>(nan_x, eye, 3.0)));
}

TEST(CholeskyJump, StepsOnTheScaledFactorWithItsJacobian) {
  // x = L L' with L = [2 0; 0.5 1]
  arma::mat x = {{4.0, 1.0}, {1.0, 1.25}};
  arma::mat work(2, 2);
  // The draws are used in the order L(1, 1), L(2, 1), L(2, 2): 0.1 and -0.3 step the log diagonal,
  // and 0.2 steps the scaled off-diagonal element.
  ScriptedRng rng({0.1, 0.2, -0.3}, {});
  const double h = tessel::cholesky_jump_impl(rng, x, work, 1.0);
  // L(2, 1) / L(2, 2) = 0.5 steps to 0.7, then takes the new diagonal
  const arma::mat l = {{2.0 * std::exp(0.1), 0.0},
                       {0.7 * std::exp(-0.3), std::exp(-0.3)}};
  const arma::mat expected = l * l.t();
  EXPECT_LT(arma::abs(x - expected).max(), 1e-14);
  EXPECT_EQ(x(0, 1), x(1, 0));  // exactly symmetric
  // K + 1 per log-diagonal step
  EXPECT_NEAR(h, 3 * (0.1 - 0.3), 1e-15);
  EXPECT_EQ(rng.normal_draws, 3);
  // the opposite steps lead back, with the opposite Hastings term
  ScriptedRng back({-0.1, -0.2, 0.3}, {});
  EXPECT_NEAR(tessel::cholesky_jump_impl(back, x, work, 1.0), -h, 1e-15);
  EXPECT_NEAR(x(0, 0), 4.0, 1e-13);
  EXPECT_NEAR(x(1, 0), 1.0, 1e-13);
  EXPECT_NEAR(x(1, 1), 1.25, 1e-13);
}

TEST(CholeskyJump, NodeRevertsAndLeavesAnImpossibleValueAlone) {
  arma::mat x = {{4.0, 1.0}, {1.0, 1.25}};
  tessel::WishartStochastic node(x);
  node.setScale(0.5);
  ScriptedRng rng({1.0, 1.0, 1.0}, {});
  // The current value has to be preserved before the jump, since the jump overwrites x in place
  // and revert brings back what was preserved.
  node.preserve();
  node.jump(rng);
  // With scale 0.5 each draw of 1 becomes a step of 0.5, so two diagonal steps times K + 1 = 3
  // give 3.
  EXPECT_NEAR(node.hastings(), 0.5 * 3 * 2, 1e-15);
  EXPECT_GT(x(0, 0), 4.0);
  node.revert();
  EXPECT_EQ(x(0, 0), 4.0);
  EXPECT_EQ(x(1, 1), 1.25);
  arma::mat bad = {{1.0, 2.0}, {2.0, 1.0}};
  arma::mat work(2, 2);
  ScriptedRng none;
  // A matrix without a Cholesky factor is left as it is: the term is 0 and no random number is
  // used up.
  EXPECT_EQ(tessel::cholesky_jump_impl(none, bad, work, 1.0), 0.0);
  EXPECT_EQ(none.normal_draws, 0);
  EXPECT_EQ(bad(0, 1), 2.0);
}

}  // namespace
