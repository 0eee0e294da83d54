// Tests of the log-factorial memo table and its truncating, element-wise forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributions/factln.h"

namespace {

// Exercises a log-factorial table that grows on demand, the shared instance used with
// arma::factln, and the truncating form that accepts any double. Growth is studied on local
// tables, because the shared one keeps its state from test to test.
const double kInf = std::numeric_limits<double>::infinity();

// Entry 0 holds 0!, so asking for k leaves k + 1 entries: 50 gives 51. A later, smaller request
// must not shrink the table.
TEST(Factln, MemoGrowsOnlyUpToTheLargestCountAsked) {
  tessel::LogFactorialTable big_first;
  big_first(50);
  EXPECT_EQ(big_first.size(), 51u);
  big_first(10);
  EXPECT_EQ(big_first.size(), 51u);

  tessel::LogFactorialTable small_first;
  small_first(10);
  EXPECT_EQ(small_first.size(), 11u);
  const double ln10 = small_first(10);
  small_first(50);
  EXPECT_EQ(small_first.size(), 51u);
  // Earlier entries are kept as they were, the appended ones are 11! .. 50!.
  EXPECT_EQ(small_first(10), ln10);
  for (int k = 11; k <= 50; ++k)
    EXPECT_DOUBLE_EQ(small_first(k), std::lgamma(k + 1.0)) << k;
}

// 100 and 101 lie on either side of the shared table's limit, so stored and directly computed
// values are both covered.
TEST(Factln, KnownValues) {
  struct Case {
    int k;
    double expected;
  };
  const Case cases[] = {{0, 0.0},
                        {1, 0.0},
                        {5, std::log(120.0)},
                        {100, std::lgamma(101.0)},
                        {101, std::lgamma(102.0)},
                        {1000000, std::lgamma(1000001.0)}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(arma::factln(c.k), c.expected) << c.k;
  EXPECT_EQ(arma::factln(-1), -kInf);
  EXPECT_EQ(arma::factln(-1000), -kInf);
}

// The call with 100 fills the table to its limit, 0! to 100!, so the size check holds whatever
// tests ran before.
TEST(Factln, ProcessTableNeverHoldsMoreThan101Entries) {
  arma::factln(101);
  arma::factln(5000);
  arma::factln(100);
  EXPECT_EQ(tessel::log_factorial_table().size(), 101u);
}

// Truncation makes -0.5 a count of 0, which scores log(0!) = 0, while -1.5 becomes -1 and scores
// -Inf.
TEST(Factln, TruncatesTowardZeroAndStaysDefinedOutsideIntRange) {
  struct Case {
    double v;
    double expected;
  };
  const double big = 3e9;  // beyond INT_MAX
  const Case cases[] = {{2.7, std::log(2.0)},
                        {2.3, std::log(2.0)},
                        {-0.5, 0.0},
                        {-1.5, -kInf},
                        {big, std::lgamma(big + 1.0)},
                        {1e300, std::lgamma(1e300 + 1.0)},
                        {std::numeric_limits<double>::max(), kInf},
                        {kInf, kInf},
                        {-kInf, -kInf},
                        {-1e300, -kInf}};
  for (const Case& c : cases) {
    // Equal infinities have a NaN difference, so they need EXPECT_EQ. For an expected 0 the
    // tolerance below is 0 as well, which demands an exact result.
    if (std::isinf(c.expected))
      EXPECT_EQ(tessel::truncated_factln(c.v), c.expected) << c.v;
    else
      EXPECT_NEAR(tessel::truncated_factln(c.v), c.expected,
                  1e-14 * std::fabs(c.expected))
          << c.v;
  }
  EXPECT_TRUE(std::isnan(tessel::truncated_factln(std::nan(""))));
}

TEST(Factln, ElementWiseFormInsideExpressions) {
  const arma::vec v = {0.0, 2.7, 5.0, 150.5, -1.0};
  // Adding 0.0 passes an unevaluated Armadillo expression instead of a plain vector.
  const arma::vec out = arma::factln(v + 0.0);
  for (arma::uword i = 0; i < v.n_elem; ++i)
    EXPECT_EQ(out[i], tessel::truncated_factln(v[i])) << i;
  const arma::mat m = {{1.0, 5.0}, {3.0, 101.0}};
  EXPECT_DOUBLE_EQ(arma::accu(arma::factln(m)),
                   std::log(6.0) + std::log(120.0) + std::lgamma(102.0));
}

}  // namespace
