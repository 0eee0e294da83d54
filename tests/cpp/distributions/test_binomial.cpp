// Tests of the binomial kernel over scalar, vector and matrix operands.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "distributions/binomial.h"

namespace {

using tessel::binom_logp;
using tessel::log_approx;

const double kInf = std::numeric_limits<double>::infinity();

std::vector<double> elements(double x, arma::uword n) {
  return std::vector<double>(n, x);
}
std::vector<double> elements(const arma::mat& x, arma::uword) {
  return std::vector<double>(x.begin(), x.end());
}

double lfact(double v) { return std::lgamma(std::trunc(v) + 1.0); }

// Term by term, every operand expanded to n elements: no hoisting.
template <typename X, typename N, typename P>
double reference(const X& x, const N& n, const P& p, arma::uword count) {
  const std::vector<double> xs = elements(x, count), ns = elements(n, count),
                            ps = elements(p, count);
  double sum = 0.0;
  for (arma::uword i = 0; i < count; ++i)
    sum += xs[i] * log_approx(ps[i]) +
           (ns[i] - xs[i]) * log_approx(1.0 - ps[i]) + lfact(ns[i]) -
           lfact(xs[i]) - lfact(ns[i] - xs[i]);
  return sum;
}

TEST(BinomialKernel, EveryOperandMixSumsTermByTerm) {
  const arma::vec xv = {0.0, 3.0, 7.0, 2.7};
  const arma::vec nv = {4.0, 9.0, 7.0, 5.0};
  const arma::vec pv = {0.1, 0.5, 0.8, 0.35};
  const arma::mat xm = arma::reshape(arma::mat(xv), 2, 2);
  const arma::mat nm = arma::reshape(arma::mat(nv), 2, 2);
  const arma::mat pm = arma::reshape(arma::mat(pv), 2, 2);
  // Scalar-only terms (factln of a scalar n, logs of a scalar p) count once
  // per element of the array operands.
  EXPECT_NEAR(binom_logp(xv, 10.0, 0.3), reference(xv, 10.0, 0.3, 4), 1e-12);
  EXPECT_NEAR(binom_logp(xv, nv, 0.3), reference(xv, nv, 0.3, 4), 1e-12);
  EXPECT_NEAR(binom_logp(xv, nv, pv), reference(xv, nv, pv, 4), 1e-12);
  EXPECT_NEAR(binom_logp(xm, 10.0, pm), reference(xm, 10.0, pm, 4), 1e-12);
  EXPECT_NEAR(binom_logp(xm, nm, 0.6), reference(xm, nm, 0.6, 4), 1e-12);
  EXPECT_NEAR(binom_logp(3.0, 10.0, pv), reference(3.0, 10.0, pv, 4), 1e-12);
  EXPECT_NEAR(binom_logp(3.0, arma::vec(nv + 3.0), 0.4),
              reference(3.0, arma::mat(nv + 3.0), 0.4, 4), 1e-12);
  // A vector and an n-by-1 matrix combine.
  EXPECT_NEAR(binom_logp(xv, nm.as_col().eval(), pm.as_col().eval()),
              reference(xv, nv, pv, 4), 1e-12);
}

TEST(BinomialKernel, ScalarCasesOfTheSupport) {
  struct Case {
    double x, n, p, expected;
  };
  const Case cases[] = {
      {3.0, 2.0, 0.5, -kInf},   // x above n
      {-1.0, 5.0, 0.5, -kInf},  // negative count
      {0.0, 5.0, 0.0, -kInf},   // p at 0 even for x = 0
      {5.0, 5.0, 1.0, -kInf},   // p at 1 even for x = n
      {0.0, 5.0, -0.2, -kInf},
      {0.0, 0.0, 0.5, 0.0},
      {5.0, 5.0, 0.5, 5.0 * log_approx(0.5)},
      // 2.7 of 5: the factorials see 2 and trunc(2.3) = 2, the logs 2.7
      // and 2.3.
      {2.7, 5.0, 0.4,
       2.7 * log_approx(0.4) + 2.3 * log_approx(0.6) + std::log(120.0) -
           std::log(2.0) - std::log(2.0)},
  };
  for (const Case& c : cases) {
    const double got = binom_logp(c.x, c.n, c.p);
    if (std::isinf(c.expected))
      EXPECT_EQ(got, c.expected) << c.x << " " << c.n << " " << c.p;
    else
      EXPECT_NEAR(got, c.expected, 1e-12) << c.x << " " << c.n << " " << c.p;
  }
  // One bad element anywhere refuses the whole value.
  EXPECT_EQ(binom_logp(arma::vec{1.0, 2.0, 6.0}, 5.0, 0.5), -kInf);
  EXPECT_EQ(binom_logp(arma::vec{1.0, 2.0}, arma::vec{3.0, 1.0}, 0.5), -kInf);
  EXPECT_EQ(binom_logp(arma::vec{1.0, 2.0}, 5.0, arma::vec{0.5, 1.0}), -kInf);
}

TEST(BinomialKernel, LargeAndNonFiniteCountsStayDefined) {
  // Trials beyond int's range use the log-gamma form instead of a cast.
  const double n = 1e10;
  const double expected = 3.0 * log_approx(0.5) + (n - 3.0) * log_approx(0.5) +
                          std::lgamma(n + 1.0) - std::log(6.0) -
                          std::lgamma(n - 2.0);
  EXPECT_NEAR(binom_logp(3.0, n, 0.5), expected, 1e-6 * std::fabs(expected));
  EXPECT_TRUE(std::isnan(binom_logp(3.0, kInf, 0.5)));
  EXPECT_TRUE(std::isnan(binom_logp(std::nan(""), 5.0, 0.5)));
}

TEST(BinomialKernel, ShapeMismatchRaisesArmadillosErrorAfterTheGuard) {
  const arma::vec x3 = {1.0, 2.0, 3.0};
  const arma::vec n2 = {5.0, 5.0};
  const arma::mat p23(2, 3, arma::fill::value(0.5));
  auto expect_error = [](auto&& f, const std::string& operation) {
    try {
      f();
      ADD_FAILURE() << "no error for " << operation;
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(operation), std::string::npos)
          << e.what();
    }
  };
  expect_error([&] { return binom_logp(x3, n2, 0.5); }, "operator>");
  expect_error(
      [&] {
        return binom_logp(x3, 5.0, arma::vec{0.5, 0.5});
      },
      "element-wise multiplication");
  expect_error(
      [&] { return binom_logp(arma::vec(6, arma::fill::ones), 5.0, p23); },
      "element-wise multiplication");
  // The support test runs first: a p outside (0, 1) gives -Inf, no error.
  EXPECT_EQ(binom_logp(x3, n2, 0.0), -kInf);
}

}  // namespace
