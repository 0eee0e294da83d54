// Tests of the negative binomial kernel by mean and size against the same
// distribution by probability, p = r / (r + mu), over every mix of scalar
// and array operands (a size per element makes p one per element too).
#include <gtest/gtest.h>

#include <limits>

#include "distributions/negbin.h"
#include "engine/log_policy.h"

namespace {

using tessel::ExactLog;

TEST(NegbinByMean, EqualsTheProbabilityFormOverEveryOperandMix) {
  const arma::vec x = {0.0, 3.0, 7.0, 12.0};
  const arma::vec mu = {1e-3, 2.0, 50.0, 300.0};
  const arma::vec r = {0.5, 7.0, 1e3, 2.5};
  const double mu0 = 3.0, r0 = 2.5;
  const arma::vec p_arrays = r / (r + mu);
  const arma::vec p_mu = r0 / (r0 + mu);
  const arma::vec p_r = r / (r + mu0);
  auto by_p = [&](const arma::vec& p, const auto& size) {
    return tessel::negbin_logp<arma::vec, arma::vec,
                               std::decay_t<decltype(size)>, ExactLog>(x, p,
                                                                       size);
  };
  auto by_mean = [&](const auto& m, const auto& size) {
    return tessel::negbin_logp<arma::vec, std::decay_t<decltype(m)>,
                               std::decay_t<decltype(size)>, ExactLog,
                               tessel::kernel::ByMean>(x, m, size);
  };
  EXPECT_NEAR(by_mean(mu, r), by_p(p_arrays, r), 1e-9);
  EXPECT_NEAR(by_mean(mu, r0), by_p(p_mu, r0), 1e-9);
  EXPECT_NEAR(by_mean(mu0, r), by_p(p_r, r), 1e-9);
  EXPECT_NEAR(by_mean(mu0, r0),
              by_p(arma::vec(4, arma::fill::value(r0 / (r0 + mu0))), r0), 1e-9);
}

TEST(NegbinByMean, AMeanOrSizeOutsideTheSupportScoresMinusInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double m : {0.0, -1.0, inf}) {
    EXPECT_EQ((tessel::negbin_logp<double, double, double, ExactLog,
                                   tessel::kernel::ByMean>(2.0, m, 1.0)),
              -inf)
        << m;
  }
  EXPECT_EQ((tessel::negbin_logp<double, double, double, ExactLog,
                                 tessel::kernel::ByMean>(2.0, 1.0, 0.0)),
            -inf);
}

}  // namespace
