// Exact updates from Poisson, exponential, lognormal and negative binomial
// children (what each child adds, through each reach), and slice steps on
// the whole numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/updates/block_independence.h"
#include "engine/updates/conjugate_families.h"
#include "engine/updates/lattice_slice.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::ChildReach;
using tessel::ElementwiseBeta;
using tessel::ElementwiseGamma;
using tessel::ElementwiseNormal;
using tessel::LatticeSlice;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// The accumulators start at zero, so each expected value is exactly what the children added. With
// an empty reach, the accumulator's size decides the pairing: one element takes every child, while
// as many elements as children pairs them one to one.
TEST(FamilyTerms, EachChildAddsItsSufficientStatisticsThroughItsReach) {
  const arma::mat y = {3.0, 0.0, 5.0, 2.0};
  // shared scalar: all four children reach element 0
  ElementwiseGamma shared(1);
  tessel::add_poisson_children(shared, y, ChildReach());
  // A Poisson child adds its count to the shape and its exposure, 1 by default, to the rate: 3 + 0
  // + 5 + 2 = 10 and 4 children.
  EXPECT_DOUBLE_EQ(shared.shape[0], 10.0);
  EXPECT_DOUBLE_EQ(shared.rate[0], 4.0);
  // element by element
  ElementwiseGamma each(4);
  tessel::add_exponential_children(each, y, ChildReach());
  for (arma::uword i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(each.shape[i], 1.0);
    EXPECT_DOUBLE_EQ(each.rate[i], y[i]);
  }
  // exposures: children 0, 2 read element 1 and children 1, 3 element 0
  ChildReach mapped;
  mapped.element = {1, 0, 1, 0};
  mapped.factor = {0.5, 2.0, 1.5, 4.0};
  ElementwiseGamma exposed(2);
  tessel::add_poisson_children(exposed, y, mapped);
  // Element 0 gets counts 0 + 2 and exposures 2.0 + 4.0; element 1 gets counts 3 + 5 and exposures
  // 0.5 + 1.5. A swapped map or misaligned factor would change these sums.
  EXPECT_DOUBLE_EQ(exposed.shape[0], 2.0);
  EXPECT_DOUBLE_EQ(exposed.rate[0], 6.0);
  EXPECT_DOUBLE_EQ(exposed.shape[1], 8.0);
  EXPECT_DOUBLE_EQ(exposed.rate[1], 2.0);
  // lognormal children are normal ones on log y
  const arma::mat x = {1.0, std::exp(1.0), std::exp(-2.0)};
  ElementwiseGamma prec(1);
  tessel::add_lognormal_precision_children(prec, x, 0.5, ChildReach());
  // Each child adds 1/2 to the shape and half its squared residual to the rate. The logs are 0, 1
  // and -2, so about the mean 0.5 the residuals are -0.5, 0.5 and -2.5.
  EXPECT_DOUBLE_EQ(prec.shape[0], 1.5);
  EXPECT_NEAR(prec.rate[0], 0.5 * (0.25 + 0.25 + 6.25), 1e-12);
  ElementwiseNormal mean(1);
  const arma::mat tau = {1.0, 2.0, 4.0};
  tessel::add_lognormal_mean_children(mean, x, tau, ChildReach());
  // Precisions add up to 1 + 2 + 4, and the weighted sum is 1 * 0 + 2 * 1 + 4 * (-2) = -6.
  EXPECT_DOUBLE_EQ(mean.precision[0], 7.0);
  EXPECT_NEAR(mean.weighted_sum[0], 2.0 - 8.0, 1e-12);
  // negative binomial: successes r, failures y
  ElementwiseBeta p(4);
  tessel::add_negbin_children(p, y, 2.5, ChildReach());
  for (arma::uword i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(p.alpha[i], 2.5);
    EXPECT_DOUBLE_EQ(p.beta[i], y[i]);
  }
}

TEST(FamilyTerms, ChildrenThatDoNotFitTheParameterAreRefused) {
  const arma::mat y = {1.0, 2.0, 3.0};
  ElementwiseGamma two(2);
  // Three children fit neither pairing of an empty reach: two elements are not one shared scalar,
  // nor one element per child.
  EXPECT_THROW(tessel::add_poisson_children(two, y, ChildReach()),
               std::logic_error);
  ChildReach outside;
  // Element 2 is past the end of a two-element parameter, whose valid indices are 0 and 1.
  outside.element = {0, 1, 2};
  outside.factor = {1.0, 1.0, 1.0};
  EXPECT_THROW(tessel::add_exponential_children(two, y, outside),
               std::logic_error);
  ChildReach short_factor;
  // Here the indices are all in range, so the refusal can only come from having one factor for
  // three children.
  short_factor.element = {0, 1, 1};
  short_factor.factor = {1.0};
  EXPECT_THROW(tessel::add_poisson_children(two, y, short_factor),
               std::logic_error);
  ElementwiseBeta p(1);
  const arma::mat r = {1.0, 2.0};
  // The scalar parameter accepts any number of children; what does not fit is two values of r
  // against three of y.
  EXPECT_THROW(tessel::add_negbin_children(p, y, r, ChildReach()),
               std::logic_error);
}

