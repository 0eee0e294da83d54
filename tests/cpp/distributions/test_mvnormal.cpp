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

// Covers the chain from a Cholesky factor to a precision-based log-density, its row-by-row form
// and a random walk shaped by the same precision. The kernels are compared with determinant
// formulas and with the covariance kernel, and the walk is replayed with scripted draws. An
// unusable precision shows up in three ways: lower_cholesky() returns false, the kernels score
// -Inf, and the walk falls back to unshaped steps.
const double kInf = std::numeric_limits<double>::infinity();

// The factor goes into a workspace supplied by the caller, which must already have the size of the
// input; the return value says whether factoring succeeded.
TEST(LowerCholesky, AgreesWithTheLibraryAndRefusesWhatItMust) {
  const arma::mat a = {{4.0, 1.0, 0.5}, {1.0, 3.0, 0.2}, {0.5, 0.2, 2.0}};
  arma::mat work(3, 3);
  ASSERT_TRUE(tessel::lower_cholesky(a, work));
  // The largest difference is taken over all entries, so the part above the diagonal must be zero
  // as well.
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
  // The off-diagonal entries differ by about 1e-15, against 0.5 in the asymmetric matrix refused
  // above.
  nearly = {{2.0, 1.0}, {1.0 + 1e-15, 2.0}};
  EXPECT_TRUE(tessel::lower_cholesky(nearly, w2));
}

TEST(MvnormalKernel, AgainstTheCovarianceKernelAndRows) {
  const arma::mat tau = {{2.0, 0.5, 0.1}, {0.5, 1.0, 0.3}, {0.1, 0.3, 3.0}};
  const arma::vec x = {1.0, -1.0, 0.5};
  const arma::vec mu = {0.5, 0.0, 1.0};
  const arma::vec d = x - mu;
  // tau is a precision, so its log-determinant enters with a plus sign; 1.5 is half of the three
  // dimensions.
  const double exact = 0.5 * std::log(arma::det(tau)) -
                       1.5 * std::log(2 * M_PI) -
                       0.5 * arma::as_scalar(d.t() * tau * d);
  EXPECT_NEAR(
      (tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(x, mu, tau)),
      exact, 1e-12);
  // Inverting tau gives the covariance the other kernel expects. The tolerance is wider because
  // approximate logarithms are involved.
  EXPECT_NEAR((tessel::mvnormal_logp<arma::vec, arma::vec>(x, mu, tau)),
              tessel::multivariate_normal_sigma_logp(x, mu, arma::inv(tau)),
              2e-3);
  // rows of a matrix, the vector mean shared by every row
  arma::mat rows(2, 3);
  rows.row(0) = x.t();
  // The second row equals the mean, so its quadratic term vanishes and it adds only 0.5 log
  // det(tau) - 1.5 log(2 pi).
  rows.row(1) = mu.t();
  EXPECT_NEAR(
      (tessel::mvnormal_logp<arma::mat, arma::vec, ExactLog>(rows, mu, tau)),
      exact + 0.5 * std::log(arma::det(tau)) - 1.5 * std::log(2 * M_PI), 1e-12);
  const double zero = 0.0;
  // A scalar mean must act like a vector filled with that value.
  EXPECT_NEAR(
      (tessel::mvnormal_logp<arma::vec, double, ExactLog>(mu, zero, tau)),
      (tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(
          mu, arma::vec(3, arma::fill::zeros), tau)),
      1e-12);
}

TEST(MvnormalKernel, ImpossiblePrecisionsScoreMinusInfinity) {
  const arma::vec x = {0.0, 0.0};
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  const arma::mat singular(2, 2, arma::fill::zeros);
  EXPECT_EQ((tessel::mvnormal_logp<arma::vec, arma::vec>(x, x, indefinite)),
            -kInf);
  EXPECT_EQ((tessel::mvnormal_logp<arma::vec, arma::vec>(x, x, singular)),
            -kInf);
  // The precision is valid here, so the NaN in the data must come through and not be reported as
  // -Inf.
  const arma::vec nan_x = {NAN, 0.0};
  EXPECT_TRUE(std::isnan((
      tessel::mvnormal_logp<arma::vec, arma::vec>(nan_x, x, arma::eye(2, 2)))));
}

