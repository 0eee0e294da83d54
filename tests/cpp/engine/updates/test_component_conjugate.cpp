// Component means and precisions from the observations each component
// holds now; Dirichlet weights from the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "engine/updates/component_conjugate.h"
#include "engine/updates/dirichlet_counts.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::ComponentChild;
using tessel::ComponentConjugate;
using tessel::LiveOperand;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;

namespace {

// Conjugate updates of component means, precisions and weights are run on a few observations whose
// posteriors can be worked out by hand. Assignments are 1-based doubles read through raw pointers,
// so the vectors behind them must outlive the update and stay in place. The density is a constant
// 0, leaving the prior operands and the children to determine the draw. Means are checked exactly
// with scripted normals; precisions and weights are checked by long-run averages. This helper
// turns a list into the one-column matrix used for operands.
arma::mat column(std::initializer_list<double> v) {
  arma::vec c(v);
  return c;
}

TEST(ComponentConjugate, MeansFromTheAssignedObservations) {
  arma::vec mu = {0, 0, 0};
  tessel::DynamicStochastic<arma::vec> node(mu);
  FnLikelihood none([] { return 0.0; });
  const double mu0 = 1.0;
  const arma::mat tau0 = column({0.5, 2.0, 1.0});
  arma::mat y = column({1.0, 3.0, -2.0, 4.0, 0.5});
  arma::mat t = column({1.0, 2.0, 4.0, 1.0, 0.5});
  std::vector<double> z = {1, 2, 2, 1, 9};  // the last out of range
  ComponentConjugate update(
      Blanket(&node, {}, {&none}), mu.memptr(), 3, ComponentConjugate::kMean,
      LiveOperand::of(mu0), LiveOperand::of(tau0),
      {ComponentChild{z.data(), LiveOperand::of(y), LiveOperand::of(t), 5}});
  // One normal per component, in component order; each draw is the posterior mean plus the normal
  // divided by the root of the posterior precision.
  ScriptedRng rng({0.5, -1.0, 2.0}, {});
  update.step(rng, false);
  // component 1: y 1 and 4, precisions 1 and 1
  const double p1 = 0.5 + 2.0, m1 = (0.5 * 1 + 1 * 1 + 1 * 4) / p1;
  // The terms 2 + 6 - 8 cancel, so m2 is 0 with precision 8 and the draw is -1 / sqrt(8).
  // Component 1 has mean 5.5 / 2.5 = 2.2.
  const double p2 = 2.0 + 6.0, m2 = (2.0 * 1 + 2 * 3 + 4 * -2) / p2;
  EXPECT_NEAR(mu[0], m1 + 0.5 / std::sqrt(p1), 1e-12);
  EXPECT_NEAR(mu[1], m2 - 1.0 / std::sqrt(p2), 1e-12);
  EXPECT_NEAR(mu[2], 1.0 + 2.0 / std::sqrt(1.0), 1e-12);  // its prior
  // the assignments are read when drawn
  z = {3, 3, 3, 3, 3};
  // Zero normals make each draw equal its posterior mean. The fifth observation, skipped before,
  // now counts: the precisions sum to 8.5 and mu[2] becomes 4.25 / 9.5. Component 1 is empty and
  // returns to its prior mean.
  ScriptedRng again({0.0, 0.0, 0.0}, {});
  update.step(again, false);
  const double p3 = 1.0 + 8.5;
  EXPECT_NEAR(mu[2], (1.0 + 1 + 6 - 8 + 4 + 0.25) / p3, 1e-12);
  EXPECT_NEAR(mu[0], 1.0, 1e-12);
}

TEST(ComponentConjugate, PrecisionsMatchTheirGammaConditional) {
  arma::vec tau = {1, 1};
  tessel::DynamicStochastic<arma::vec> node(tau);
  FnLikelihood none([] { return 0.0; });
  const double a = 2.0, b = 1.5;
  arma::mat y = column({1.0, 3.0, -2.0, 4.0});
  arma::mat m = column({0.0, 1.0, -1.0, 2.0});
  std::vector<double> z = {1, 2, 2, 1};
  ComponentConjugate update(
      Blanket(&node, {}, {&none}), tau.memptr(), 2,
      ComponentConjugate::kPrecision, LiveOperand::of(a), LiveOperand::of(b),
      {ComponentChild{z.data(), LiveOperand::of(y), LiveOperand::of(m), 4}});
  // component 1: residuals 1, 2; component 2: 2, -1
  const double shape = a + 1.0, rate1 = b + 2.5, rate2 = b + 2.5;
  tessel_test::StdRng rng(5);
  const int n = 20000;
  double s1 = 0, s2 = 0;
  for (int t = 0; t < n; ++t) {
    update.step(rng, false);
    s1 += tau[0];
    s2 += tau[1];
  }
  // Both components have shape 3 and rate 1.5 + (1 + 4) / 2 = 4, so one sd serves both: mean 0.75,
  // sd about 0.433.
  const double sd = std::sqrt(shape) / rate1;
  EXPECT_NEAR(s1 / n, shape / rate1, 4 * sd / std::sqrt(n));
  EXPECT_NEAR(s2 / n, shape / rate2, 4 * sd / std::sqrt(n));
}

TEST(DirichletCounts, WeightsMatchTheDirichletOfTheCounts) {
  arma::vec w = {0.25, 0.25, 0.5};
  tessel::DynamicStochastic<arma::vec> node(w);
  FnLikelihood none([] { return 0.0; });
  const arma::mat alpha = column({1.0, 0.5, 2.0});
  std::vector<double> z = {1, 1, 3, 1, 2, 0};  // the last not counted
  std::vector<double> z2 = {3};
  tessel::DirichletCounts update(
      Blanket(&node, {}, {&none}), w.memptr(), 3, LiveOperand::of(alpha),
      {{z.data(), z.size()}, {z2.data(), z2.size()}});
  // Counts are pooled over both assignment vectors: 3, 1 and 2, added to alpha 1, 0.5 and 2.
  const double post[] = {4.0, 1.5, 4.0};
  const double total = 9.5;
  tessel_test::StdRng rng(9);
  const int n = 20000;
  std::vector<double> mean(3, 0.0);
  for (int t = 0; t < n; ++t) {
    update.step(rng, false);
    EXPECT_NEAR(w[0] + w[1] + w[2], 1.0, 1e-12);
    for (int c = 0; c < 3; ++c) mean[c] += w[c] / n;
  }
  for (int c = 0; c < 3; ++c) {
    const double m = post[c] / total;
    // The variance of one Dirichlet weight is m (1 - m) / (total + 1); draws are independent given
    // fixed counts, so the error of the mean shrinks with sqrt(n).
    const double sd = std::sqrt(m * (1 - m) / (total + 1));
    EXPECT_NEAR(mean[c], m, 4 * sd / std::sqrt(n)) << c;
  }
}

TEST(ComponentConjugate, AnImproperConditionalWritesNothing) {
  arma::vec mu = {3, 4};
  tessel::DynamicStochastic<arma::vec> node(mu);
  FnLikelihood none([] { return 0.0; });
  const double mu0 = 0.0, tau0 = 0.0;  // flat, and component 2 empty
  arma::mat y = column({1.0});
  const double t = 1.0;
  std::vector<double> z = {1};
  ComponentConjugate update(
      Blanket(&node, {}, {&none}), mu.memptr(), 2, ComponentConjugate::kMean,
      LiveOperand::of(mu0), LiveOperand::of(tau0),
      {ComponentChild{z.data(), LiveOperand::of(y), LiveOperand::of(t), 1}});
  ScriptedRng rng({0.0, 0.0}, {});
  EXPECT_THROW(update.step(rng, false), std::logic_error);
  // Component 1 alone is proper, with precision 1 and mean 1, yet it keeps its 3: the refusal has
  // to come before the first write, not when the empty component is reached.
  EXPECT_EQ(mu[0], 3);
  EXPECT_EQ(mu[1], 4);
}

}  // namespace
