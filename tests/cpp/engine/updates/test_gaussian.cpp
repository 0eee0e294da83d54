// Tests of the canonical-form Gaussian draw and the normal prior builders:
// exact draws under scripted normals, moments, and refused systems.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/updates/gaussian.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A fixed, well-conditioned but far from diagonal 3 x 3 precision.
arma::mat precision3() {
  return {{4.0, 1.5, -0.8}, {1.5, 3.0, 0.4}, {-0.8, 0.4, 2.0}};
}

arma::mat one(double v) { return arma::mat(1, 1, arma::fill::value(v)); }

}  // namespace

TEST(GaussianSystem, DrawIsTheMeanPlusTheFactorsInverseTransposeOfZ) {
  const arma::mat Q = precision3();
  const arma::vec r = {1.0, -2.0, 0.5};
  const arma::vec z = {0.3, -1.2, 2.0};
  tessel::GaussianSystem sys(3);
  sys.Q = Q;
  sys.r = r;
  const arma::mat L = arma::chol(Q, "lower");
  const arma::vec expected = arma::solve(Q, r) + arma::solve(L.t(), z);

  ScriptedRng rng({z[0], z[1], z[2]}, {});
  arma::vec b(3);
  sys.draw(rng, b.memptr());
  EXPECT_EQ(rng.normal_draws, 3);
  EXPECT_EQ(rng.uniform_draws, 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(b[k], expected[k], 1e-13) << k;

  // A stride writes a row of a column-major matrix; nothing else changes.
  arma::mat B(4, 3, arma::fill::value(9.0));
  ScriptedRng again({z[0], z[1], z[2]}, {});
  sys.draw(again, B.memptr() + 2, 4);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(B(2, k), expected[k], 1e-13);
    EXPECT_EQ(B(0, k), 9.0);
    EXPECT_EQ(B(3, k), 9.0);
  }
  // The system is left as it was: a draw can be repeated.
  EXPECT_TRUE(arma::approx_equal(sys.Q, Q, "absdiff", 0.0));
}

TEST(GaussianSystem, OneCoefficientIsAScalarDraw) {
  tessel::GaussianSystem sys(1);
  sys.Q(0, 0) = 4.0;
  sys.r[0] = 2.0;
  ScriptedRng rng({1.0}, {});
  double b = 0.0;
  sys.draw(rng, &b);
  EXPECT_DOUBLE_EQ(b, 0.5 + 0.5);
}

TEST(GaussianSystem, DrawsHaveTheConditionalMeanAndCovariance) {
  tessel::GaussianSystem sys(3);
  sys.Q = precision3();
  sys.r = {1.0, -2.0, 0.5};
  const arma::vec mean = arma::solve(sys.Q, sys.r);
  const arma::mat cov = arma::inv_sympd(sys.Q);
  StdRng rng(11);
  const int n = 40000;
  std::vector<std::vector<double>> x(3, std::vector<double>(n));
  std::vector<double> cross(n);
  arma::vec b(3);
  for (int i = 0; i < n; ++i) {
    sys.draw(rng, b.memptr());
    for (int k = 0; k < 3; ++k) x[k][i] = b[k];
    cross[i] = (b[0] - mean[0]) * (b[2] - mean[2]);
  }
  for (int k = 0; k < 3; ++k) {
    const tessel_test::Moments m = tessel_test::moments(x[k]);
    EXPECT_NEAR(m.mean, mean[k], 4.0 * m.mean_se) << k;
    EXPECT_NEAR(m.variance, cov(k, k), 4.0 * m.variance_se) << k;
  }
  const tessel_test::Moments c = tessel_test::moments(cross);
  EXPECT_NEAR(c.mean, cov(0, 2), 4.0 * c.mean_se);
}

