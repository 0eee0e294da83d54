// The normal's mass on an interval far into either tail, where the mass
// itself underflows a double and its logarithm is what is scored.
#include <gtest/gtest.h>

#include <cmath>

#include "distributions/truncated.h"

namespace {

TEST(TruncatedNormal, FarTailMassesKeepTheirLogarithms) {
  const double inf = HUGE_VAL;
  // (lower, upper, mu, tau), log mass from R's pnorm(log.p = TRUE)
  struct Case {
    double lower, upper, mu, tau, log_mass;
  };
  const Case cases[] = {
      {36.9, inf, 0, 1, -6.8533288316535061e+02},  // just short of the series
      {37.5, inf, 0, 1, -7.0766898931750723e+02},
      {39, inf, 0, 1, -7.6508315656437753e+02},
      {45, 46, 0, 1, -1.0172260942419524e+03},
      {1000, inf, 0, 1, -5.0000782669481216e+05},
      {40, 40.001, 0, 1, -8.0784662731141418e+02},
      {-inf, -40, 0, 1, -8.0460844201375380e+02},   // the lower tail
      {18.5, inf, -1, 4, -7.6508315656437753e+02},  // 39 sd on a scale of 0.5
      {2, 3, 0, 1, -3.8443534263342052e+00},        // nearer in, as before
  };
  for (const Case& c : cases) {
    const double got =
        tessel::kernel::log_normal_interval(c.lower, c.upper, c.mu, c.tau);
    EXPECT_NEAR(got, c.log_mass, 1e-13 * std::fabs(c.log_mass))
        << "(" << c.lower << ", " << c.upper << ")";
  }
  EXPECT_TRUE(std::isnan(tessel::kernel::log_normal_interval(39, NAN, 0, 1)));
}

}  // namespace
