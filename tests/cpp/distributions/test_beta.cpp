// Tests of the beta node's proposal: interval steps, their Hastings term, the step cap.
#include <gtest/gtest.h>

#include "distributions/beta.h"
#include "scripted_rng.h"

TEST(BetaJump, RedrawsOutsideTheIntervalAndSumsTheHastingsTerms) {
  arma::vec value = {0.9, 0.2};
  tessel::Beta<arma::vec> node(value);
  node.setScale(1.0);
  // element 0: 0.9 + 0.1 = 1.0 is refused (bound excluded), then 0.7;
  // element 1: 0.2 + 0.3 = 0.5.
  tessel_test::ScriptedRng rng({0.1, -0.2, 0.3}, {});
  node.jump(rng);
  EXPECT_EQ(rng.normal_draws, 3);
  EXPECT_DOUBLE_EQ(value[0], 0.7);
  EXPECT_DOUBLE_EQ(value[1], 0.5);
  const double expected = tessel::bounded_hastings(0.9, value[0], 1.0, 0.0, 1.0) +
                          tessel::bounded_hastings(0.2, value[1], 1.0, 0.0, 1.0);
  EXPECT_NEAR(node.hastings(), expected, 1e-12);
}

TEST(BetaJump, StepsAreCappedSoAHugeTunedScaleStillLandsInside) {
  double value = 0.5;
  tessel::Beta<double> node(value);
  node.setScale(1e12);
  // At the cap of 4 a draw of 0.05 lands at 0.7; the raw scale would not.
  tessel_test::ScriptedRng rng({0.05}, {});
  node.jump(rng);
  EXPECT_DOUBLE_EQ(value, 0.7);
  EXPECT_NEAR(node.hastings(), tessel::bounded_hastings(0.5, value, 4.0, 0.0, 1.0), 1e-12);
  EXPECT_DOUBLE_EQ(node.getScale(), 1e12);  // tuning state is untouched
}