TEST(GaussianSystem, RefusesPrecisionsThatAreNotPositiveDefinite) {
  struct Case {
    const char* name;
    arma::mat Q;
    arma::vec r;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"indefinite", {{1.0, 2.0}, {2.0, 1.0}}, {0.0, 0.0}},
      {"singular (flat prior, no data)", {{0.0, 0.0}, {0.0, 0.0}}, {0.0, 0.0}},
      {"negative scalar", one(-1.0), one(0.0)},
      {"zero scalar", one(0.0), one(1.0)},
      {"NaN in the precision", {{1.0, kNaN}, {kNaN, 1.0}}, {0.0, 0.0}},
      {"NaN in the linear term", {{1.0, 0.0}, {0.0, 1.0}}, {kNaN, 0.0}},
      {"NaN scalar linear term", one(2.0), one(kNaN)},
  };
  // clang-format on
  for (const Case& k : cases) {
    tessel::GaussianSystem sys(k.r.n_elem);
    sys.Q = k.Q;
    sys.r = k.r;
    ScriptedRng rng;
    rng.repeat(0.0, 0.5);
    arma::vec b(k.r.n_elem, arma::fill::value(7.0));
    try {
      sys.draw(rng, b.memptr());
      ADD_FAILURE() << k.name << ": no error";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(),
                   "ERROR: normal conditional draw, the precision matrix is "
                   "not positive definite, or the conditional is not finite.")
          << k.name;
    }
    // The target keeps its value on failure, and nothing is drawn.
    EXPECT_TRUE(arma::all(b == 7.0)) << k.name;
    EXPECT_EQ(rng.normal_draws, 0) << k.name;
  }
}

TEST(GaussianSystem, PriorsAddTheirPrecisionAndWeightedMean) {
  tessel::GaussianSystem sys(3);
  tessel::add_independent_normal_prior(sys, 2.0, 0.5);
  EXPECT_TRUE(arma::approx_equal(sys.Q, 0.5 * arma::mat(3, 3, arma::fill::eye),
                                 "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(sys.r, arma::vec(3, arma::fill::value(1.0)),
                                 "absdiff", 0.0));

  sys.reset();
  const arma::vec mu = {1.0, -1.0, 3.0};
  const arma::vec tau = {2.0, 0.0, 4.0};
  tessel::add_independent_normal_prior(sys, mu, tau);
  EXPECT_TRUE(
      arma::approx_equal(sys.Q, arma::mat(arma::diagmat(tau)), "absdiff", 0.0));
  EXPECT_TRUE(arma::approx_equal(sys.r, arma::vec(tau % mu), "absdiff", 0.0));

  // A correlated prior adds on top: Q0 and Q0 mu0.
  const arma::mat Q0 = precision3();
  tessel::add_correlated_normal_prior(sys, mu, Q0);
  EXPECT_TRUE(arma::approx_equal(sys.Q, arma::mat(arma::diagmat(tau) + Q0),
                                 "absdiff", 1e-15));
  EXPECT_TRUE(arma::approx_equal(sys.r, arma::vec(tau % mu + Q0 * mu),
                                 "absdiff", 1e-14));
  sys.reset();
  tessel::add_correlated_normal_prior(sys, 2.0, Q0);
  EXPECT_TRUE(arma::approx_equal(sys.r, arma::vec(Q0 * arma::vec(3).fill(2.0)),
                                 "absdiff", 1e-14));

  const arma::vec two = {1.0, 2.0};
  EXPECT_THROW(tessel::add_independent_normal_prior(sys, two, 1.0),
               std::logic_error);
  EXPECT_THROW(tessel::add_independent_normal_prior(sys, 0.0, two),
               std::logic_error);
  EXPECT_THROW(tessel::add_correlated_normal_prior(sys, 0.0, arma::mat(2, 2)),
               std::logic_error);
}

