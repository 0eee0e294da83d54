// Tests of the random-walk steps, their redraw rules and bound, and the
// Hastings terms of the restricted steps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/proposals.h"
#include "scripted_rng.h"

using tessel_test::ScriptedRng;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

enum class Rule { kFree, kPositive, kUnitInterval };

// Gives the three step functions one signature so a single table can drive them. The half-line
// rule has its bound at 0 built in; the interval is fixed here to 0 and 1.
void step(Rule rule, ScriptedRng& rng, double& x, double scale) {
  switch (rule) {
    case Rule::kFree:
      tessel::jump_impl(rng, x, scale);
      break;
    case Rule::kPositive:
      tessel::positive_jump_impl(rng, x, scale);
      break;
    case Rule::kUnitInterval:
      tessel::bounded_jump_impl(rng, x, scale, 0.0, 1.0);
      break;
  }
}

// Equal, with 0 and NaN demanded exactly and other values to 1e-10 relative.
void expect_close(double got, double expected, const std::string& what) {
  // NaN compares unequal to everything, itself included, so it needs its own branch ahead of the
  // numeric comparisons.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(got)) << what;
  } else if (expected == 0.0) {
    EXPECT_EQ(got, 0.0) << what;
  } else {
    // The tolerance is relative because expected values go down to about 1e-198, where any
    // ordinary absolute tolerance would also accept 0.
    EXPECT_NEAR(got, expected, 1e-10 * std::fabs(expected)) << what;
  }
}

}  // namespace

TEST(Proposals, StepsRedrawFromTheUnchangedElementUntilInside) {
  struct Case {
    const char* name;
    Rule rule;
    double x;
    double scale;
    std::deque<double> normals;
    double expected;
    // Counts all normal draws, the first attempt included. In "redraw is scaled, from x", 1 + 2 *
    // -0.75 = -0.5 is refused and the second draw gives 1 + 2 * 0.25 = 1.5; continuing from the
    // refused candidate would give 0.
    int draws;
  };
  // clang-format off
  const Case cases[] = {
      {"free step", Rule::kFree, 0.5, 1.0, {0.3}, 0.8, 1},
      {"free step is scaled", Rule::kFree, 0.5, 0.25, {-2.0}, 0.0, 1},
      {"negative candidate redrawn", Rule::kPositive, 0.1, 1.0, {-0.5, 0.2}, 0.3, 2},
      {"redraw is scaled, from x", Rule::kPositive, 1.0, 2.0, {-0.75, 0.25}, 1.5, 2},
      {"exact 0 is stored", Rule::kPositive, 0.5, 1.0, {-0.5}, 0.0, 1},
      {"upper bound excluded", Rule::kUnitInterval, 0.9, 1.0, {0.1, -0.2}, 0.7, 2},
      {"lower bound excluded", Rule::kUnitInterval, 0.1, 1.0, {-0.1, 0.3}, 0.4, 2},
      {"both sides redrawn", Rule::kUnitInterval, 0.5, 1.0, {2.0, -3.0, 0.25}, 0.75, 3},
      {"NaN element ends the loop", Rule::kPositive, kNaN, 1.0, {0.3}, kNaN, 1},
      {"NaN candidate ends the loop", Rule::kUnitInterval, kNaN, 1.0, {0.3}, kNaN, 1},
  };
  // clang-format on
  for (const Case& c : cases) {
    ScriptedRng rng(c.normals, {});
    double x = c.x;
    step(c.rule, rng, x, c.scale);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(x)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(x, c.expected) << c.name;
    }
    EXPECT_EQ(rng.normal_draws, c.draws) << c.name;
    EXPECT_EQ(rng.uniform_draws, 0) << c.name;
  }
}

TEST(Proposals, ElementsOfAnArrayFinishTheirRedrawsInStorageOrder) {
  arma::mat m = {{0.1, 0.5}, {0.2, 0.6}};  // storage order 0.1 0.2 0.5 0.6
  // The first element uses two draws (0.1 - 0.5 is negative, then 0.1 + 0.2 = 0.3), the second one
  // (0.2 + 0.1), the third two (0.5 - 0.7, then 0.5 + 0.0) and the last one. Drawing once for each
  // element before any redraw would pair them differently.
  ScriptedRng rng({-0.5, 0.2, 0.1, -0.7, 0.0, 0.1}, {});
  tessel::for_each_element(
      m, [&](double& x) { tessel::positive_jump_impl(rng, x, 1.0); });
  const arma::mat expected = {{0.3, 0.5}, {0.3, 0.7}};
  EXPECT_TRUE(arma::approx_equal(m, expected, "absdiff", 1e-15)) << m;
  EXPECT_EQ(rng.normal_draws, 6);
}

TEST(Proposals, IntegerStepRoundsToNearestEven) {
  struct Case {
    double step;
    int added;
  };
  // Ties go to the even integer: 2.5 adds 2 and 3.5 adds 4, where rounding halves away from zero
  // would add 3 for 2.5.
  const Case cases[] = {{2.5, 2},   {3.5, 4}, {-0.5, 0},
                        {-1.5, -2}, {0.4, 0}, {-2.6, -3}};
  for (const Case& c : cases) {
    // Halved because the scale below is 2; multiplying by a power of two is exact, so the ties
    // stay true ties.
    ScriptedRng rng({c.step / 2.0}, {});
    int x = 10;
    tessel::jump_impl(rng, x, 2.0);
    EXPECT_EQ(x, 10 + c.added) << c.step;
    EXPECT_EQ(rng.normal_draws, 1);
  }
}

