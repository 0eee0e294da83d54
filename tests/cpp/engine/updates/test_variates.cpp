// Tests of the gamma, beta and exponential variates: exact draw sequences
// under scripted draws, moments under a real generator, refused parameters.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>
#include <boost/math/special_functions/trigamma.hpp>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/updates/variates.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// NaN makes every ordered comparison false, so a test such as shape <= 0 alone would let it
// through.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(Variates, GammaFollowsTheSqueezeAndRejectionSteps) {
  // shape 2: d = 5/3, c = 1/sqrt(15); a draw is d v with v = (1 + c x)^3.
  const double d = 5.0 / 3.0, c = 1.0 / std::sqrt(15.0);
  // The value of v at x = 1, about 1.992. There the log test compares log u with 0.5 + d - d v + d
  // log v, about -0.0046: u = 0.98 (log -0.020) passes and u = 0.999 (log -0.001) fails.
  const double v1 = std::pow(1.0 + c, 3.0);
  struct Case {
    const char* name;
    double shape, rate;
    // Draws are scripted in the order they are used. A normal of 0 gives v = 1 and so the draw d;
    // a normal of -4 gives 1 + c x = -0.03, hence v <= 0.
    std::deque<double> normals, uniforms;
    double expected;
    int normal_draws, uniform_draws;
  };
  // clang-format off
  const Case cases[] = {
      {"squeeze accepts", 2.0, 4.0, {0.0}, {0.5}, d / 4.0, 1, 1},
      {"v <= 0 retries without a uniform", 2.0, 1.0, {-4.0, 0.0}, {0.5}, d, 2, 1},
      {"log test accepts after the squeeze", 2.0, 1.0, {1.0}, {0.98}, d * v1, 1, 1},
      {"both tests reject", 2.0, 1.0, {1.0, 0.0}, {0.999, 0.5}, d, 2, 2},
      // shape < 1: G(shape + 1) * U^(1 / shape), the U drawn last
      {"boost below shape 1", 0.5, 1.0, {0.0}, {0.5, 0.25}, (7.0 / 6.0) * 0.0625, 1, 2},
      {"boost, scaled by the rate", 0.5, 2.0, {0.0}, {0.5, 0.25}, (7.0 / 6.0) * 0.03125, 1, 2},
  };
  // clang-format on
  for (const Case& k : cases) {
    ScriptedRng rng(k.normals, k.uniforms);
    // The tolerance is relative, as the expected values run from about 0.04 to 3.3. For shape 0.5
    // the draw is built on shape 1.5, with d = 7/6, times 0.25^2 = 0.0625.
    EXPECT_NEAR(tessel::gamma_draw(rng, k.shape, k.rate), k.expected,
                1e-14 * k.expected)
        << k.name;
    // The counts tell the paths apart even where the value is the same: d comes out both after a
    // retry without a uniform and after a full rejection.
    EXPECT_EQ(rng.normal_draws, k.normal_draws) << k.name;
    EXPECT_EQ(rng.uniform_draws, k.uniform_draws) << k.name;
  }
}

