// The exact updates as the sweep runs them: operands read in place at every
// step, descendants recomputed after the draw, everything restored when the
// conditional is improper.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/updates/conjugate_beta_update.h"
#include "engine/updates/conjugate_gamma_update.h"
#include "engine/updates/conjugate_normal_update.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::Blanket;
using tessel::LiveOperand;
using tessel_test::FnDeterministic;
using tessel_test::ScriptedRng;

namespace {

TEST(ConjugateNormalDirect, DrawsFromTheConditionalOfTheCurrentOperands) {
  // m ~ N(0, 1 / tau0), y ~ N(m, 1 / 4): precision tau0 + 8, mean 4 sum(y)
  double m = 0.0;
  tessel::DynamicStochastic<double> node(m);
  arma::mat twice(1, 1, arma::fill::zeros);
  FnDeterministic doubled(twice, [&](arma::mat& v) { v(0, 0) = 2 * m; });
  double prior_mean = 0.0, prior_tau = 1.0, child_tau = 4.0;
  arma::vec y = {1.0, 2.0};
  tessel::ConjugateNormalDirect update(
      Blanket(&node, {&doubled}, {}), &m, 1,
      tessel::NormalPrior{LiveOperand::of(prior_mean),
                          LiveOperand::of(prior_tau)},
      {tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(child_tau)}});
  ScriptedRng rng({0.5, 0.5}, {});
  update.step(rng, false);
  EXPECT_NEAR(m, 12.0 / 9.0 + 0.5 / 3.0, 1e-12);
  EXPECT_DOUBLE_EQ(twice(0, 0), 2 * m);
  // the prior precision is a node that moved: the next draw follows it
  prior_tau = 8.0;
  update.step(rng, false);
  EXPECT_NEAR(m, 12.0 / 16.0 + 0.5 / 4.0, 1e-12);
}

TEST(ConjugateNormalDirect, AnImproperConditionalRestoresTheState) {
  arma::vec m = {0.5, -0.5};
  tessel::DynamicStochastic<arma::vec> node(m);
  arma::mat copy(2, 1);
  copy.col(0) = m;
  FnDeterministic mirror(copy, [&](arma::mat& v) { v.col(0) = m; });
  arma::vec prior_tau = {1.0, -5.0};  // the second element is improper
  double zero = 0.0, child_tau = 1.0;
  arma::vec y = {1.0, 1.0};
  tessel::ConjugateNormalDirect update(
      Blanket(&node, {&mirror}, {}), m.memptr(), 2,
      tessel::NormalPrior{LiveOperand::of(zero), LiveOperand::of(prior_tau)},
      {tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(child_tau)}});
  ScriptedRng rng;
  rng.repeat(1.0, 0.5);
  EXPECT_THROW(update.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(m[0], 0.5);  // written before the failure, restored
  EXPECT_DOUBLE_EQ(m[1], -0.5);
  EXPECT_DOUBLE_EQ(copy(0, 0), 0.5);
}

TEST(ConjugateGammaUpdate, ReadsTheChildrensMeansInPlace) {
  // tau ~ Gamma(2, 1), y ~ N(mu, 1 / tau): shape 2 + n / 2, rate 1 + SS / 2;
  // with a huge shape the draw is at the conditional mean to a few digits
  double tau = 1.0;
  tessel::DynamicStochastic<double> node(tau);
  double shape = 2e6, rate = 1e6;
  arma::vec y = {1.0, 3.0};
  arma::vec mu = {0.0, 0.0};
  tessel::ConjugateGammaUpdate update(
      Blanket(&node, {}, {}), &tau, 1, LiveOperand::of(shape),
      LiveOperand::of(rate),
      {tessel::PrecisionChild{LiveOperand::of(y), LiveOperand::of(mu)}});
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  update.step(rng, false);
  EXPECT_NEAR(tau, (2e6 + 1) / (1e6 + 5), 1e-3);
  mu = {1.0, 3.0};  // the children's mean moved: no residual left
  update.step(rng, false);
  EXPECT_NEAR(tau, (2e6 + 1) / 1e6, 1e-3);
}

TEST(ConjugateBetaUpdate, CountsBinomialAndBernoulliChildren) {
  double p = 0.5;
  tessel::DynamicStochastic<double> node(p);
  double a = 1e6, b = 1e6, one = 1.0;
  arma::vec counts = {4e5, 6e5};  // 1e6 successes of 2e6 binomial trials
  double big_trials = 1e6;
  arma::vec flips = {1.0, 1.0, 0.0};
  tessel::ConjugateBetaUpdate update(
      Blanket(&node, {}, {}), &p, 1, LiveOperand::of(a), LiveOperand::of(b),
      {tessel::CountChild{LiveOperand::of(counts), LiveOperand::of(big_trials)},
       tessel::CountChild{LiveOperand::of(flips), LiveOperand::of(one)}});
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  update.step(rng, false);
  // alpha = 1e6 + 1e6 + 2, beta = 1e6 + 1e6 + 1
  EXPECT_NEAR(p, (2e6 + 2) / (4e6 + 3), 1e-3);
}

}  // namespace
