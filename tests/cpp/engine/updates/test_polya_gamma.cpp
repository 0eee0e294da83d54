// Tests of the Polya-Gamma variates: closed-form cumulants against the
// law's series, draws against mean, variance, Laplace transform and the
// law of the series itself, large shapes against three cumulants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/updates/polya_gamma.h"
#include "engine/updates/variates.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

const double kPi = 3.14159265358979323846;

// n-th cumulant of PG(b, c) from its representation as an infinite sum of
// gammas: b (n - 1)! sum_k (2 pi^2 ((k - 1/2)^2 + c^2 / (4 pi^2)))^-n,
double series_cumulant(int n, double b, double c) {
  const int K = 20000;
  const double a = c * c / (4.0 * kPi * kPi);
  double s = 0.0;
  for (int k = K; k >= 1; --k)  // small terms first
    s += std::pow(2.0 * kPi * kPi * ((k - 0.5) * (k - 0.5) + a), -n);
  // The tail past K as an integral: exact for n = 1, whose terms decay
  // slowest; a leading-order one otherwise.
  if (n == 1 && a > 0.0) {
    s += (0.5 * kPi - std::atan(K / std::sqrt(a))) /
         (2.0 * kPi * kPi * std::sqrt(a));
  } else {
    s += std::pow(2.0 * kPi * kPi, -n) * std::pow(K, 1 - 2 * n) / (2 * n - 1);
  }
  double factorial = 1.0;
  for (int i = 2; i < n; ++i) factorial *= i;
  return b * factorial * s;
}

std::string label(int b, double c) {
  return "PG(" + std::to_string(b) + ", " + std::to_string(c) + ")";
}

}  // namespace