TEST(Variates, GammaAndItsLogMatchTheirMoments) {
  struct Case {
    double shape, rate;
  };
  const Case cases[] = {{0.01, 1.0}, {0.3, 2.0}, {0.999, 1.0}, {1.0, 1.0},
                        {2.5, 0.1},  {1e3, 1e3}, {1e5, 1.0}};
  // One generator serves all the cases, so adding or reordering them changes the draws of those
  // that follow.
  StdRng rng(20261224);
  const int n = 40000;
  std::vector<double> x(n), logs(n);
  for (const Case& k : cases) {
    const std::string name =
        "shape " + std::to_string(k.shape) + ", rate " + std::to_string(k.rate);
    for (int i = 0; i < n; ++i) x[i] = tessel::gamma_draw(rng, k.shape, k.rate);
    const tessel_test::Moments m = tessel_test::moments(x);
    // The allowance is four standard errors estimated from the sample itself, so it widens for the
    // skewed small shapes.
    EXPECT_NEAR(m.mean, k.shape / k.rate, 4.0 * m.mean_se) << name;
    EXPECT_NEAR(m.variance, k.shape / (k.rate * k.rate), 4.0 * m.variance_se)
        << name;
    // The log scale is where small shapes live: E log G = digamma(shape).
    for (int i = 0; i < n; ++i) logs[i] = tessel::log_gamma_draw(rng, k.shape);
    const tessel_test::Moments l = tessel_test::moments(logs);
    // At shape 0.01 the mean log is about -100.6, while the plain mean of 0.01 rests on a few
    // large draws and says little about the rest. No rate is passed: it would only shift the log.
    EXPECT_NEAR(l.mean, boost::math::digamma(k.shape), 4.0 * l.mean_se) << name;
    EXPECT_NEAR(l.variance, boost::math::trigamma(k.shape), 4.0 * l.variance_se)
        << name;
  }
}

TEST(Variates, BetaMatchesItsMomentsAndStaysInsideTheInterval) {
  struct Case {
    double a, b;
  };
  const Case cases[] = {{0.05, 0.05}, {0.5, 2.0},   {1.0, 1.0},
                        {3.0, 7.0},   {200.0, 1e4}, {1e-3, 5.0}};
  StdRng rng(7);
  const int n = 40000;
  std::vector<double> x(n);
  for (const Case& k : cases) {
    const std::string name =
        "a " + std::to_string(k.a) + ", b " + std::to_string(k.b);
    for (int i = 0; i < n; ++i) {
      x[i] = tessel::beta_draw(rng, k.a, k.b);
      // The bounds are strict, and an ASSERT ends the test at the first draw on or outside them.
      ASSERT_GT(x[i], 0.0) << name;
      ASSERT_LT(x[i], 1.0) << name;
    }
    const tessel_test::Moments m = tessel_test::moments(x);
    const double s = k.a + k.b;
    EXPECT_NEAR(m.mean, k.a / s, 4.0 * m.mean_se) << name;
    // For a = 3, b = 7: s = 10, mean 0.3 and variance 21 / (100 * 11), about 0.019.
    EXPECT_NEAR(m.variance, k.a * k.b / (s * s * (s + 1.0)),
                4.0 * m.variance_se)
        << name;
  }
}

TEST(Variates, BetaIsFormedFromTwoGammasTheFirstForA) {
  // With x = 0 and u = 0.5 a Gamma(k) draw is k - 1/3 exactly.
  ScriptedRng rng({0.0, 0.0}, {0.5, 0.5});
  // The gammas are 5/3 and 8/3, giving 5/13. With the shapes swapped the first is 8/3 and the
  // result 8/13, so a draw that put b's gamma on top would fail both checks.
  EXPECT_NEAR(tessel::beta_draw(rng, 2.0, 3.0), 5.0 / 13.0, 1e-15);
  ScriptedRng swapped({0.0, 0.0}, {0.5, 0.5});
  EXPECT_NEAR(tessel::beta_draw(swapped, 3.0, 2.0), 8.0 / 13.0, 1e-15);
}