// One term per row, each the density of that row alone; -Inf for every row
// when the precision is impossible, NaN only for the row holding NaN.
TEST(MvnormalKernel, RowsScoredOneByOne) {
  const arma::mat tau = {{2.0, 0.5}, {0.5, 1.0}};
  const arma::mat x = {{1.0, -1.0}, {0.5, 2.0}, {NAN, 0.0}};
  const arma::vec mu = {0.5, 0.0};
  // One mean per row, unlike mu, which is shared by the rows.
  const arma::mat mus = {{0.0, 0.0}, {1.0, 1.0}, {0.0, 0.0}};
  // Workspace for the Cholesky factor, sized like tau and reused by the calls below.
  arma::mat factor(2, 2);
  double shared[3] = {1.0, 1.0, 1.0};  // added to, not overwritten
  tessel::mvnormal_rows<arma::mat, arma::vec, ExactLog>(x, mu, tau, factor,
                                                        shared);
  double own[3] = {0.0, 0.0, 0.0};
  tessel::mvnormal_rows<arma::mat, arma::mat, ExactLog>(x, mus, tau, factor,
                                                        own);
  // Stops at two rows because row 2 holds a NaN and is checked separately.
  for (arma::uword r = 0; r < 2; ++r) {
    const arma::vec row = x.row(r).t();
    EXPECT_NEAR(
        shared[r] - 1.0,
        (tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(row, mu, tau)),
        1e-12);
    const arma::vec own_mu = mus.row(r).t();
    EXPECT_NEAR(own[r],
                (tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(
                    row, own_mu, tau)),
                1e-12);
  }
  EXPECT_TRUE(std::isnan(shared[2]));
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  double bad[3] = {0.0, 0.0, 0.0};
  tessel::mvnormal_rows<arma::mat, arma::vec, ExactLog>(x, mu, indefinite,
                                                        factor, bad);
  // Includes the row with the NaN: an impossible precision takes priority over a NaN in the data.
  for (double b : bad) EXPECT_EQ(b, -kInf);
  // a vector is one row
  const arma::vec v = {1.0, -1.0};
  double one = 0.0;
  tessel::mvnormal_rows<arma::vec, arma::vec, ExactLog>(v, mu, tau, factor,
                                                        &one);
  EXPECT_NEAR(
      one, (tessel::mvnormal_logp<arma::vec, arma::vec, ExactLog>(v, mu, tau)),
      1e-12);
}

// With tau = L L', solving L' s = z turns independent normals z into a step s of covariance
// inverse(tau). The scale of 0.5 multiplies that step.
TEST(MvnormalWalk, StepsAreShapedByThePrecision) {
  const arma::mat tau = {{4.0, 1.0}, {1.0, 2.0}};
  arma::mat x = {{0.0, 0.0}, {1.0, 1.0}};  // two draws, one per row
  tessel::MvnormalStochastic<arma::mat> node(x, tau);
  node.setScale(0.5);
  // The draws are used row by row: the first two move row 0 and the last two move row 1.
  tessel_test::ScriptedRng rng({1.0, -2.0, 0.5, 0.25}, {});
  // Must come before jump(), so that revert() has the old values to restore.
  node.preserve();
  node.jump(rng);
  const arma::mat lt = arma::chol(tau, "lower").t();
  const arma::vec first =
      0.5 * arma::solve(arma::trimatu(lt), arma::vec{1.0, -2.0});
  const arma::vec second =
      0.5 * arma::solve(arma::trimatu(lt), arma::vec{0.5, 0.25});
  EXPECT_NEAR(x(0, 0), first(0), 1e-14);
  EXPECT_NEAR(x(0, 1), first(1), 1e-14);
  EXPECT_NEAR(x(1, 0), 1.0 + second(0), 1e-14);
  EXPECT_NEAR(x(1, 1), 1.0 + second(1), 1e-14);
  EXPECT_EQ(rng.normal_draws, 4);
  // The walk is symmetric, so the proposal needs no correction.
  EXPECT_EQ(node.hastings(), 0.0);
  node.revert();
  EXPECT_EQ(x(1, 1), 1.0);
  // a precision that does not factor leaves the plain walk
  arma::vec v = {0.0, 0.0};
  const arma::mat indefinite = {{1.0, 2.0}, {2.0, 1.0}};
  tessel::MvnormalStochastic<arma::vec> plain(v, indefinite);
  plain.setScale(1.0);
  tessel_test::ScriptedRng unit({0.3, -0.7}, {});
  plain.jump(unit);
  // With scale 1 and no shaping, the scripted draws are the new values themselves.
  EXPECT_DOUBLE_EQ(v(0), 0.3);
  EXPECT_DOUBLE_EQ(v(1), -0.7);
}

}  // namespace
