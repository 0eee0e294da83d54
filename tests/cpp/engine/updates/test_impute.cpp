// Tests of the draws of missing data: exact sequences under scripted
// draws, the Poisson and binomial variates' distributions under a real
// generator, the start values and the refusals.
#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/poisson.hpp>
#include <algorithm>
#include <cmath>
#include <deque>
#include <stdexcept>
#include <vector>

#include "engine/updates/conjugate_normal.h"
#include "engine/updates/impute.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::ImputeFamily;
using tessel::ImputeMissing;
using tessel::LiveOperand;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// Whether counts pass Pearson's test against a pmf at level 0.001, over
// cells low..high, the tails below and above pooled into the end cells.
template <typename Dist>
bool fits(const std::vector<double>& draws, const Dist& dist, int low,
          int high) {
  // One cell per integer from low to high, so a count k sits at index k - low.
  std::vector<double> seen(high - low + 1, 0.0);
  for (double x : draws) {
    // Counts outside the range are clamped into the end cells, so every draw is counted and the
    // observed total stays n.
    const int k = std::min(std::max(static_cast<int>(x), low), high);
    seen[k - low] += 1.0;
  }
  double stat = 0.0;
  const double n = static_cast<double>(draws.size());
  for (int k = low; k <= high; ++k) {
    // Inner cells use the pmf. The end cells replace it with P(X <= low) and P(X >= high),
    // matching the clamping above, so that the cell probabilities sum to one. The complement is
    // taken at k - 1 because it excludes its own argument.
    double p = boost::math::pdf(dist, k);
    if (k == low) p = boost::math::cdf(dist, k);
    if (k == high) p = boost::math::cdf(complement(dist, k - 1));
    stat += (seen[k - low] - n * p) * (seen[k - low] - n * p) / (n * p);
  }
  // There are high - low + 1 cells and their total is fixed at n, which costs one degree of
  // freedom. No parameter is estimated from the draws, so no more are lost.
  boost::math::chi_squared_distribution<double> chi(high - low);
  return stat < boost::math::quantile(chi, 0.999);
}

}  // namespace

TEST(Impute, DrawsOnlyTheMissingElementsFromTheirParameters) {
  // y[1] and y[3] missing; mu one per element, tau shared.
  double y[4] = {0.0, 7.0, 0.0, 9.0};
  arma::Mat<double> mu(arma::Col<double>({1.0, 2.0, 3.0, 4.0}));
  const double tau = 4.0;
  // The index list is zero-based: y[0] and y[2] are drawn, while 7.0 and 9.0 must survive. Each
  // drawn element takes mu at its own position in y, so the second draw uses mu[2] = 3, not mu[1].
  ImputeMissing u(ImputeFamily::kNormal, y, 4, {0, 2},
                  {LiveOperand::of(mu), LiveOperand::of(tau)});
  ScriptedRng rng({1.0, -2.0}, {});
  u.step(rng, false);
  // tau is a precision, so the standard deviation is 1 / sqrt(4) = 0.5. The scripted normals are
  // used in index order: 1 + 1.0 * 0.5 = 1.5 here, and 3 - 2.0 * 0.5 = 2 for y[2].
  EXPECT_DOUBLE_EQ(y[0], 1.0 + 1.0 / 2.0);
  EXPECT_DOUBLE_EQ(y[1], 7.0);
  EXPECT_DOUBLE_EQ(y[2], 3.0 - 2.0 / 2.0);
  EXPECT_DOUBLE_EQ(y[3], 9.0);
  EXPECT_EQ(rng.normal_draws, 2);
  EXPECT_EQ(rng.uniform_draws, 0);
}