TEST(Variates, RefusesShapesAndRatesThatAreNotPositiveAndFinite) {
  struct Case {
    double shape, rate;
    const char* message;
  };
  const char* shape_msg =
      "ERROR: gamma draw, shape must be positive and finite.";
  const char* rate_msg = "ERROR: gamma draw, rate must be positive and finite.";
  const Case cases[] = {{0.0, 1.0, shape_msg},  {-1.0, 1.0, shape_msg},
                        {kNaN, 1.0, shape_msg}, {kInf, 1.0, shape_msg},
                        {1.0, 0.0, rate_msg},   {2.0, -3.0, rate_msg},
                        {0.5, kNaN, rate_msg},  {2.0, kInf, rate_msg}};
  for (const Case& k : cases) {
    ScriptedRng rng;
    // Draws are available, so a missing check shows up as "no error" or a nonzero count and not as
    // an exhausted script.
    rng.repeat(0.0, 0.5);
    try {
      tessel::gamma_draw(rng, k.shape, k.rate);
      ADD_FAILURE() << "no error for shape " << k.shape << ", rate " << k.rate;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), k.message);
    }
    // A refused call must leave the generator where it was.
    EXPECT_EQ(rng.normal_draws + rng.uniform_draws, 0);
  }
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  // Each bad value is tried in both places; with the bad one second, b has to be checked before
  // a's gamma is drawn.
  for (double bad : {0.0, -2.0, kNaN, kInf}) {
    EXPECT_THROW(tessel::beta_draw(rng, 1.0, bad), std::logic_error) << bad;
    EXPECT_THROW(tessel::beta_draw(rng, bad, 1.0), std::logic_error) << bad;
  }
  // Refused before the first gamma is drawn.
  EXPECT_EQ(rng.normal_draws + rng.uniform_draws, 0);
}

TEST(Variates, ABetaDrawThatRoundsToABoundIsTheNearestDoubleInside) {
  // u = 0.5 everywhere: a Gamma(1e-4) draw is about e^-6931, so that
  // G_a / (G_a + G_b) rounds to 0, or, the shapes swapped, to 1.
  ScriptedRng low;
  low.repeat(0.0, 0.5);
  // The uniform is raised to 1 / shape: 0.5^10000 is about e^-6931, far below the smallest
  // subnormal, about e^-744.
  EXPECT_EQ(tessel::beta_draw(low, 1e-4, 5.0),
            std::numeric_limits<double>::denorm_min());
  ScriptedRng high;
  high.repeat(0.0, 0.5);
  // Doubles just below 1 are 2^-53 apart, so this is the largest one under 1.
  EXPECT_EQ(tessel::beta_draw(high, 5.0, 1e-4), 1.0 - std::ldexp(1.0, -53));
  // one below the smallest normal double (about e^-715 here) is kept
  ScriptedRng tiny;
  tiny.repeat(0.0, 0.5);
  // Gamma(4/3) gives 4/3 - 1/3 = 1 here, so the result is nearly the first gamma alone. It falls
  // between e^-744 and e^-708, the smallest normal double, where only a result rounded to 0 should
  // be replaced.
  const double x = tessel::beta_draw(tiny, 9.7e-4, 4.0 / 3.0);
  EXPECT_GT(x, std::numeric_limits<double>::denorm_min());
  EXPECT_LT(x, std::numeric_limits<double>::min());
}

TEST(Variates, BetaDrawsOfTinyShapesKeepTheirMeanInsideTheInterval) {
  // Tiny shapes put most of their mass within 1e-16 of 0 and 1: the mean
  // is reached only if both ends are.
  struct Case {
    double a, b;
  };
  const Case cases[] = {{0.01, 0.01}, {0.001, 0.001}, {0.01, 1.0}};
  StdRng rng(23);
  const int n = 40000;
  std::vector<double> x(n);
  for (const Case& k : cases) {
    const std::string name =
        "a " + std::to_string(k.a) + ", b " + std::to_string(k.b);
    for (int i = 0; i < n; ++i) {
      x[i] = tessel::beta_draw(rng, k.a, k.b);
      ASSERT_GT(x[i], 0.0) << name;
      ASSERT_LT(x[i], 1.0) << name;
    }
    const tessel_test::Moments m = tessel_test::moments(x);
    // With a = b = 0.001 the mean of 0.5 is nearly the share of draws that land next to 1, so
    // losing or redrawing those at either end would shift it.
    EXPECT_NEAR(m.mean, k.a / (k.a + k.b), 4.0 * m.mean_se) << name;
  }
}