// A count x with log-density -|x - 5|, -Inf below 0.
struct CountFixture {
  double x = 5.0;
  tessel::DynamicStochastic<double> node{x};
  // The lambda captures this, so the fixture must stay where it was built while an update uses its
  // blanket.
  FnLikelihood density{
      [this] { return x < 0 ? -INFINITY : -std::fabs(x - 5.0); }};
  Blanket blanket() { return Blanket(&node, {}, {&density}); }
};

TEST(LatticeSlice, StepsOnTheContinuousExtensionOnTheScriptedDraws) {
  CountFixture f;
  LatticeSlice slice(f.blanket(), &f.x, 1);
  // u0 = 5.3; y = -1.5 (the slice is x in 4..6, u in [4, 7)); width 4:
  // interval (3.3, 7.3); no step left, 7.3 (x = 7) is outside; 3.7 (x = 3)
  // is outside and shrinks the left end; 6.94 (x = 6) is inside.
  ScriptedRng rng({}, {0.3, std::exp(-1.5), 0.5, 0.0, 0.1, 0.9});
  slice.step(rng, false);
  EXPECT_DOUBLE_EQ(f.x, 6.0);
  EXPECT_EQ(rng.uniform_draws, 6);
  // The four evaluations are at x = 5 for the level, 7 for the right end, then the candidates 3
  // and 6. The left end costs none because no step to the left is allowed.
  EXPECT_EQ(f.density.calls, 4);
}

TEST(LatticeSlice, AFailingDensityRestoresTheCount) {
  CountFixture f;
  int calls = 0;
  FnLikelihood failing([&] {
    // Only the second evaluation throws, after the starting density has been read, so the failure
    // lands in the middle of a step.
    if (++calls == 2) throw std::logic_error("kernel failed");
    return -std::fabs(f.x - 5.0);
  });
  LatticeSlice slice(Blanket(&f.node, {}, {&failing}), &f.x, 1);
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  EXPECT_THROW(slice.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(f.x, 5.0);
}

TEST(LatticeSlice, ReachesAPoissonWithALargeMeanFromZero) {
  const double lambda = 400.0;
  double x = 0.0;
  tessel::DynamicStochastic<double> node(x);
  FnLikelihood density([&] {
    // The constant -lambda is dropped, since a slice step only compares differences of the log
    // density.
    return x < 0 ? -INFINITY : x * std::log(lambda) - std::lgamma(x + 1.0);
  });
  LatticeSlice slice(Blanket(&node, {}, {&density}), &x, 1);
  StdRng rng(5);
  // Zero lies 20 standard deviations below the mean (sd = sqrt(400) = 20), so these adapting steps
  // must both travel there and widen the interval.
  for (int i = 0; i < 300; ++i) slice.step(rng, true);
  std::vector<double> draws, sq;
  for (int i = 0; i < 20000; ++i) {
    slice.step(rng, false);
    ASSERT_EQ(x, std::floor(x));
    draws.push_back(x);
    // Squares are taken about the known mean, so their average estimates the variance, which for a
    // Poisson is lambda as well.
    sq.push_back((x - lambda) * (x - lambda));
  }
  const tessel_test::ChainMean s = tessel_test::batch_mean(draws);
  const tessel_test::ChainMean v = tessel_test::batch_mean(sq);
  EXPECT_LT(std::fabs(s.mean - lambda), 4 * s.se) << s.mean;
  EXPECT_LT(std::fabs(v.mean - lambda), 4 * v.se) << v.mean;
  EXPECT_GT(slice.width(0), 5.0);
}

}  // namespace

