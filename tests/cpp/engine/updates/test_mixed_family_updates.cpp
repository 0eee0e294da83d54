// Exact updates whose children are a mix of the families conjugate to the
// node: what the normal and binomial children add, and draws that follow
// the closed-form conditional of the whole mix; and a linear predictor's
// coefficients under a correlated normal prior or with an offset.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/updates/conjugate_family_update.h"
#include "engine/updates/conjugate_normal_update.h"
#include "fakes.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::ChildReach;
using tessel::FamilyChild;
using tessel::LiveOperand;
using tessel_test::StdRng;

namespace {

// The accumulators are given no prior, so the expected values are the children's contributions
// alone.
TEST(MixedFamilyTerms, NormalAndBinomialChildrenAddTheirStatistics) {
  const arma::mat y = {1.0, 3.0, -0.5};
  tessel::ElementwiseGamma prec(1);
  // All three children share the single precision element. Each adds 0.5 to the shape, and the
  // residuals from 1.0 are 0, 2 and -1.5, so the rate is 0.5 * 6.25 = 3.125.
  tessel::add_normal_precision_children(prec, y, 1.0, ChildReach());
  EXPECT_DOUBLE_EQ(prec.shape[0], 1.5);
  EXPECT_DOUBLE_EQ(prec.rate[0], 0.5 * (0.0 + 4.0 + 2.25));
  tessel::ElementwiseNormal mean(3);
  const arma::mat tau = {1.0, 2.0, 4.0};
  // With three elements and three children, each element takes only its own child: the weighted
  // sums are 1, 6 and -2, with nothing pooled across elements.
  tessel::add_normal_mean_children(mean, y, tau, ChildReach());
  for (arma::uword i = 0; i < 3; ++i) {
    EXPECT_DOUBLE_EQ(mean.precision[i], tau[i]);
    EXPECT_DOUBLE_EQ(mean.weighted_sum[i], tau[i] * y[i]);
  }
  const arma::mat k = {2.0, 0.0, 5.0};
  tessel::ElementwiseBeta p(1);
  // Successes pool into alpha, 2 + 0 + 5 = 7, and failures into beta, 3 * 5 - 7 = 8; the child
  // with zero successes still adds its five failures.
  tessel::add_binomial_family_children(p, k, 5.0, ChildReach());
  EXPECT_DOUBLE_EQ(p.alpha[0], 7.0);
  EXPECT_DOUBLE_EQ(p.beta[0], 8.0);
}

// Draws of the node's update, one per step, against the mean and variance
// of its closed-form conditional.
template <typename Update>
void expect_moments(Update& update, const double& x, double mean, double var,
                    StdRng& rng) {
  std::vector<double> draws, squares;
  for (int i = 0; i < 20000; ++i) {
    // x must refer to the very storage the update writes, because the draw is read back through it
    // after each step. Passing a copy would record the starting value 20000 times.
    update.step(rng, false);
    draws.push_back(x);
    // Squares are taken about the exact mean, not the sample mean, so their expectation is exactly
    // var and they can be tested as a plain average.
    squares.push_back((x - mean) * (x - mean));
  }
  const tessel_test::ChainMean m = tessel_test::batch_mean(draws);
  const tessel_test::ChainMean v = tessel_test::batch_mean(squares);
  // The tolerance is four estimated standard errors, so it follows the spread of the draws. With
  // the callers' fixed seeds a run is repeatable.
  EXPECT_LT(std::fabs(m.mean - mean), 4 * m.se) << m.mean << " vs " << mean;
  EXPECT_LT(std::fabs(v.mean - var), 4 * v.se) << v.mean << " vs " << var;
}

TEST(MixedFamilyUpdate, AGammaReadByNormalPoissonAndExponentialChildren) {
  // tau ~ Gamma(2, 1); y ~ N(0.5, 1 / tau); k ~ Poisson(tau); e ~ Exp(tau)
  double tau = 1.0;
  tessel::DynamicStochastic<double> node(tau);
  double a = 2.0, b = 1.0, mu = 0.5;
  const arma::vec y = {1.5, -0.5, 2.0, 0.0};
  const arma::vec k = {3.0, 1.0};
  const arma::vec e = {0.2, 0.7, 1.1};
  // Poisson and exponential children have no parameter besides the node, so their second operand
  // stays empty; the normal child needs its mean there.
  std::vector<FamilyChild> children = {
      {FamilyChild::kNormal, LiveOperand::of(y), LiveOperand::of(mu), {}},
      {FamilyChild::kPoisson, LiveOperand::of(k), LiveOperand(), {}},
      {FamilyChild::kExponential, LiveOperand::of(e), LiveOperand(), {}}};
  tessel::ConjugateFamilyUpdate<tessel::ElementwiseGamma> update(
      Blanket(&node, {}, {}), &tau, 1, LiveOperand::of(a), LiveOperand::of(b),
      children);
  // Each normal child adds a half, the Poisson counts add 3 + 1, and each exponential child adds
  // one, giving 11.
  const double shape = 2.0 + 4 * 0.5 + 4.0 + 3.0;
  // Half the squared residuals from mu, then the number of Poisson children, then the sum of the
  // exponential values: 1 + 2.25 + 2 + 2 = 7.25, so the mean is about 1.517.
  const double rate = 1.0 + 0.5 * (1.0 + 1.0 + 2.25 + 0.25) + 2.0 + 2.0;
  StdRng rng(31);
  expect_moments(update, tau, shape / rate, shape / (rate * rate), rng);
}

TEST(MixedFamilyUpdate, ABetaReadByBinomialBernoulliAndNegbinChildren) {
  double p = 0.5;
  tessel::DynamicStochastic<double> node(p);
  // The Bernoulli child is expressed as a binomial with one trial, which is what the operand one
  // supplies.
  double a = 1.0, b = 2.0, trials = 10.0, one = 1.0, r = 3.0;
  const arma::vec k = {4.0, 7.0};
  const arma::vec z = {1.0, 0.0, 1.0};
  const arma::vec f = {2.0, 5.0};
  std::vector<FamilyChild> children = {
      {FamilyChild::kBinomial, LiveOperand::of(k), LiveOperand::of(trials), {}},
      {FamilyChild::kBinomial, LiveOperand::of(z), LiveOperand::of(one), {}},
      {FamilyChild::kNegbin, LiveOperand::of(f), LiveOperand::of(r), {}}};
  tessel::ConjugateFamilyUpdate<tessel::ElementwiseBeta> update(
      Blanket(&node, {}, {}), &p, 1, LiveOperand::of(a), LiveOperand::of(b),
      children);
  // Prior, binomial successes, Bernoulli ones, and r = 3 for each of the two negative binomial
  // children: 20 in all.
  const double alpha = 1.0 + 11.0 + 2.0 + 6.0;
  // Prior, binomial failures 20 - 11, the one Bernoulli zero, and the negative binomial counts 2 +
  // 5: 19 in all, so the mean is 20 / 39.
  const double beta = 2.0 + 9.0 + 1.0 + 7.0;
  const double s = alpha + beta;
  StdRng rng(32);
  expect_moments(update, p, alpha / s, alpha * beta / (s * s * (s + 1)), rng);
}

TEST(MixedFamilyUpdate, ANormalMeanReadByNormalAndLognormalChildren) {
  double m = 0.0;
  tessel::DynamicStochastic<double> node(m);
  double mu0 = 1.0, tau0 = 0.5, ty = 2.0, tl = 3.0;
  const arma::vec y = {0.4, 1.2};
  // Exponentials of chosen numbers, so that the logs the conditional depends on are 0.8, -0.1 and
  // 0.5, summing to 1.2.
  const arma::vec x = {std::exp(0.8), std::exp(-0.1), std::exp(0.5)};
  std::vector<FamilyChild> children = {
      {FamilyChild::kNormal, LiveOperand::of(y), LiveOperand::of(ty), {}},
      {FamilyChild::kLognormal, LiveOperand::of(x), LiveOperand::of(tl), {}}};
  tessel::ConjugateFamilyUpdate<tessel::ElementwiseNormal> update(
      Blanket(&node, {}, {}), &m, 1, LiveOperand::of(mu0),
      LiveOperand::of(tau0), children);
  const double precision = 0.5 + 2 * 2.0 + 3 * 3.0;
  // Precision-weighted sums of the prior mean, the y values and the logs of x: 7.3 / 13.5, about
  // 0.541.
  const double mean = (0.5 * 1.0 + 2.0 * 1.6 + 3.0 * 1.2) / precision;
  StdRng rng(33);
  expect_moments(update, m, mean, 1.0 / precision, rng);
}

}  // namespace