TEST(Impute, ScriptedDrawsOfEachFamily) {
  struct Case {
    const char* name;
    ImputeFamily family;
    std::vector<double> params;
    std::deque<double> normals, uniforms;
    // Worked by hand from the script: the uniform gives 2 + 0.25 * (6 - 2) = 3, the exponential
    // -log(e^-1) / 2 = 0.5, and the binomial counts the uniforms below 0.5, here 0.1 and 0.2.
    double expected;
  };
  // clang-format off
  const Case cases[] = {
      {"lognormal", ImputeFamily::kLognormal, {0.5, 1.0}, {1.0}, {}, std::exp(1.5)},
      {"uniform", ImputeFamily::kUniform, {2.0, 6.0}, {}, {0.25}, 3.0},
      {"exponential", ImputeFamily::kExponential, {2.0}, {}, {std::exp(-1.0)}, 0.5},
      {"Bernoulli below p", ImputeFamily::kBernoulli, {0.3}, {}, {0.29}, 1.0},
      {"Bernoulli above p", ImputeFamily::kBernoulli, {0.3}, {}, {0.31}, 0.0},
      {"binomial by trials", ImputeFamily::kBinomial, {3.0, 0.5}, {}, {0.1, 0.9, 0.2}, 2.0},
      // e^-1.5 = 0.223: 0.9 * 0.5 = 0.45, * 0.4 = 0.18 stops at 2
      {"Poisson by products", ImputeFamily::kPoisson, {1.5}, {}, {0.9, 0.5, 0.4}, 2.0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    double y[2] = {-1.0, 5.0};
    std::vector<double> params = c.params;
    std::vector<LiveOperand> ops;
    // The loop variable is a reference, so each operand is made from the element of params itself
    // and not from a temporary that ends with the iteration. params is also declared before u and
    // so outlives it.
    for (const double& p : params) ops.push_back(LiveOperand::of(p));
    ImputeMissing u(c.family, y, 2, {0}, ops);
    ScriptedRng rng(c.normals, c.uniforms);
    u.step(rng, false);
    EXPECT_DOUBLE_EQ(y[0], c.expected);
    EXPECT_DOUBLE_EQ(y[1], 5.0);
  }
}

TEST(Impute, PoissonAndBinomialDrawsFollowTheirDistributions) {
  // Small and large means and trial counts: both branches of each variate.
  // The 0.999 quantile of chi-square with 40 degrees of freedom is 73.4.
  StdRng rng(20261226);
  const int n = 40000;
  for (double lambda : {3.7, 25.0, 180.0}) {
    SCOPED_TRACE(lambda);
    std::vector<double> draws(n);
    double sum = 0.0;
    for (double& x : draws) sum += (x = tessel::poisson_draw(rng, lambda));
    // The mean of n Poisson draws has standard error sqrt(lambda / n). For lambda = 25 that is
    // 0.025, so the sample mean may be off by 0.1.
    EXPECT_NEAR(sum / n, lambda, 4.0 * std::sqrt(lambda / n));
    boost::math::poisson_distribution<double> dist(lambda);
    const double sd = std::sqrt(lambda);
    // The cells cover about three standard deviations each side of the mean. For lambda = 3.7 the
    // lower end, -2, is raised to 0 and the upper end is 9 + 1 = 10, giving 11 cells.
    EXPECT_TRUE(fits(draws, dist,
                     std::max(0, static_cast<int>(lambda - 3 * sd)),
                     static_cast<int>(lambda + 3 * sd) + 1));
  }
  for (double trials : {12.0, 300.0}) {
    for (double p : {0.1, 0.62}) {
      SCOPED_TRACE(trials * p);
      std::vector<double> draws(n);
      double sum = 0.0;
      for (double& x : draws) {
        x = tessel::binomial_draw(rng, trials, p);
        sum += x;
        // Checked draw by draw, because fits() would clamp an impossible count into an end cell
        // and could hide it.
        ASSERT_GE(x, 0.0);
        ASSERT_LE(x, trials);
      }
      const double mean = trials * p, var = trials * p * (1 - p);
      EXPECT_NEAR(sum / n, mean, 4.0 * std::sqrt(var / n));
      boost::math::binomial_distribution<double> dist(trials, p);
      const double sd = std::sqrt(var);
      // The upper end is capped at the number of trials. With 12 trials and p = 0.62 the
      // three-deviation bound is 13, a cell without probability, which fits() could not divide by.
      EXPECT_TRUE(fits(draws, dist,
                       std::max(0, static_cast<int>(mean - 3 * sd)),
                       std::min(static_cast<int>(trials),
                                static_cast<int>(mean + 3 * sd) + 1)));
    }
  }
  // With p at 0 or 1 the count is certain, so these comparisons are exact whatever the generator
  // returns.
  EXPECT_EQ(tessel::binomial_draw(rng, 500.0, 0.0), 0.0);
  EXPECT_EQ(tessel::binomial_draw(rng, 500.0, 1.0), 500.0);
}

TEST(Impute, StartsFromAValueOfFiniteDensity) {
  struct Case {
    ImputeFamily family;
    std::vector<double> params;
    // The gamma starts at 2 / 4 = 0.5, the negative binomial at 2 * (1 - 0.25) / 0.25 = 6, and the
    // binomial's mean of 3.5 becomes the whole count 3.
    double expected;
  };
  const Case cases[] = {
      {ImputeFamily::kNormal, {3.0, 2.0}, 3.0},
      {ImputeFamily::kGamma, {2.0, 4.0}, 0.5},
      {ImputeFamily::kBernoulli, {0.7}, 1.0},
      {ImputeFamily::kBinomial, {10.0, 0.35}, 3.0},
      {ImputeFamily::kPoisson, {0.4}, 0.0},
      {ImputeFamily::kNegbin, {0.25, 2.0}, 6.0},
  };
  for (const Case& c : cases) {
    // A start value no case expects, so an element that fill() left alone would fail the
    // comparison.
    double y[1] = {-99.0};
    std::vector<double> params = c.params;
    std::vector<LiveOperand> ops;
    for (const double& p : params) ops.push_back(LiveOperand::of(p));
    ImputeMissing u(c.family, y, 1, {0}, ops);
    u.fill();
    EXPECT_DOUBLE_EQ(y[0], c.expected);
  }
}

TEST(Impute, RefusesBadParametersWithoutWritingAnything) {
  double y[3] = {0.0, 1.0, 0.0};
  // Only the last missing element has an invalid probability. Element 0 is valid and comes first,
  // so the refusal has to precede the first draw and write.
  arma::Mat<double> p(arma::Col<double>({0.5, 0.5, 1.5}));
  ImputeMissing u(ImputeFamily::kBernoulli, y, 3, {0, 2}, {LiveOperand::of(p)});
  ScriptedRng rng({}, {0.1, 0.1});
  EXPECT_THROW(u.step(rng, false), std::logic_error);
  // A uniform of 0.1 against p = 0.5 would have set y[0] to 1, so a zero here shows that it was
  // not written.
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(rng.uniform_draws, 0);
  const double one = 1.0;
  arma::Mat<double> short_mu(2, 1, arma::fill::zeros);
  // Refused at construction: a mean with two elements for three data, then an index one past the
  // end, then a normal with only one parameter.
  EXPECT_THROW(ImputeMissing(ImputeFamily::kNormal, y, 3, {0},
                             {LiveOperand::of(short_mu), LiveOperand::of(one)}),
               std::logic_error);
  EXPECT_THROW(ImputeMissing(ImputeFamily::kNormal, y, 3, {3},
                             {LiveOperand::of(one), LiveOperand::of(one)}),
               std::logic_error);
  EXPECT_THROW(
      ImputeMissing(ImputeFamily::kNormal, y, 3, {0}, {LiveOperand::of(one)}),
      std::logic_error);
}

TEST(Impute, RecordsTheImputedElementsOnly) {
  double y[3] = {4.0, 0.0, 6.0};
  const double mu = 10.0, tau = 1.0;
  ImputeMissing u(ImputeFamily::kNormal, y, 3, {1},
                  {LiveOperand::of(mu), LiveOperand::of(tau)});
  ScriptedRng rng({0.5, -0.5}, {});
  u.step(rng, false);
  // Each tally records the current imputed value, so it has to follow its step: 10 + 0.5 first,
  // then 10 - 0.5.
  u.values()->tally();
  u.step(rng, false);
  u.values()->tally();
  const tessel::HistoryStore& store = u.values()->history.store;
  ASSERT_EQ(store.size(), 2u);
  // One row, for the single imputed element; the observed 4.0 and 6.0 are not stored.
  EXPECT_EQ(store.rows(), 1u);
  std::vector<double> out(2);
  store.copy_to(out.data(), 2);
  EXPECT_DOUBLE_EQ(out[0], 10.5);
  EXPECT_DOUBLE_EQ(out[1], 9.5);
}

TEST(Impute, CrossProductsFollowTheImputedRowsExactly) {
  // X'(y - offset) kept from the fixed rows plus the moving ones equals a
  // full recomputation after the imputed rows move.
  StdRng rng(7);
  arma::Mat<double> X(30, 3), y(30, 1), offset(30, 1);
  for (double& x : X) x = rng.normal();
  for (double& v : y) v = rng.normal();
  for (double& v : offset) v = rng.normal();
  tessel::LinearCrossProducts kept(3), full(3);
  kept.compute(X, y, &offset);
  // Only the rows listed here may change afterwards. The contribution of the others is kept, so
  // refresh_moving() would not notice a change in them.
  kept.keep_fixed_rows(X, y, &offset, {4, 17, 29});
  for (int sweep = 0; sweep < 3; ++sweep) {
    y[4] = rng.normal();
    y[17] = rng.normal();
    y[29] = rng.normal();
    kept.refresh_moving(X, y, &offset);
    full.compute(X, y, &offset);
    // Compared with a tolerance, since the split sum adds the rows in a different order and may
    // round differently.
    for (arma::uword j = 0; j < 3; ++j)
      EXPECT_NEAR(kept.xty()[j], full.xty()[j], 1e-12);
  }
  // X has 30 rows, so index 30 is the first one out of range.
  EXPECT_THROW(kept.keep_fixed_rows(X, y, &offset, {30}), std::logic_error);
}