namespace {

using tessel::BlockIndependence;

// A correlated bivariate normal with mean (1, -2), sds (0.5, 3), rho 0.8.
struct GaussFixture {
  arma::vec x = arma::vec({0.0, 0.0});
  tessel::DynamicStochastic<arma::vec> node{x};
  FnLikelihood density{[this] {
    const double a = (x[0] - 1.0) / 0.5, b = (x[1] + 2.0) / 3.0;
    // The factor 1.6 is 2 rho and 0.64 is rho squared; the normalising constant is left out.
    return -0.5 * (a * a - 1.6 * a * b + b * b) / (1 - 0.64);
  }};
  Blanket blanket() { return Blanket(&node, {}, {&density}); }
};

TEST(BlockIndependence, FitsTheAdaptationAndKeepsTheTarget) {
  GaussFixture f;
  tessel::Transform identity;
  BlockIndependence update(f.blanket(), f.x.memptr(), 2, identity);
  StdRng rng(9);
  for (int i = 0; i < 2000; ++i) update.step(rng, true);
  update.freeze();
  std::vector<double> a, b, ab;
  for (int i = 0; i < 20000; ++i) {
    update.step(rng, false);
    a.push_back(f.x[0]);
    b.push_back(f.x[1]);
    ab.push_back((f.x[0] - 1.0) * (f.x[1] + 2.0));
  }
  const tessel_test::ChainMean sa = tessel_test::batch_mean(a);
  const tessel_test::ChainMean sb = tessel_test::batch_mean(b);
  const tessel_test::ChainMean sab = tessel_test::batch_mean(ab);
  EXPECT_LT(std::fabs(sa.mean - 1.0), 4 * sa.se);
  EXPECT_LT(std::fabs(sb.mean + 2.0), 4 * sb.se);
  // The expected cross product about the means is the covariance, 0.8 * 0.5 * 3 = 1.2, so this
  // checks the correlation as well as the two margins.
  EXPECT_LT(std::fabs(sab.mean - 0.8 * 0.5 * 3.0), 4 * sab.se);
  // a Gaussian target is what the fitted proposal is for
  EXPECT_GT(update.acceptance(), 0.6);
}

TEST(BlockIndependence, AFailingDensityRestoresTheBlock) {
  GaussFixture f;
  tessel::Transform identity;
  int calls = 0;
  bool fail = false;
  FnLikelihood failing([&] {
    ++calls;
    if (fail && calls % 2 == 0) throw std::logic_error("kernel failed");
    const double a = (f.x[0] - 1.0), b = (f.x[1] + 2.0);
    return -0.5 * (a * a + b * b);
  });
  BlockIndependence update(Blanket(&f.node, {}, {&failing}), f.x.memptr(), 2,
                           identity);
  StdRng rng(4);
  for (int i = 0; i < 500; ++i) update.step(rng, true);
  update.freeze();
  const arma::vec before = f.x;
  fail = true;
  // Restarting the count fixes the parity: the step's first evaluation succeeds and its second
  // throws. The adaptation before it ran with fail unset.
  calls = 0;
  EXPECT_THROW(update.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(f.x[0], before[0]);
  EXPECT_DOUBLE_EQ(f.x[1], before[1]);
}

}  // namespace

namespace {

TEST(FamilyTerms, StudentChildrenWithHugeDfAreNormalOnes) {
  // w ~ Gamma((df + 1) / 2, (df + tau d^2) / 2) concentrates at 1
  const arma::mat y = {0.5, -1.0, 2.0};
  const double mu = 0.25;
  StdRng rng(2);
  ElementwiseNormal mean(1);
  // The latent w depends on the residual y - mu, so the current mean is passed in even though it
  // is the parameter being updated. At df 1e12 the spread of w is about 1.4e-6, well inside the
  // 1e-4 tolerance.
  tessel::add_student_mean_children(mean, rng, y, &mu, 2.0, 1e12, ChildReach());
  EXPECT_NEAR(mean.precision[0], 6.0, 1e-4);
  EXPECT_NEAR(mean.weighted_sum[0], 2.0 * 1.5, 1e-4);
  const double tau = 2.0;
  ElementwiseGamma prec(1);
  tessel::add_student_precision_children(prec, rng, y, &tau, mu, 1e12,
                                         ChildReach());
  // The shape gains 1/2 per child whatever w is drawn, hence the exact comparison; only the rate
  // carries the noise of w.
  EXPECT_DOUBLE_EQ(prec.shape[0], 1.5);
  EXPECT_NEAR(prec.rate[0], 0.5 * (0.0625 + 1.5625 + 3.0625), 1e-4);
}

TEST(FamilyTerms, StudentLatentPrecisionsHaveTheirConditionalMean) {
  // E[w | d] = (df + 1) / (df + tau d^2): 0.5 for df 3, tau 1, d 3
  const arma::mat y(1, 1, arma::fill::value(3.0));
  const double mu = 0.0;
  StdRng rng(8);
  std::vector<double> w;
  for (int i = 0; i < 20000; ++i) {
    // A fresh accumulator each time keeps the draws from summing up.
    ElementwiseNormal g(1);
    tessel::add_student_mean_children(g, rng, y, &mu, 1.0, 3.0, ChildReach());
    // With one child and tau = 1 the added precision is w itself, drawn from Gamma(2, 6), whose
    // mean is 1/3.
    w.push_back(g.precision[0]);
  }
  const tessel_test::ChainMean s = tessel_test::batch_mean(w);
  EXPECT_LT(std::fabs(s.mean - 4.0 / 12.0), 4 * s.se) << s.mean;
}

}  // namespace