namespace {

TEST(ConjugateNormalLinear, ACorrelatedPriorJoinsTheGaussianSystem) {
  // b ~ N(m0, Q0^-1) with Q0 not diagonal, y ~ N(X b, 1 / 2): exact
  // conditional precision Q0 + 2 X'X and mean its inverse times
  // Q0 m0 + 2 X'y
  arma::vec b = {0.0, 0.0};
  tessel::DynamicStochastic<arma::vec> node(b);
  const arma::mat X = {{1.0, -1.0}, {1.0, 0.0}, {1.0, 0.5}, {1.0, 2.0}};
  const arma::vec y = {-0.5, 0.4, 1.1, 2.2};
  arma::vec m0 = {0.5, -0.5};
  // The off-diagonal 0.9 is what a diagonal prior could not express; the matrix remains positive
  // definite, with determinant 2 - 0.81 = 1.19.
  arma::mat Q0 = {{2.0, 0.9}, {0.9, 1.0}};
  double ty = 2.0;
  tessel::ConjugateNormalLinear update(
      Blanket(&node, {}, {}), b,
      tessel::NormalPrior{LiveOperand::of(m0), LiveOperand::of(Q0)}, X,
      tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(ty)}, true, true);
  // X'X is {{4, 1.5}, {1.5, 5.25}}, so P is {{10, 3.9}, {3.9, 11.5}}; the prior supplies 0.9 of
  // the 3.9.
  const arma::mat P = Q0 + ty * X.t() * X;
  const arma::mat cov = arma::inv_sympd(P);
  const arma::vec mean = cov * (Q0 * m0 + ty * X.t() * y);
  StdRng rng(34);
  std::vector<double> b0, b1, cross;
  for (int i = 0; i < 20000; ++i) {
    update.step(rng, false);
    b0.push_back(b[0]);
    b1.push_back(b[1]);
    // Centred on the exact means, this product averages to cov(0, 1), about -0.039, and so tests
    // the joint draw, which the two separate means cannot.
    cross.push_back((b[0] - mean[0]) * (b[1] - mean[1]));
  }
  const tessel_test::ChainMean s0 = tessel_test::batch_mean(b0);
  const tessel_test::ChainMean s1 = tessel_test::batch_mean(b1);
  const tessel_test::ChainMean sc = tessel_test::batch_mean(cross);
  EXPECT_LT(std::fabs(s0.mean - mean[0]), 4 * s0.se) << s0.mean;
  EXPECT_LT(std::fabs(s1.mean - mean[1]), 4 * s1.se) << s1.mean;
  EXPECT_LT(std::fabs(sc.mean - cov(0, 1)), 4 * sc.se) << sc.mean;
}

