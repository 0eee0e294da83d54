// Tests of the categorical kernel and of the move between categories.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributions/categorical.h"
#include "scripted_rng.h"

namespace {

using tessel::ExactLog;
using tessel::FastLog;
using tessel_test::ScriptedRng;

const double kInf = std::numeric_limits<double>::infinity();

TEST(CategoricalKernel, SharedAndPerElementWeights) {
  const arma::vec p = {0.2, 0.5, 0.3};
  const arma::vec x = {1.0, 3.0, 3.0, 2.0};
  // Category 1 occurs once, 3 twice and 2 once in x, each adding the log of its weight.
  const double expected = std::log(0.2) + 2 * std::log(0.3) + std::log(0.5);
  EXPECT_NEAR((tessel::categorical_logp<arma::vec, arma::vec, ExactLog>(x, p)),
              expected, 1e-12);
  // unnormalised weights are divided by their sum
  const arma::vec p10 = 10 * p;
  EXPECT_NEAR(
      (tessel::categorical_logp<arma::vec, arma::vec, ExactLog>(x, p10)),
      expected, 1e-12);
  // FastLog is approximate, so the whole sum over four elements is allowed to be off by 0.004
  // rather than 1e-12.
  EXPECT_NEAR((tessel::categorical_logp<arma::vec, arma::vec, FastLog>(x, p)),
              expected, 4 * 2 * 5e-4);
  // one row per element: element i reads row i
  const arma::mat w = {{1.0, 1.0}, {1.0, 3.0}, {2.0, 2.0}};
  // The chosen weights over their row sums are 1/2, 3/4 and 2/4. Each row is normalised by its own
  // sum, here 2, 4 and 4.
  const arma::vec y = {1.0, 2.0, 2.0};
  EXPECT_NEAR((tessel::categorical_logp<arma::vec, arma::mat, ExactLog>(y, w)),
              std::log(0.5) + std::log(0.75) + std::log(0.5), 1e-12);
  double out[3] = {0.0, 0.0, 0.0};
  tessel::categorical_elements<arma::vec, arma::mat, ExactLog>(y, w, out);
  // The second element reads the second row: 3 / (1 + 3) = 0.75.
  EXPECT_NEAR(out[1], std::log(0.75), 1e-12);
}

TEST(CategoricalKernel, OutsideTheSupport) {
  const arma::vec p = {0.2, 0.5, 0.3};
  struct Case {
    double x;
    double expected;
  };
  // Categories run from 1 to 3 here, so 0 and 4 lie just outside at either end, while 1.5 is
  // inside the range but not whole.
  const Case cases[] = {
      {0.0, -kInf}, {4.0, -kInf}, {1.5, -kInf}, {-1.0, -kInf}, {kInf, -kInf}};
  for (const Case& c : cases)
    EXPECT_EQ((tessel::categorical_logp<double, arma::vec, ExactLog>(c.x, p)),
              c.expected)
        << c.x;
  // NaN is kept apart from the refused values: it gives NaN, not -Inf.
  EXPECT_TRUE(std::isnan(
      (tessel::categorical_logp<double, arma::vec, ExactLog>(NAN, p))));
  // The chosen weight 0.5 is valid and the sum is 1, yet the negative weight of another category
  // refuses the value. So all weights have to be checked, not just the one x picks.
  const arma::vec negative = {0.5, -0.1, 0.6};
  // A zero sum would make the normalised weight 0/0, so it has to end in -Inf instead of NaN.
  const arma::vec zeros = {0.0, 0.0};
  EXPECT_EQ(
      (tessel::categorical_logp<double, arma::vec, ExactLog>(1.0, negative)),
      -kInf);
  EXPECT_EQ((tessel::categorical_logp<double, arma::vec, ExactLog>(1.0, zeros)),
            -kInf);
}

TEST(CategoryMove, ProbabilityIsCappedAtAFreshDraw) {
  // The probability is 1 - 0.5^scale, capped at (k - 1)/k for k categories, the chance that a
  // uniform draw over all of them lands elsewhere. Scale 1 gives 0.5, below the cap of 2/3; scale
  // 10 hits the caps 1/2 and 3/4.
  EXPECT_DOUBLE_EQ(tessel::category_move_probability(1.0, 3), 0.5);
  EXPECT_DOUBLE_EQ(tessel::category_move_probability(10.0, 2), 0.5);
  EXPECT_DOUBLE_EQ(tessel::category_move_probability(10.0, 4), 0.75);
  EXPECT_DOUBLE_EQ(tessel::category_move_probability(0.5, 4),
                   1.0 - std::sqrt(0.5));
}

TEST(CategoryMove, LandsUniformlyOnTheOtherCategories) {
  // From 2 of 4, thirds of the second uniform go to 1, 3 and 4.
  struct Case {
    double v;
    double to;
  };
  const Case cases[] = {{0.0, 1.0},  {0.33, 1.0}, {0.34, 3.0},
                        {0.66, 3.0}, {0.67, 4.0}, {0.999, 4.0}};
  for (const Case& c : cases) {
    // The first uniform, 0.1, is below the move probability 0.5, so a second one is drawn to pick
    // the target.
    ScriptedRng rng({}, {0.1, c.v});
    double x = 2.0;
    // The target index is the whole part of 3v among the categories left after skipping the
    // current one: v = 0.34 gives 1.02, index 1, which is category 3 because 2 is passed over.
    tessel::category_jump_impl(rng, x, 0.5, 4);
    EXPECT_EQ(x, c.to) << c.v;
    EXPECT_EQ(rng.uniform_draws, 2);
  }
  // A first uniform of 0.6 is not below 0.5, so the value stays and no second uniform is used up.
  // Later draws depend on this count.
  ScriptedRng stay({}, {0.6});
  double x = 2.0;
  tessel::category_jump_impl(stay, x, 0.5, 4);
  EXPECT_EQ(x, 2.0);
  EXPECT_EQ(stay.uniform_draws, 1);
}

TEST(CategoryMove, NodeMovesEachElementInStorageOrder) {
  arma::vec x = {1.0, 2.0, 3.0};
  tessel::CategoricalStochastic<arma::vec> node(x, 3);
  node.setScale(1.0);  // q = 0.5
  // Read in order as stay (0.9), move (0.2) with 0.7, move (0.4) with 0.3. An element that stays
  // takes one number and one that moves takes two, five in all.
  ScriptedRng rng({}, {0.9, 0.2, 0.7, 0.4, 0.3});
  // Saves the state that revert brings back below, so it must come before jump.
  node.preserve();
  node.jump(rng);
  // element 1 stays; element 2 moves with v = 0.7 (to 3); element 3 with
  // v = 0.3 (to 1)
  EXPECT_EQ(x(0), 1.0);
  EXPECT_EQ(x(1), 3.0);
  EXPECT_EQ(x(2), 1.0);
  // A move and its reverse are equally likely, q/(k - 1) each, so the log correction is 0 however
  // many elements moved.
  EXPECT_EQ(node.hastings(), 0.0);
  node.revert();
  EXPECT_EQ(x(1), 2.0);
  EXPECT_EQ(x(2), 3.0);
  // one category: nothing to move to, nothing drawn
  double one = 1.0;
  tessel::CategoricalStochastic<double> single(one, 1);
  ScriptedRng none;
  single.jump(none);
  EXPECT_EQ(none.uniform_draws, 0);
}

}  // namespace