TEST(PolyaGamma, ClosedFormCumulantsMatchTheSeries) {
  // Both sides of each switch to a small-c series (|c| / 2 = 0.05, 0.1).
  const double cs[] = {0.0, 0.02, 0.099, 0.101, 0.199, 0.201,
                       0.7, -2.0, 5.0,   30.0,  300.0};
  for (double c : cs) {
    const std::string name = "c = " + std::to_string(c);
    EXPECT_NEAR(tessel::polya_gamma_mean(3.0, c), series_cumulant(1, 3.0, c),
                1e-9 * series_cumulant(1, 3.0, c))
        << name;
    EXPECT_NEAR(tessel::polya_gamma_variance(3.0, c),
                series_cumulant(2, 3.0, c), 1e-9 * series_cumulant(2, 3.0, c))
        << name;
    EXPECT_NEAR(tessel::polya_gamma_third_cumulant(3.0, c),
                series_cumulant(3, 3.0, c), 1e-9 * series_cumulant(3, 3.0, c))
        << name;
  }
  EXPECT_DOUBLE_EQ(tessel::polya_gamma_mean(2.0, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(tessel::polya_gamma_variance(2.0, 0.0), 2.0 / 24.0);
}

TEST(PolyaGamma, QuickAcceptanceBoundHoldsOnBothSidesOfTheTruncation) {
  // 1 - a_1 / a_0 is smallest at the truncation point from either side;
  // the shortcut constant must not exceed it (and need not be far below).
  const double t = 0.64;
  const double left = 1.0 - 3.0 * std::exp(-4.0 / t);
  const double right = 1.0 - 3.0 * std::exp(-kPi * kPi * t);
  EXPECT_LE(tessel::detail::kPgFirstBracket, std::min(left, right));
  EXPECT_GT(tessel::detail::kPgFirstBracket, std::min(left, right) - 1e-5);
  for (double x : {0.05, 0.3, 0.63, 0.64, 0.65, 1.0, 3.0}) {
    const double g = x <= t ? 2.0 / x : 0.5 * kPi * kPi * x;
    EXPECT_LE(tessel::detail::kPgFirstBracket,
              1.0 - tessel::detail::pg_series_ratio(1, g))
        << x;
  }
}

TEST(PolyaGamma, DrawsMatchTheMeanAndVariance) {
  struct Case {
    int b;
    double c;
    int draws;
  };
  // Draws over both proposal pieces and both inverse Gaussian branches
  // (|c| / 2 below and above 1 / 0.64), on both sides of the grid's end
  // (|c| / 2 = 16), small and large shapes.
  // clang-format off
  const Case cases[] = {
      {1, 0.0, 40000}, {1, 0.5, 40000}, {1, 2.0, 40000}, {1, -3.0, 40000},
      {1, 3.2, 40000}, {1, 10.0, 40000}, {1, 40.0, 40000}, {1, 60.5, 40000},
      {1, 1e3, 40000}, {1, 31.9, 40000}, {1, 32.1, 40000},
      {2, 0.0, 20000}, {2, 0.1, 20000}, {2, 2.0, 20000}, {2, 20.0, 20000},
      {5, 0.0, 20000}, {5, 0.1, 20000}, {5, 2.0, 20000}, {5, 20.0, 20000},
      {50, 0.0, 4000}, {50, 0.1, 4000}, {50, 2.0, 4000}, {50, 20.0, 4000},
      {2, 1.0, 20000}, {3, 0.0, 20000}, {10, -5.0, 10000}, {64, 1.5, 4000},
      {65, 1.5, 40000}, {200, 0.0, 40000}, {1000, 20.0, 40000},
  };
  // clang-format on
  StdRng rng(2013);
  for (const Case& k : cases) {
    std::vector<double> x(k.draws);
    for (double& v : x) {
      v = tessel::polya_gamma_draw(rng, k.b, k.c);
      ASSERT_GT(v, 0.0) << label(k.b, k.c);
    }
    const tessel_test::Moments m = tessel_test::moments(x);
    EXPECT_NEAR(m.mean, tessel::polya_gamma_mean(k.b, k.c), 4.0 * m.mean_se)
        << label(k.b, k.c);
    EXPECT_NEAR(m.variance, tessel::polya_gamma_variance(k.b, k.c),
                4.0 * m.variance_se)
        << label(k.b, k.c);
  }
}

TEST(PolyaGamma, ExactDrawsFollowTheLaplaceTransform) {
  // E exp(-s w) = (cosh(c / 2) / cosh(sqrt(c^2 / 4 + s / 2)))^b tests the
  // whole law, not only two moments.
  struct Case {
    int b;
    double c;
  };
  // Large s weighs the left of the truncation point, where the inverse
  // Gaussian piece proposes.
  const Case cases[] = {{1, 0.0}, {1, 1.5}, {1, 3.0}, {1, 6.0}, {3, 2.0}};
  const double ss[] = {0.5, 4.0, 30.0, 200.0};
  StdRng rng(8);
  const int n = 100000;
  std::vector<double> w(n), e(n);
  for (const Case& k : cases) {
    for (double& v : w) v = tessel::polya_gamma_draw(rng, k.b, k.c);
    for (double s : ss) {
      // For a sum of three the mean at s = 200 rests on the rare draws
      // whose three terms are all small, and its estimated standard error
      // is itself unreliable at this n; the one-term cases test that tail.
      if (k.b > 1 && s > 30.0) continue;
      for (int i = 0; i < n; ++i) e[i] = std::exp(-s * w[i]);
      const tessel_test::Moments m = tessel_test::moments(e);
      const double exact =
          std::pow(std::cosh(0.5 * k.c) /
                       std::cosh(std::sqrt(0.25 * k.c * k.c + 0.5 * s)),
                   k.b);
      EXPECT_NEAR(m.mean, exact, 4.0 * m.mean_se)
          << label(k.b, k.c) << ", s = " << s;
    }
  }
}

TEST(PolyaGamma, LargeShapesMatchThreeCumulants) {
  struct Case {
    int b;
    double c;
  };
  const Case cases[] = {{65, 0.0}, {100, 3.0}, {500, 40.0}};
  StdRng rng(64);
  const int n = 40000;
  std::vector<double> x(n), cubes(n);
  for (const Case& k : cases) {
    for (double& v : x) v = tessel::polya_gamma_draw(rng, k.b, k.c);
    const tessel_test::Moments m = tessel_test::moments(x);
    for (int i = 0; i < n; ++i) cubes[i] = std::pow(x[i] - m.mean, 3.0);
    const tessel_test::Moments third = tessel_test::moments(cubes);
    EXPECT_NEAR(third.mean, tessel::polya_gamma_third_cumulant(k.b, k.c),
                4.0 * third.mean_se)
        << label(k.b, k.c);
  }
  // PG(0, c) is 0 and draws nothing.
  ScriptedRng none;
  EXPECT_EQ(tessel::polya_gamma_draw(none, 0, 2.0), 0.0);
  EXPECT_EQ(none.uniform_draws + none.normal_draws, 0);
}

namespace {

// PG(b, c) from its series of gammas, b sum_k G_k / (2 pi^2 ((k - 1/2)^2 +
// c^2 / (4 pi^2))), G_k ~ Gamma(b, 1): the first K terms drawn, the rest at
// their mean, `tail` (its sd is below 1e-4 of the law's for K = 400).
const int kSeriesTerms = 400;
double series_draw(tessel::RngBase& rng, int b, double c, double tail) {
  const double a = c * c / (4.0 * kPi * kPi);
  double s = 0.0;
  for (int k = 1; k <= kSeriesTerms; ++k)
    s += tessel::gamma_draw(rng, b, 1.0) /
         (2.0 * kPi * kPi * ((k - 0.5) * (k - 0.5) + a));
  return s + tail;
}

double series_tail(int b, double c) {
  const double a = c * c / (4.0 * kPi * kPi);
  double mean_terms = 0.0;
  for (int k = 1000000; k > kSeriesTerms; --k)
    mean_terms += 1.0 / (2.0 * kPi * kPi * ((k - 0.5) * (k - 0.5) + a));
  return b * mean_terms;
}

// Two-sample Kolmogorov-Smirnov statistic.
double ks_statistic(std::vector<double> x, std::vector<double> y) {
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  std::size_t i = 0, j = 0;
  double d = 0.0;
  while (i < x.size() && j < y.size()) {
    const double v = std::min(x[i], y[j]);
    while (i < x.size() && x[i] <= v) ++i;
    while (j < y.size() && y[j] <= v) ++j;
    d = std::max(d, std::fabs(static_cast<double>(i) / x.size() -
                              static_cast<double>(j) / y.size()));
  }
  return d;
}

}  // namespace

TEST(PolyaGamma, DrawsFollowTheLawOfTheGammaSeries) {
  // The whole law, against draws from its defining series: both pieces of
  // the proposal, the exact share inside a grid cell and past the grid.
  const int bs[] = {1, 2, 5, 50};
  const double cs[] = {0.0, 0.1, 2.0, 20.0, 40.0};
  StdRng rng(7);
  const int n = 4000, m = 2000;
  std::vector<double> ours(n), theirs(m);
  for (int b : bs) {
    for (double c : cs) {
      for (double& v : ours) v = tessel::polya_gamma_draw(rng, b, c);
      const double tail = series_tail(b, c);
      for (double& v : theirs) v = series_draw(rng, b, c, tail);
      // critical value at the 0.001 level
      const double critical = 1.95 * std::sqrt((n + m) / (1.0 * n * m));
      EXPECT_LT(ks_statistic(ours, theirs), critical) << label(b, c);
    }
  }
}

TEST(PolyaGamma, ChoosesThePieceExactlyInsideAGridCell) {
  // A uniform between the cell's bounds of the exponential piece's share
  // computes the share; the choice then follows it exactly.
  for (double z : {0.3, 1.0, 2.5, 17.0}) {
    tessel::detail::PgSetup s = tessel::detail::pg_setup(2.0 * z);
    const double share = tessel::detail::pg_exponential_share(z);
    EXPECT_LE(s.lower, share) << z;
    EXPECT_GE(s.upper, share) << z;
    EXPECT_LT(s.upper - s.lower, 0.004) << z;
  }
  // the share decreases in z, on and between the grid's points
  double last = 1.0;
  for (double z = 0.0; z < 40.0; z += 1.0 / 512.0) {
    const double share = tessel::detail::pg_exponential_share(z);
    EXPECT_LE(share, last) << z;
    last = share;
  }
}

TEST(PolyaGamma, HugePredictorsGiveTheMeanNeverNaN) {
  // Far past any sensible predictor the law is a point to double precision;
  // on the way there the draws and cumulants stay finite and positive.
  const double cs[] = {
      1e6, 1e20, 1e39, 1e41, 1e150, 1e300, std::numeric_limits<double>::max()};
  StdRng rng(3);
  for (double c : cs) {
    for (int b : {1, 3, 100}) {
      const double mean = tessel::polya_gamma_mean(b, c);
      EXPECT_NEAR(mean, 0.5 * b / c, 1e-15 * mean) << label(b, c);
      EXPECT_GE(tessel::polya_gamma_variance(b, c), 0.0) << label(b, c);
      EXPECT_GE(tessel::polya_gamma_third_cumulant(b, c), 0.0) << label(b, c);
      const double w = tessel::polya_gamma_draw(rng, b, -c);
      const double tolerance = c > tessel::kPolyaGammaDegenerate ? 1e-15 : 1e-2;
      EXPECT_NEAR(w, mean, tolerance * mean) << label(b, c);
    }
  }
  ScriptedRng none;
  EXPECT_EQ(tessel::polya_gamma_draw(none, 5, 1e41), 2.5e-41);
  EXPECT_EQ(tessel::polya_gamma_draw_one(none, -1e41), 0.5e-41);
  EXPECT_EQ(none.uniform_draws + none.normal_draws, 0);
}

TEST(PolyaGamma, RefusesNegativeTrialsAndPredictorsThatAreNotFinite) {
  const double bad[] = {std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  for (double c : bad) {
    EXPECT_THROW(tessel::polya_gamma_draw(rng, 1, c), std::logic_error);
    EXPECT_THROW(tessel::polya_gamma_draw(rng, 100, c), std::logic_error);
    EXPECT_THROW(tessel::polya_gamma_draw_one(rng, c), std::logic_error);
  }
  EXPECT_THROW(tessel::polya_gamma_draw(rng, -1, 0.0), std::logic_error);
  EXPECT_EQ(rng.uniform_draws + rng.normal_draws, 0);
}
