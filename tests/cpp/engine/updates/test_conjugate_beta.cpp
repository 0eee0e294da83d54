// Tests of the conjugate beta builder for binomial and Bernoulli
// probabilities: the counts it forms and its draws against the exact beta.
#include <gtest/gtest.h>

#include <vector>

#include "engine/updates/conjugate_beta.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

// A beta conditional is accumulated as two running sums per element: the prior adds its
// parameters, and each child adds successes to alpha and trials minus successes to beta. Shared
// children pool all their elements into a single probability, while element-wise children update
// matching positions. Draws come after the sums are complete and leave them unchanged, so one
// builder can be sampled repeatedly. The sums are checked first, then the draws against the exact
// mean and variance.
TEST(ElementwiseBeta, AddsSuccessesAndFailures) {
  // Shared p: integer binomial counts with scalar trials, then double counts
  // with trials per element, then Bernoulli data.
  tessel::ElementwiseBeta shared(1);
  const arma::Col<int> counts = {3, 0, 5, 2};
  const arma::vec counts2 = {1.0, 4.0};
  const arma::vec trials2 = {2.0, 10.0};
  const arma::Mat<int> flips = {{1, 0, 1}, {1, 1, 0}};
  shared.add_prior(0.5, 0.5);
  shared.add_shared_binomial_children(counts, 5);
  shared.add_shared_binomial_children(counts2, trials2);
  shared.add_shared_binomial_children(flips, 1);
  // The children give 10 successes in 20 trials, 5 in 12, and 4 in 6, so both parameters end at
  // 19.5.
  EXPECT_DOUBLE_EQ(shared.alpha[0], 0.5 + 10.0 + 5.0 + 4.0);
  EXPECT_DOUBLE_EQ(shared.beta[0], 0.5 + 10.0 + 7.0 + 2.0);

  // Element by element.
  tessel::ElementwiseBeta each(2);
  each.add_prior(arma::vec{1.0, 2.0}, 3.0);
  each.add_binomial_children(counts2, trials2);
  EXPECT_TRUE(
      arma::approx_equal(each.alpha, arma::vec{2.0, 6.0}, "absdiff", 0.0));
  EXPECT_TRUE(
      arma::approx_equal(each.beta, arma::vec{4.0, 9.0}, "absdiff", 0.0));

  // Refused for size: four counts against two elements, a shared child on a builder of two
  // elements, then four counts against two trials.
  EXPECT_THROW(each.add_binomial_children(counts, 5), std::logic_error);
  EXPECT_THROW(each.add_shared_binomial_children(counts, 5), std::logic_error);
  EXPECT_THROW(shared.add_shared_binomial_children(counts, trials2),
               std::logic_error);
  // Without a prior, two failures give alpha 0 and beta 2, which is no proper beta; the draw
  // throws and leaves p as it was.
  tessel::ElementwiseBeta improper(1);
  improper.add_shared_binomial_children(arma::vec{0.0, 0.0}, 1.0);
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  double p = 0.3;
  EXPECT_THROW(improper.draw(rng, &p), std::logic_error);
  EXPECT_EQ(p, 0.3);
}

TEST(ElementwiseBeta, DrawsMatchTheExactBetaPosterior) {
  struct Case {
    const char* name;
    double a, b, successes, trials;
  };
  // clang-format off
  const Case cases[] = {
      {"few data, Jeffreys prior", 0.5, 0.5, 1.0, 4.0},
      {"all failures in 10^5 Bernoulli trials", 1.0, 1.0, 0.0, 1e5},
      {"many successes", 2.0, 2.0, 9990.0, 10000.0},
  };
  // clang-format on
  StdRng rng(17);
  for (const Case& k : cases) {
    // Bernoulli children laid out as data.
    arma::Col<int> y(static_cast<arma::uword>(k.trials), arma::fill::zeros);
    y.head(static_cast<arma::uword>(k.successes)).ones();
    // A new builder per case, because the add calls accumulate and would otherwise carry over the
    // previous case's counts.
    tessel::ElementwiseBeta cond(1);
    cond.add_prior(k.a, k.b);
    cond.add_shared_binomial_children(y, 1);
    const double a = k.a + k.successes, b = k.b + k.trials - k.successes;
    EXPECT_DOUBLE_EQ(cond.alpha[0], a) << k.name;
    EXPECT_DOUBLE_EQ(cond.beta[0], b) << k.name;
    std::vector<double> x(20000);
    for (double& v : x) cond.draw(rng, &v);
    const tessel_test::Moments m = tessel_test::moments(x);
    const double s = a + b;
    // In the first case a = 1.5 and b = 3.5, so the mean is 0.3 and the variance 5.25 / (25 * 6) =
    // 0.035. The tolerances are four standard errors estimated from the draws themselves.
    EXPECT_NEAR(m.mean, a / s, 4.0 * m.mean_se) << k.name;
    EXPECT_NEAR(m.variance, a * b / (s * s * (s + 1.0)), 4.0 * m.variance_se)
        << k.name;
  }
}
