// Tests of the table-driven logarithm against its documented values and
// std::log.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/fast_log.h"

using tessel::log_approx;

// Ten bits give 2^10 = 1024 entries. Entry i is log2(1 + (i + 0.5) / 1024), so entry 512 is
// log2(1.50049) = 0.58543.
TEST(FastLog, TableHoldsMidpointLogarithms) {
  const std::vector<float> table = tessel::fill_icsi_log_table2(10);
  ASSERT_EQ(table.size(), 1024u);
  EXPECT_NEAR(table[0], 0.00070427, 1e-7);
  EXPECT_NEAR(table[512], 0.58543205, 1e-7);
  EXPECT_NEAR(table[1023], 0.99964768, 1e-7);
}

TEST(FastLog, EdgeValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    double expected;
  };
  // The midpoint entry makes log(1) come out as 0.00049 instead of 0. Inputs beyond float range
  // settle at its end exponents: 1e-300 gives -127 * ln 2 + 0.00049 = -88.0292, and both 1e300 and
  // infinity give 128 * ln 2 + 0.00049 = 88.7233.
  const Case cases[] = {{1.0, 0.00048816},    {2.0, 0.69363534},
                        {0.5, -0.69265902},   {10.0, 2.30297566},
                        {1e-300, -88.029205}, {1e300, 88.723328},
                        {inf, 88.723328}};
  for (const Case& c : cases)
    EXPECT_NEAR(log_approx(c.x), c.expected, 1e-5) << c.x;
  EXPECT_EQ(log_approx(0.0), -inf);
  EXPECT_EQ(log_approx(-3.0), -inf);
  EXPECT_EQ(log_approx(-inf), -inf);
}

// A NaN's bits read as exponent 128 plus a mantissa, about 89.13, which
// would score an undefined probability as near certain.
TEST(FastLog, NaNGivesNaNWhateverItsSignBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(log_approx(nan)));
  EXPECT_TRUE(std::isnan(log_approx(-nan)));
  EXPECT_TRUE(std::isnan(log_approx(std::nan("1"))));
  const arma::vec v = {1.0, nan};
  const arma::vec out = arma::fast_log(v);
  EXPECT_TRUE(std::isnan(out[1]));
}

TEST(FastLog, ErrorBelowFiveTenThousandthsOverNormalFloats) {
  double worst = 0.0;
  // Multiplying by a constant ratio spreads roughly 12,800 points evenly over the exponents.
  for (double x = std::numeric_limits<float>::min(); x < 1e38; x *= 1.0137)
    worst = std::max(worst, std::fabs(log_approx(x) - std::log(x)));
  EXPECT_LT(worst, 0.0005);
}

TEST(FastLog, ElementWiseFormInsideExpressions) {
  // The trailing 0 carries the -Inf case through the element-wise form; equal infinities pass
  // EXPECT_EQ.
  arma::vec v = {0.5, 1.0, 2.0, 0.0};
  arma::vec out = arma::fast_log(v * 2.0);
  for (arma::uword i = 0; i < v.n_elem; ++i)
    EXPECT_EQ(out[i], log_approx(v[i] * 2.0));
}