TEST(Proposals, RedrawsAreBoundedAndAStuckElementKeepsItsValue) {
  struct Case {
    const char* name;
    double x, scale, lower, upper;
    bool positive;
  };
  // No draw can succeed in these rows: with scale 0 the candidate equals x, which is already
  // outside, and no number lies strictly between 0.5 and 0.5.
  const Case cases[] = {
      {"below the half-line, scale 0", -1.0, 0.0, 0, 0, true},
      {"above the interval, scale 0", 2.0, 0.0, 0.0, 1.0, false},
      {"empty interval", 0.5, 1.0, 0.5, 0.5, false},
  };
  for (const Case& c : cases) {
    ScriptedRng rng;
    // Supplies 0.0 for every normal draw without running out, so the loop can end only through its
    // own limit.
    rng.repeat(0.0, 0.5);
    double x = c.x;
    if (c.positive) {
      tessel::positive_jump_impl(rng, x, c.scale);
    } else {
      tessel::bounded_jump_impl(rng, x, c.scale, c.lower, c.upper);
    }
    EXPECT_EQ(x, c.x) << c.name;
    EXPECT_EQ(rng.normal_draws, tessel::kMaxRedraws) << c.name;
  }
}

// Reference values: R's pnorm(log.p = TRUE) for the half-line and
// log1p(-(pnorm(a) + pnorm(b, lower.tail = FALSE))) for the interval.
TEST(Hastings, PositiveTermMatchesTheTruncationMass) {
  struct Case {
    double x_old, x_new, scale, expected;
  };
  // The term is log Phi(x_old / scale) - log Phi(x_new / scale), the ratio of the masses that
  // redrawing normalises by. For 0.5 to 1.0 that is -0.36895 + 0.17275 = -0.1962. At 0.01 / 0.001
  // = 10, Phi rounds to 1 in a double, so the tiny result has to come from the upper tail.
  const Case cases[] = {
      {0.5, 1.0, 1.0, -0.19619263626520664},
      {0.1, 0.3, 1.0, -0.13509484852654507},
      {2.0, 0.05, 0.5, 0.61647333837164875},
      {1e-3, 2.0, 0.01, -0.61650501011502623},
      {0.0, 1.0, 1.0, -0.52039340153649538},
      {0.01, 0.02, 0.001, -7.6198530241605269e-24},  // deep in the tail
      {50.0, 60.0, 1.0, 0.0},                        // far from the bound
      {5000.0, 5001.0, 1.0, 0.0},
      {0.7, 0.7, 1.0, 0.0},  // did not move
  };
  for (const Case& c : cases) {
    const double h = tessel::positive_hastings(c.x_old, c.x_new, c.scale);
    expect_close(
        h, c.expected,
        "x " + std::to_string(c.x_old) + " -> " + std::to_string(c.x_new));
  }
}

TEST(Hastings, IntervalTermMatchesTheTruncationMass) {
  struct Case {
    double x_old, x_new, scale, lower, upper, expected;
  };
  // Here the mass is what the normal around x leaves between the bounds. At 0.5 it is 0.38292 and
  // at 0.9 it is 0.35577, and the log of their ratio is 0.0736. Moving towards a bound thus gives
  // a positive term, moving away a negative one.
  const Case cases[] = {
      {0.5, 0.9, 1.0, 0.0, 1.0, 0.073560921979610949},
      {0.9, 0.7, 1.0, 0.0, 1.0, -0.055172200768936364},
      {0.999, 0.5, 0.1, 0.0, 1.0, -0.68519955625380746},
      {-2.0, 3.0, 4.0, -5.0, 5.0, 0.092219325613179859},
      {0.01, 0.99, 0.2, 0.0, 1.0, 0.0},  // mirror images
      {0.3, 0.35, 0.01, 0.0, 1.0, -4.9067139271481872e-198},
      {0.5, 0.6, 1e-3, 0.0, 1.0, 0.0},  // far from both bounds
      {5e5, 5e5 + 3, 1.0, 0.0, 1e6, 0.0},
  };
  for (const Case& c : cases) {
    const double h =
        tessel::bounded_hastings(c.x_old, c.x_new, c.scale, c.lower, c.upper);
    expect_close(
        h, c.expected,
        "x " + std::to_string(c.x_old) + " -> " + std::to_string(c.x_new));
  }
}

TEST(Hastings, NaNElementsGiveNaNInsteadOfLooping) {
  EXPECT_TRUE(std::isnan(tessel::positive_hastings(1.0, kNaN, 1.0)));
  // Two NaN elements must not pass for an element that did not move, whose term would be 0.
  EXPECT_TRUE(std::isnan(tessel::positive_hastings(kNaN, kNaN, 1.0)));
  EXPECT_TRUE(std::isnan(tessel::bounded_hastings(0.5, kNaN, 1.0, 0.0, 1.0)));
  EXPECT_TRUE(std::isnan(tessel::bounded_hastings(kNaN, 0.5, 1.0, 0.0, 1.0)));
  // An infinite element is far from every bound.
  EXPECT_FALSE(std::isnan(tessel::positive_hastings(1.0, kInf, 1.0)));
}