TEST(ConjugateNormalLinear, RefusesOperandsItCannotRead) {
  // a correlated prior without a precision matrix; an offset that moves
  // but is one value for every row
  arma::vec b = {0.0, 0.0};
  tessel::DynamicStochastic<arma::vec> node(b);
  const arma::mat X = {{1.0, 0.0}, {0.0, 1.0}};
  const arma::vec y = {1.0, 2.0};
  double zero = 0.0, one = 1.0;
  struct Case {
    bool correlated;
    LiveOperand offset;
    bool moving;
  };
  // Each case breaks one rule only. The first asks for a correlated prior with a scalar precision;
  // the second marks a scalar offset as moving, though a scalar that stays put is accepted, as the
  // next test shows.
  for (const Case& c : {Case{true, LiveOperand(), false},
                        Case{false, LiveOperand::of(one), true}}) {
    // The refusal must come from the constructor, before any step can run.
    EXPECT_THROW(
        tessel::ConjugateNormalLinear(
            Blanket(&node, {}, {}), b,
            tessel::NormalPrior{LiveOperand::of(zero), LiveOperand::of(one)}, X,
            tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(one)}, true,
            c.correlated, c.offset, c.moving),
        std::logic_error)
        << c.correlated;
  }
}

TEST(ConjugateNormalLinear, AnOffsetDrawsAsTheShiftedResponseDoes) {
  // y ~ N(X b + o, 1 / 2) draws as y - o ~ N(X b, 1 / 2) on the same
  // stream: o one value per row, a scalar, or one that moves between
  // sweeps (read again at every sweep)
  const arma::mat X = {{1.0, -1.0}, {1.0, 0.0}, {1.0, 0.5}, {1.0, 2.0}};
  const arma::vec y = {-0.5, 0.4, 1.1, 2.2};
  double zero = 0.0, prior_tau = 0.1, ty = 2.0, scalar = 0.7;
  const tessel::NormalPrior prior{LiveOperand::of(zero),
                                  LiveOperand::of(prior_tau)};
  enum Form { kRows, kScalar, kMoving };
  for (Form form : {kRows, kScalar, kMoving}) {
    arma::mat o(4, 1);
    o.col(0) = arma::vec{0.3, -0.2, 1.0, 0.1};
    arma::vec b = {0.0, 0.0}, b_shifted = {0.0, 0.0};
    // Each update gets its own node and coefficients, so neither chain can disturb the other.
    tessel::DynamicStochastic<arma::vec> node(b), shifted_node(b_shifted);
    const LiveOperand offset =
        form == kScalar ? LiveOperand::of(scalar) : LiveOperand::of(o);
    tessel::ConjugateNormalLinear update(
        Blanket(&node, {}, {}), b, prior, X,
        tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(ty)}, true,
        false, offset, form == kMoving);
    // The reference is bound to this matrix before the loop fills it, so it has to read the
    // response at each step, not at construction.
    arma::mat shifted(4, 1);
    tessel::ConjugateNormalLinear reference(
        Blanket(&shifted_node, {}, {}), b_shifted, prior, X,
        tessel::NormalChild{LiveOperand::of(shifted), LiveOperand::of(ty)},
        false);
    // Equal seeds in separate generators let the chains be compared draw by draw; this holds only
    // while both updates consume the stream in the same way.
    StdRng rng(35), rng_shifted(35);
    for (int sweep = 0; sweep < 5; ++sweep) {
      // The change is made in place, so the bound operand sees it, and before both steps, so both
      // use the same offset. Sweep 0 adds nothing; by sweep 2 the first row is 0.3 + 0.25 + 0.5 =
      // 1.05.
      if (form == kMoving) o += 0.25 * sweep;
      for (arma::uword i = 0; i < 4; ++i)
        shifted[i] = y[i] - (form == kScalar ? scalar : o[i]);
      update.step(rng, false);
      reference.step(rng_shifted, false);
      // The match is per coefficient and per sweep, not statistical; the small tolerance leaves
      // room for rounding alone.
      for (arma::uword k = 0; k < 2; ++k)
        EXPECT_NEAR(b[k], b_shifted[k], 1e-12) << form << " " << sweep;
    }
  }
}

}  // namespace
