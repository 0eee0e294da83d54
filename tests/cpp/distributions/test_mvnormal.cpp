// Tests of the precision-matrix multivariate normal kernel and of the
// Cholesky factor it shares with the Wishart nodes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributions/mvnorm.h"
#include "distributions/mvnormal.h"
#include "scripted_rng.h"

namespace {

using tessel::ExactLog;

const double kInf = std::numeric_limits<double>::infinity();

TEST(LowerCholesky, AgreesWithTheLibraryAndRefusesWhatItMust) {
  const arma::mat a = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};
  arma::mat work(3, 3);
  ASSERT_TRUE(tessel::lower_cholesky(a, work));
  EXPECT_LT(arma::abs(work - arma::chol(a, "lower")).max(), 1e-14);
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  const arma::mat asymmetric = {{1.0, 0.5}, {0.0, 1.0}};
  const arma::mat with_nan = {{1.0, NAN}, {NAN, 1.0}};
  arma::mat w2(2, 2);
  EXPECT_FALSE(tessel::lower_cholesky(indefinite, w2));
  EXPECT_FALSE(tessel::lower_cholesky(asymmetric, w2));
  EXPECT_FALSE(tessel::lower_cholesky(with_nan, w2));
  // a workspace of the wrong size is refused, never written past
  EXPECT_FALSE(tessel::lower_cholesky(a, w2));
  // rounding-level asymmetry, as solve() leaves it, passes
  arma::mat nearly = indefinite;
  nearly = {{2.0, 1.0}, {1.0 + 1e-15, 2.0}};
  EXPECT_TRUE(tessel::lower_cholesky(nearly, w2));
}

TEST(MvnormalKernel, AgainstTheCovarianceKernelAndRows) {
  const arma::mat tau = {{2.0, 0.5, 0.1}, {0.5, 1.0, 0.3}, {0.1, 0.3, 3.0}};
  const arma::vec x = {1.0, -1.0, 0.5};
  const arma::vec mu = {0.5, 0.0, 1.0};
  const arma::vec d = x - mu;
  const double exact = 0.5 * std::log(arma::det(tau)) -
                       1.5 * std::log(2 * M_PI) -
                       0.5 * arma::as_scalar(d.t() * tau * d);
  EXPECT_NEAR((tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(x, mu, tau)),
              exact, 1e-12);
  EXPECT_NEAR((tessel::mvnormal_logp<arma::vec, arma::vec>(x, mu, tau)),
              tessel::multivariate_normal_sigma_logp(x, mu, arma::inv(tau)),
              2e-3);
  // rows of a matrix, the vector mean shared by every row
  arma::mat rows(2, 3);
  rows.row(0) = x.t();
  rows.row(1) = mu.t();
  EXPECT_NEAR((tessel::mvnormal_logp<arma::mat, arma::vec, ExactLog>(rows, mu, tau)),
              exact + 0.5 * std::log(arma::det(tau)) - 1.5 * std::log(2 * M_PI),
              1e-12);
  const double zero = 0.0;
  EXPECT_NEAR((tessel::mvnormal_logp<arma::vec, double, ExactLog>(mu, zero, tau)),
              (tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(
                  mu, arma::vec(3, arma::fill::zeros), tau)),
              1e-12);
}

TEST(MvnormalKernel, ImpossiblePrecisionsScoreMinusInfinity) {
  const arma::vec x = {0.0, 0.0};
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  const arma::mat singular(2, 2, arma::fill::zeros);
  EXPECT_EQ((tessel::mvnormal_logp<arma::vec, arma::vec>(x, x, indefinite)), -kInf);
  EXPECT_EQ((tessel::mvnormal_logp<arma::vec, arma::vec>(x, x, singular)), -kInf);
  const arma::vec nan_x = {NAN, 0.0};
  EXPECT_TRUE(std::isnan(
      (tessel::mvnormal_logp<arma::vec, arma::vec>(nan_x, x, arma::eye(2, 2)))));
}

}  // namespace
