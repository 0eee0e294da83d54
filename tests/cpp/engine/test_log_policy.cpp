// Tests of the two logarithm policies the kernels are compiled with.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/log_policy.h"

using tessel::ExactLog;
using tessel::FastLog;

namespace {
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(LogPolicy, ExactIsTheStandardLogarithmWithTheKernelsConventions) {
  for (double x : {1e-300, 1e-10, 0.3, 1.0, 2.0, 1e10, 1e300})
    EXPECT_EQ(ExactLog::log(x), std::log(x)) << x;
  EXPECT_EQ(ExactLog::log(0.0), -kInf);
  EXPECT_EQ(ExactLog::log(-2.0), -kInf);
  EXPECT_EQ(ExactLog::log(kInf), kInf);
  EXPECT_TRUE(std::isnan(ExactLog::log(kNaN)));
  EXPECT_TRUE(std::isnan(FastLog::log(kNaN)));
}

TEST(LogPolicy, LogOfOneMinusP) {
  // Exact: log1p keeps the digits that 1 - p loses for small p.
  EXPECT_EQ(ExactLog::log1m(1e-20), -1e-20);
  EXPECT_DOUBLE_EQ(ExactLog::log1m(0.25), std::log(0.75));
  EXPECT_EQ(ExactLog::log1m(0.0), 0.0);
  EXPECT_EQ(ExactLog::log1m(1.0), -kInf);
  EXPECT_EQ(ExactLog::log1m(1.5), -kInf);
  EXPECT_TRUE(std::isnan(ExactLog::log1m(kNaN)));
  // Fast: the table logarithm of 1 - p, as the native kernels take it.
  EXPECT_EQ(FastLog::log1m(0.25), tessel::log_approx(0.75));
  EXPECT_EQ(FastLog::log1m(1.0), -kInf);
  EXPECT_TRUE(std::isnan(FastLog::log1m(kNaN)));
}

TEST(LogPolicy, ZeroWeightAndEndpoints) {
  EXPECT_EQ(ExactLog::times(0.0, -kInf), 0.0);
  EXPECT_EQ(ExactLog::times(2.0, -kInf), -kInf);
  EXPECT_EQ(ExactLog::times(0.5, std::log(0.25)), 0.5 * std::log(0.25));
  EXPECT_TRUE(std::isnan(ExactLog::times(kNaN, 1.0)));
  // The native product keeps IEEE's 0 * -Inf.
  EXPECT_TRUE(std::isnan(FastLog::times(0.0, -kInf)));

  struct Case {
    double p;
    bool fast, exact;
  };
  const Case cases[] = {{0.5, true, true},    {0.0, false, true},
                        {1.0, false, true},   {-1e-300, false, false},
                        {1.0 + 1e-15, false, false}, {kNaN, false, false},
                        {kInf, false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(tessel::probability_ok<FastLog>(c.p), c.fast) << c.p;
    EXPECT_EQ(tessel::probability_ok<ExactLog>(c.p), c.exact) << c.p;
  }
}