TEST(GroupedGaussianSystems, EachRowIsDrawnFromItsOwnSystem) {
  // Group 0 a 2 x 2 system, group 1 a diagonal one; b is 2 x 2.
  tessel::GroupedGaussianSystems sys(2, 2);
  sys.Q.slice(0) = arma::mat{{2.0, 0.5}, {0.5, 1.0}};
  sys.r.col(0) = arma::vec{1.0, 1.0};
  sys.Q.slice(1) = arma::mat{{4.0, 0.0}, {0.0, 9.0}};
  sys.r.col(1) = arma::vec{4.0, -9.0};
  ScriptedRng rng({0.0, 0.0, 2.0, 3.0}, {});
  arma::mat b(2, 2, arma::fill::zeros);
  sys.draw(rng, b);
  const arma::vec m0 =
      arma::solve(arma::mat(sys.Q.slice(0)), arma::vec(sys.r.col(0)));
  EXPECT_NEAR(b(0, 0), m0[0], 1e-14);
  EXPECT_NEAR(b(0, 1), m0[1], 1e-14);
  EXPECT_NEAR(b(1, 0), 1.0 + 2.0 / 2.0, 1e-14);
  EXPECT_NEAR(b(1, 1), -1.0 + 3.0 / 3.0, 1e-14);

  // Prior per element of b, (g, j) at g + j G, as a G x p node holds it.
  sys.reset();
  const arma::mat mu = {{1.0, 2.0}, {3.0, 4.0}};
  const arma::mat tau = {{10.0, 20.0}, {30.0, 40.0}};
  tessel::add_independent_normal_prior(sys, mu, tau);
  EXPECT_DOUBLE_EQ(sys.Q(1, 1, 0), 20.0);
  EXPECT_DOUBLE_EQ(sys.Q(0, 0, 1), 30.0);
  EXPECT_DOUBLE_EQ(sys.Q(0, 1, 1), 0.0);
  EXPECT_DOUBLE_EQ(sys.r(1, 0), 40.0);
  EXPECT_DOUBLE_EQ(sys.r(0, 1), 90.0);

  arma::mat wrong(3, 2);
  EXPECT_THROW(sys.draw(rng, wrong), std::logic_error);

  // A group without information refuses the draw; no row is written.
  tessel::GroupedGaussianSystems flat_last(3, 1);
  flat_last.Q(0, 0, 0) = 1.0;
  flat_last.Q(0, 0, 1) = 1.0;
  arma::mat rows(3, 1, arma::fill::value(4.0));
  ScriptedRng zeros;
  zeros.repeat(0.0, 0.5);
  EXPECT_THROW(flat_last.draw(zeros, rows), std::logic_error);
  EXPECT_TRUE(arma::all(arma::vectorise(rows) == 4.0));
  EXPECT_THROW(tessel::add_independent_normal_prior(sys, arma::vec(3), 1.0),
               std::logic_error);
}

TEST(GaussianSystem, SmallFactorsAreTheLibraryFactorToTheBit) {
  // The systems of scalar blocks are factorised without the library call:
  // the same factor, bit for bit, so the draws do not change; refusals
  // alike for a matrix that is not positive definite or holds NaN.
  arma::arma_rng::set_seed(17);
  for (arma::uword p = 1; p <= tessel::detail::kSmallFactor; ++p) {
    for (int trial = 0; trial < 200; ++trial) {
      arma::mat M = arma::randn(p + 2, p);
      // columns of very different scales, some nearly collinear
      M.col(0) *= 1e3;
      if (p > 1) M.col(p - 1) = M.col(0) + 1e-4 * M.col(p - 1);
      arma::mat Q = M.t() * M + 1e-9 * arma::eye(p, p);
      arma::mat mine = Q, theirs = Q;
      char uplo = 'L';
      arma::blas_int n = static_cast<arma::blas_int>(p), info = 0;
      arma::lapack::potrf(&uplo, &n, theirs.memptr(), &n, &info);
      const bool ok = tessel::detail::factor_small(mine.memptr(), p, p);
      ASSERT_EQ(ok, info == 0) << "p " << p << " trial " << trial;
      for (arma::uword k = 0; k < p * p; ++k)
        ASSERT_EQ(mine[k], theirs[k]) << "p " << p << " trial " << trial;
    }
    arma::mat bad = -arma::eye(p, p);
    EXPECT_FALSE(tessel::detail::factor_small(bad.memptr(), p, p));
    arma::mat nan = arma::eye(p, p);
    nan(p - 1, p - 1) = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(tessel::detail::factor_small(nan.memptr(), p, p));
  }
}
