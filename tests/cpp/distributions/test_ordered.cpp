// Tests of the ordered categorical kernel and of the log-density term.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributions/logdensity.h"
#include "distributions/ordered.h"

namespace {

using tessel::ordered::Logit;
using tessel::ordered::Probit;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// These direct formulas serve as reference values because the first test keeps their arguments
// small. Both give 0.5 at z = 0, and both reach exactly 0 and 1 at the infinities.
double plogis(double z) { return 1.0 / (1.0 + std::exp(-z)); }
double pnorm(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

TEST(OrderedKernel, CategoryProbabilitiesAreCdfDifferences) {
  const double cut[] = {-0.7, 0.2, 1.5};
  const arma::vec x = {1.0, 2.0, 3.0, 4.0};
  const arma::vec eta = {0.3, -0.4, 1.1, 0.9};
  double logit = 0.0, probit = 0.0;
  // Padding the cutpoints with infinities lets category k always cover c[k - 1] to c[k], so three
  // cutpoints give four categories and the end ones need no special case.
  const double c[] = {-kInf, cut[0], cut[1], cut[2], kInf};
  for (arma::uword i = 0; i < 4; ++i) {
    // Categories count from 1. For x = 3 and eta = 1.1 the logit term is log(plogis(0.4) -
    // plogis(-0.9)).
    const int k = static_cast<int>(x[i]);
    logit += std::log(plogis(c[k] - eta[i]) - plogis(c[k - 1] - eta[i]));
    probit += std::log(pnorm(c[k] - eta[i]) - pnorm(c[k - 1] - eta[i]));
  }
  // The extra parentheses are needed because the macro would otherwise split its arguments at the
  // commas of the template list.
  EXPECT_NEAR(
      (tessel::ordered_logp<arma::vec, arma::vec, Logit>(x, eta, cut, 3)),
      logit, 1e-12);
  EXPECT_NEAR(
      (tessel::ordered_logp<arma::vec, arma::vec, Probit>(x, eta, cut, 3)),
      probit, 1e-12);
  // the element form sums to the whole, weights multiply each element
  double out[4] = {0.0, 0.0, 0.0, 0.0};
  // The zero weight has to leave its element at exactly 0, while 2 and 3 scale the bottom and top
  // categories, whose mass depends on a single cutpoint.
  const double w[] = {2.0, 0.0, 1.0, 3.0};
  tessel::ordered_elements<arma::vec, arma::vec, Logit>(x, eta, cut, 3, out, w);
  EXPECT_EQ(out[1], 0.0);
  EXPECT_NEAR(out[0], 2.0 * std::log(plogis(cut[0] - eta[0])), 1e-12);
  EXPECT_NEAR(out[3], 3.0 * std::log(1.0 - plogis(cut[2] - eta[3])), 1e-12);
}

TEST(OrderedKernel, TailsKeepTheirDigits) {
  // far beyond every cutpoint a difference of CDFs rounds to 0; the
  // kernel's terms stay finite and match the tails' asymptotics
  const double cut[] = {0.0, 1.0};
  // The top category's mass is 1 - F(61), which rounds to 0 when subtracted directly. Rewritten as
  // F(-61), its logarithm is -61 to within e^-61.
  const double top =
      tessel::ordered_logp<double, double, Logit>(3.0, -60.0, cut, 2);
  EXPECT_NEAR(top, -61.0, 1e-9);
  // The expected value is about -59.4587, from -59 + log(1 - 0.3679).
  const double middle =
      tessel::ordered_logp<double, double, Logit>(2.0, 60.0, cut, 2);
  // F(1 - 60) - F(-60) = e^-59 - e^-60 to first order
  EXPECT_NEAR(middle, -59.0 + std::log1p(-std::exp(-1.0)), 1e-9);
  const double low =
      tessel::ordered_logp<double, double, Probit>(1.0, 40.0, cut, 2);
  // log Phi(-40) = -800 - log(40) - log(sqrt(2 pi)) + log(1 - 1/1600 +
  // 3/1600^2 - 15/1600^3 + ...)
  EXPECT_NEAR(low,
              -800.0 - std::log(40.0) - 0.5 * std::log(2.0 * M_PI) +
                  std::log1p(-1.0 / 1600.0 + 3.0 / (1600.0 * 1600.0) -
                             15.0 / (1600.0 * 1600.0 * 1600.0)),
              5e-11);  // the next term, 105 / 1600^4, is 1.6e-11
  // Here the mass is Phi(46) - Phi(45), where both terms round to 1. A finite result needs the
  // difference taken in the opposite tail.
  EXPECT_TRUE(std::isfinite(
      (tessel::ordered_logp<double, double, Probit>(2.0, -45.0, cut, 2))));
}

TEST(OrderedKernel, OutsideTheSupport) {
  const double ordered_cuts[] = {-1.0, 1.0};
  const double unordered[] = {1.0, -1.0};
  const double tied[] = {1.0, 1.0};
  const double with_nan[] = {kNaN, 1.0};
  const double infinite[] = {-kInf, 1.0};
  // Two cutpoints allow the categories 1 to 3, so 0 and 4 sit just outside. Impossible inputs must
  // score -Inf, but a NaN among the inputs must come through as NaN, and the flag tells the two
  // outcomes apart.
  struct Case {
    double x;
    double eta;
    const double* cut;
    bool nan;
  };
  const Case cases[] = {
      {0.0, 0.0, ordered_cuts, false}, {4.0, 0.0, ordered_cuts, false},
      {1.5, 0.0, ordered_cuts, false}, {2.0, kInf, ordered_cuts, false},
      {2.0, 0.0, unordered, false},    {2.0, 0.0, tied, false},
      {2.0, 0.0, infinite, false},     {2.0, 0.0, with_nan, true},
      {2.0, kNaN, ordered_cuts, true}, {kNaN, 0.0, ordered_cuts, true}};
  for (const Case& c : cases) {
    const double v =
        tessel::ordered_logp<double, double, Logit>(c.x, c.eta, c.cut, 2);
    if (c.nan)
      EXPECT_TRUE(std::isnan(v)) << c.x << " " << c.eta;
    else
      EXPECT_EQ(v, -kInf) << c.x << " " << c.eta;
  }
}

TEST(LogdensityTerm, SumsFiniteTermsAndRejectsTheRest) {
  const arma::vec terms = {-1.5, 0.25, 2.0};
  EXPECT_DOUBLE_EQ(tessel::logdensity_sum(terms), 0.75);
  EXPECT_DOUBLE_EQ(tessel::logdensity_sum(-3.0), -3.0);
  // Positive infinity is rejected as well: one non-finite term turns the whole sum into -Inf.
  for (double bad : {kInf, -kInf, kNaN}) {
    const arma::vec with_bad = {-1.0, bad, 2.0};
    EXPECT_EQ(tessel::logdensity_sum(with_bad), -kInf) << bad;
  }
  const arma::vec t = {1.0, 2.0};
  tessel::LogdensityLikelihood<arma::vec> lik(t);
  // Starting from 0.5 shows that add_rows accumulates into the row: 0.5 + 1 + 2 = 3.5.
  double row = 0.5;
  lik.add_rows(&row);
  EXPECT_DOUBLE_EQ(row, 3.5);
}

}  // namespace
