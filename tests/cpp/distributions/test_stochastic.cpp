// Tests of the size check shared by every stochastic node.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "distributions/stochastic.h"

// Each case passes the value first and two hyperparameters after it. Element counts are compared,
// not shapes, so a 2 x 3 matrix passes against a vector of 6. A scalar counts as one element,
// which is why an empty value refuses even a scalar.
TEST(DimensionCheck, RefusesHyperParametersWithMoreElementsThanTheValue) {
  const arma::vec v0, v1 = {1.0}, v2 = {1.0, 2.0}, v3(3), v4(4), v5(5), v6(6);
  const arma::mat m11(1, 1), m23(2, 3);
  struct Case {
    const char* name;
    // Wrapping the call lets cases with different argument types share one table.
    std::function<void()> check;
    bool refused;
  };
  using tessel::dimension_check;
  const Case cases[] = {
      {"all scalars", [&] { dimension_check(1.0, 2.0, 3.0); }, false},
      {"scalar, vector of 2", [&] { dimension_check(1.0, v2, 3.0); }, true},
      {"scalar, one-element arrays", [&] { dimension_check(1.0, v1, m11); },
       false},
      {"second operand too large", [&] { dimension_check(v4, 1.0, v5); }, true},
      {"fewer elements pass", [&] { dimension_check(v5, v3, 1.0); }, false},
      {"same count, other shape passes", [&] { dimension_check(v6, m23, v6); },
       false},
      {"empty value, scalar", [&] { dimension_check(v0, 0.0, v0); }, true},
  };
  for (const Case& c : cases) {
    try {
      c.check();
      // Reached when nothing was thrown; the handler checks the opposite outcome.
      EXPECT_FALSE(c.refused) << c.name;
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(c.refused) << c.name;
      EXPECT_STREQ(e.what(),
                   "ERROR: dimensions of hyperparmeters are larger than the "
                   "stochastic variable itself (is this really what you wanted "
                   "to do?)");
    }
  }
}
