// Tests of the multivariate normal kernels for column and row vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "distributions/mvnorm.h"

using tessel::mahalanobis;
using tessel::multivariate_normal_sigma_logp;

// Checks the covariance form of the multivariate normal against hand-worked values and direct
// formulas, for columns and rows. The two functions report a bad matrix differently: the
// log-density returns -Inf when sigma is not positive definite, while mahalanobis() throws
// std::runtime_error for the singular one; mismatched sizes throw std::logic_error from both.
// Tolerances are tight where the expected value uses log_approx too and 5e-4 where it uses
// std::log.
TEST(MultivariateNormal, IdentityAtTheMean) {
  const arma::mat sigma = arma::eye(2, 2);
  const arma::vec x = {0.3, -1.2};
  const double expected =
      -0.5 * (2 * std::log(2 * M_PI) + tessel::log_approx(1.0));
  EXPECT_NEAR(multivariate_normal_sigma_logp(x, x, sigma), expected, 1e-12);
  const arma::rowvec r = x.t();
  EXPECT_NEAR(multivariate_normal_sigma_logp(r, r, sigma), expected, 1e-12);
  EXPECT_NEAR(expected, -std::log(2 * M_PI), 5e-4);
}

TEST(MultivariateNormal, OneDimensionAgainstTheUnivariateDensity) {
  const arma::mat sigma(1, 1, arma::fill::value(4.0));
  const arma::vec x = {3.0}, mu = {1.0};
  // The distance is (3 - 1)^2 / 4 = 1.
  EXPECT_DOUBLE_EQ(mahalanobis(x, mu, sigma), 1.0);
  EXPECT_DOUBLE_EQ(
      mahalanobis(arma::rowvec(x.t()), arma::rowvec(mu.t()), sigma), 1.0);
  // 1.8378770664093453 is log(2 pi), one such term per dimension.
  EXPECT_DOUBLE_EQ(multivariate_normal_sigma_logp(x, mu, sigma),
                   -0.5 * (1.0 + 1.8378770664093453 + tessel::log_approx(4.0)));
}

TEST(MultivariateNormal, CorrelatedCaseAgainstDirectFormula) {
  const arma::mat sigma = {{2.0, 0.6}, {0.6, 1.0}};
  const arma::vec x = {1.0, -0.5}, mu = {0.2, 0.1};
  const arma::vec d = x - mu;
  // The squared distance with no root taken: d = (0.8, -0.6) and a determinant of 1.64 give 1.936
  // / 1.64, about 1.18.
  const double q = arma::as_scalar(d.t() * arma::solve(sigma, d));
  EXPECT_NEAR(mahalanobis(x, mu, sigma), q, 1e-12);
  const double exact =
      -0.5 * (q + 2 * std::log(2 * M_PI) + std::log(arma::det(sigma)));
  EXPECT_NEAR(multivariate_normal_sigma_logp(x, mu, sigma), exact, 5e-4);
}

// The determinants are -3 and 0, so neither matrix has a Cholesky factor with a positive diagonal.
TEST(MultivariateNormal, NotPositiveDefiniteGivesMinusInfinity) {
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  const arma::mat singular = {{1.0, 1.0}, {1.0, 1.0}};
  const arma::vec x = {0.0, 0.0};
  const double ninf = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(multivariate_normal_sigma_logp(x, x, indefinite), ninf);
  EXPECT_EQ(multivariate_normal_sigma_logp(x, x, singular), ninf);
  EXPECT_THROW(mahalanobis(arma::vec{1.0, 0.0}, x, singular),
               std::runtime_error);
}

TEST(MultivariateNormal, SizeErrorsPropagate) {
  const arma::mat wide(2, 3, arma::fill::ones);
  const arma::vec x = {0.0, 0.0};
  try {
    multivariate_normal_sigma_logp(x, x, wide);
    FAIL() << "a 2 x 3 sigma was accepted";
  } catch (const std::logic_error& e) {
    // The message is inspected to show that the size error comes from Armadillo's chol() and is
    // not turned into -Inf.
    EXPECT_NE(std::string(e.what()).find("chol()"), std::string::npos)
        << e.what();
  }
  EXPECT_THROW(mahalanobis(x, arma::vec{0.0, 0.0, 0.0}, arma::eye(2, 2)),
               std::logic_error);
  EXPECT_THROW(mahalanobis(x, x, arma::eye(3, 3)), std::logic_error);
}
