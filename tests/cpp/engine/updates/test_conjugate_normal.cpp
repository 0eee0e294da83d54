// Tests of the conjugate normal builders: element-wise and shared means,
// a linear predictor with cached cross-products, and grouped rows, each
// against the exact posterior, with large and badly scaled data.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/updates/conjugate_normal.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// Draws n times from sys and checks each coefficient's mean and variance
// against the exact Gaussian with precision sys.Q and mean Q^{-1} r.
void expect_draws_match(tessel::GaussianSystem& sys, StdRng& rng, int n,
                        const std::string& name) {
  const arma::uword p = sys.size();
  // Both references come straight from Q and r, by a general solve and an inverse, and are taken
  // before the loop so that nothing draw does to sys can affect them. Q must be positive definite
  // here.
  const arma::vec mean = arma::solve(sys.Q, sys.r);
  const arma::mat cov = arma::inv_sympd(sys.Q);
  std::vector<std::vector<double>> x(p, std::vector<double>(n));
  arma::vec b(p);
  for (int i = 0; i < n; ++i) {
    sys.draw(rng, b.memptr());
    for (arma::uword k = 0; k < p; ++k) x[k][i] = b[k];
  }
  for (arma::uword k = 0; k < p; ++k) {
    const tessel_test::Moments m = tessel_test::moments(x[k]);
    // The tolerance is four standard errors estimated from the same draws, so it narrows as n
    // grows. A correct sampler misses a given check about 6 times in 100000, and the fixed seeds
    // keep a passing run passing.
    EXPECT_NEAR(m.mean, mean[k], 4.0 * m.mean_se) << name << ", b" << k;
    EXPECT_NEAR(m.variance, cov(k, k), 4.0 * m.variance_se)
        << name << ", b" << k;
  }
}

// The draw under zero normals is the conditional mean.
arma::vec conditional_mean(tessel::GaussianSystem& sys) {
  ScriptedRng zeros;
  // The first value feeds the normals and the second the uniforms. A Gaussian draw is the mean
  // plus a linear map of the normals, so zeros leave the mean alone.
  zeros.repeat(0.0, 0.5);
  arma::vec b(sys.size());
  sys.draw(zeros, b.memptr());
  return b;
}

// Regression data: an intercept and p - 1 predictors.
struct Regression {
  arma::mat X;
  // The offset is a known part of each row's mean: the builders must subtract it from y before
  // forming X'y.
  arma::vec y, offset;
};

Regression regression(arma::uword n, arma::uword p, double x_mean, double x_sd,
                      unsigned seed) {
  // This reseeds Armadillo's global generator, so the data depend only on the arguments and not on
  // which tests ran earlier.
  arma::arma_rng::set_seed(seed);
  Regression d;
  d.X.ones(n, p);
  // Column 0 stays at one as the intercept. With p = 1 there is no column 1 to fill, and the range
  // 1 to 0 would be invalid.
  if (p > 1) d.X.cols(1, p - 1) = x_mean + x_sd * arma::randn(n, p - 1);
  arma::vec beta = arma::linspace(1.0, -1.0, p);
  d.offset = 0.1 * arma::randn(n);
  // Noise of sd 0.5 means a precision of 1 / 0.25 = 4, the tau that the regression draws below
  // condition on.
  d.y = d.X * beta + d.offset + 0.5 * arma::randn(n);
  return d;
}

}  // namespace

TEST(ElementwiseNormal, AddsThePriorAndEachChildElementByElement) {
  tessel::ElementwiseNormal cond(3);
  const arma::vec mu0 = {0.0, 1.0, -2.0};
  const arma::vec y1 = {1.0, 2.0, 3.0}, tau1 = {1.0, 2.0, 0.5};
  const arma::mat y2 = {{4.0, 5.0, 6.0}};  // any shape with n elements
  cond.add_prior(mu0, 0.5);
  cond.add_children(y1, tau1);
  cond.add_children(y2, 3.0);
  // Precisions add, and each source adds its precision times its value to the sum. Element 1 gets
  // 0.5 + 2 + 3 = 5.5 and 0.5 * 1 + 2 * 2 + 3 * 5 = 19.5, so its conditional mean is 19.5 / 5.5,
  // about 3.545.
  const arma::vec prec = 0.5 + tau1 + 3.0;
  const arma::vec sum = 0.5 * mu0 + tau1 % y1 + 3.0 * arma::vec{4.0, 5.0, 6.0};
  EXPECT_TRUE(arma::approx_equal(cond.precision, prec, "absdiff", 1e-15));
  EXPECT_TRUE(arma::approx_equal(cond.weighted_sum, sum, "absdiff", 1e-14));

  // A different normal for each element shows that they are used in element order. Element 1 takes
  // z = 1 and lands at 3.545 + 1 / sqrt(5.5), about 3.972.
  ScriptedRng rng({0.0, 1.0, -2.0}, {});
  arma::vec b(3);
  cond.draw(rng, b.memptr());
  for (int i = 0; i < 3; ++i) {
    const double z = i == 0 ? 0.0 : (i == 1 ? 1.0 : -2.0);
    EXPECT_NEAR(b[i], sum[i] / prec[i] + z / std::sqrt(prec[i]), 1e-14) << i;
  }
  EXPECT_EQ(rng.normal_draws, 3);

  EXPECT_THROW(cond.add_children(arma::vec(2), 1.0), std::logic_error);
  EXPECT_THROW(cond.add_children(y1, arma::vec(4)), std::logic_error);
  EXPECT_THROW(cond.add_prior(arma::vec(2), 1.0), std::logic_error);
  // Shared children all read one mean, so they are refused by a system of three elements. The next
  // test adds them to a system of size one.
  EXPECT_THROW(cond.add_shared_children(y1, 1.0), std::logic_error);
  // Nothing has been added, so the precision is still zero and there is no distribution to draw
  // from. The throw must come before the destination is written, hence the check that x keeps its
  // 5.
  tessel::ElementwiseNormal empty_prior(1);
  ScriptedRng any;
  any.repeat(0.0, 0.5);
  double x = 5.0;
  EXPECT_THROW(empty_prior.draw(any, &x), std::logic_error);
  EXPECT_EQ(x, 5.0);
}

TEST(ElementwiseNormal, SharedScalarMeanMatchesTheExactPosterior) {
  // b ~ N(m0, 1 / t0), y_i ~ N(b, 1 / tau_i), N = 10^5 children far from 0
  // with a tiny spread: the mean must keep its precision.
  const arma::uword n = 100000;
  arma::arma_rng::set_seed(3);
  const arma::vec y = 1e4 + 1e-2 * arma::randn(n);
  const arma::vec tau = 1e4 * (0.5 + arma::randu(n));
  // This prior is negligible beside a data precision near 1e9: it pulls the mean towards 0 by only
  // about 1e-11, so the test is about the sums over the children.
  const double m0 = 0.0, t0 = 1e-6;
  for (bool scalar_tau : {true, false}) {
    tessel::ElementwiseNormal cond(1);
    cond.add_prior(m0, t0);
    double prec, mean;
    if (scalar_tau) {
      cond.add_shared_children(y, 1e4);
      prec = t0 + 1e4 * n;
      mean = (t0 * m0 + 1e4 * arma::accu(y)) / prec;
    } else {
      cond.add_shared_children(y, tau);
      prec = t0 + arma::accu(tau);
      mean = (t0 * m0 + arma::accu(tau % y)) / prec;
    }
    StdRng rng(scalar_tau ? 1 : 2);
    std::vector<double> x(20000);
    for (double& v : x) cond.draw(rng, &v);
    const tessel_test::Moments m = tessel_test::moments(x);
    // The posterior sd is about 3.2e-5 around a mean near 1e4, and 20000 draws cut the tolerance
    // to about 9e-7. A relative error of 1e-10 in the accumulated mean would therefore fail.
    EXPECT_NEAR(m.mean, mean, 4.0 * m.mean_se) << scalar_tau;
    EXPECT_NEAR(m.variance, 1.0 / prec, 4.0 * m.variance_se) << scalar_tau;
  }
}

TEST(LinearCrossProducts, CachedProductsScaleByTheCurrentPrecision) {
  const Regression d = regression(500, 3, 0.0, 1.0, 1);
  tessel::LinearCrossProducts cache(3);
  // The cached products carry no tau; add_to multiplies them by the current one. That is what lets
  // one compute serve every sweep while X, y and the offset stay put.
  cache.compute(d.X, d.y, &d.offset);
  EXPECT_TRUE(arma::approx_equal(cache.xtx(), arma::mat(d.X.t() * d.X),
                                 "reldiff", 1e-12));
  EXPECT_TRUE(arma::approx_equal(
      cache.xty(), arma::vec(d.X.t() * (d.y - d.offset)), "reldiff", 1e-12));

  // The data stay fixed while tau moves between sweeps: each sweep's system
  // must be the one built from scratch with that tau.
  tessel::GaussianSystem cached(3), direct(3);
  for (double tau : {1.0, 0.01, 250.0}) {
    // The add functions accumulate into Q and r, so each sweep must start from a reset. Otherwise
    // the terms of tau = 1 would swamp those of tau = 0.01.
    cached.reset();
    direct.reset();
    tessel::add_independent_normal_prior(cached, 1.0, 0.1);
    tessel::add_independent_normal_prior(direct, 1.0, 0.1);
    cache.add_to(cached, tau);
    tessel::add_linear_normal_children(direct, d.X, d.y, &d.offset, tau);
    EXPECT_TRUE(arma::approx_equal(cached.Q, direct.Q, "reldiff", 1e-12))
        << tau;
    EXPECT_TRUE(arma::approx_equal(cached.r, direct.r, "reldiff", 1e-12))
        << tau;
    // A third route, independent of both builders, catches an error they might share. The prior
    // adds 0.1 to the diagonal and 0.1 * 1.0 to each entry of r.
    const arma::mat Q = tau * d.X.t() * d.X + 0.1 * arma::eye(3, 3);
    const arma::vec r = tau * d.X.t() * (d.y - d.offset) + 0.1;
    EXPECT_TRUE(arma::approx_equal(conditional_mean(cached), arma::solve(Q, r),
                                   "reldiff", 1e-10))
        << tau;
  }

  // A moved response (y a free node) needs only X'(y - offset) again.
  arma::vec y2 = d.y + 3.0;
  // The null offset replaces the one given to compute: the expected product is X'y2 with nothing
  // subtracted. X must be the matrix already cached, since X'X is not formed again.
  cache.refresh_response(d.X, y2, nullptr);
  EXPECT_TRUE(arma::approx_equal(cache.xty(), arma::vec(d.X.t() * y2),
                                 "reldiff", 1e-12));

  EXPECT_THROW(cache.compute(d.X.cols(0, 1), d.y, nullptr), std::logic_error);
  EXPECT_THROW(cache.compute(d.X, arma::vec(499), nullptr), std::logic_error);
  const arma::vec short_offset(10);
  EXPECT_THROW(cache.refresh_response(d.X, d.y, &short_offset),
               std::logic_error);
  tessel::GaussianSystem wrong(2);
  EXPECT_THROW(cache.add_to(wrong, 1.0), std::logic_error);
}

TEST(LinearCrossProducts, PerRowPrecisionWeighsEachRow) {
  const Regression d = regression(300, 4, 2.0, 3.0, 2);
  arma::arma_rng::set_seed(5);
  const arma::vec tau = 0.1 + arma::randu(300);
  tessel::GaussianSystem sys(4);
  tessel::add_linear_normal_children(sys, d.X, d.y, &d.offset, tau);
  const arma::mat Q = d.X.t() * arma::diagmat(tau) * d.X;
  const arma::vec r = d.X.t() * (tau % (d.y - d.offset));
  EXPECT_TRUE(arma::approx_equal(sys.Q, Q, "reldiff", 1e-12));
  EXPECT_TRUE(arma::approx_equal(sys.r, r, "reldiff", 1e-12));
  // Symmetry is required exactly, not to rounding, so code may read either triangle of Q and get
  // the same system.
  EXPECT_TRUE(arma::approx_equal(sys.Q, sys.Q.t(), "absdiff", 0.0));
  EXPECT_THROW(
      tessel::add_linear_normal_children(sys, d.X, d.y, nullptr, arma::vec(3)),
      std::logic_error);
}

TEST(LinearCrossProducts, RegressionDrawsMatchTheExactPosterior) {
  struct Case {
    const char* name;
    arma::uword n, p;
    double x_mean, x_sd, prior_precision;
  };
  // clang-format off
  const Case cases[] = {
      {"10^4 rows, proper prior", 10000, 3, 0.0, 1.0, 1.0},
      {"uncentred predictor (mean 66, sd 4), flat prior", 1200, 2, 66.0, 4.0, 0.0},
      {"two uncentred predictors, flat prior", 1200, 3, 66.0, 4.0, 0.0},
  };
  // clang-format on
  StdRng rng(99);
  // With mean 66 and sd 4 the predictor is almost parallel to the intercept: their coefficients
  // correlate at about -0.998 and X'X has a condition number near 1e6. These cases test the
  // accuracy of the factorisation as well as the sampling.
  for (const Case& k : cases) {
    const Regression d = regression(k.n, k.p, k.x_mean, k.x_sd, 7);
    const double tau = 4.0;
    tessel::LinearCrossProducts cache(k.p);
    cache.compute(d.X, d.y, &d.offset);
    tessel::GaussianSystem sys(k.p);
    // A flat prior adds nothing, so Q is tau X'X alone. It is still positive definite because X
    // has far more rows than columns and full column rank.
    if (k.prior_precision > 0.0)
      tessel::add_independent_normal_prior(sys, 0.0, k.prior_precision);
    cache.add_to(sys, tau);
    expect_draws_match(sys, rng, 20000, k.name);
    if (k.prior_precision == 0.0) {
      // Flat prior: the conditional mean is least squares, here computed
      // through the QR factor of X rather than the normal equations; it must
      // agree to a tiny fraction of each posterior sd.
      const arma::vec ols = arma::solve(d.X, d.y - d.offset);
      arma::mat Qx, R;
      arma::qr_econ(Qx, R, d.X);
      const arma::mat Rinv = arma::inv(arma::trimatu(R));
      // X'X = R'R, so its inverse is Rinv Rinv', whose diagonal holds the row sums of squares of
      // Rinv. Dividing by tau gives the posterior variances without forming X'X.
      const arma::vec sd = arma::sqrt(arma::sum(arma::square(Rinv), 1) / tau);
      const arma::vec mean = conditional_mean(sys);
      for (arma::uword j = 0; j < k.p; ++j)
        EXPECT_LT(std::fabs(mean[j] - ols[j]), 1e-6 * sd[j]) << k.name << j;
    }
  }
}

TEST(GroupedCrossProducts, EachGroupGetsTheProductsOfItsOwnRows) {
  const Regression d = regression(200, 2, 1.0, 2.0, 3);
  arma::uvec group(200);
  // Groups run 0, 2, 4, 1, 3 and repeat, giving 40 rows each. No group is contiguous, so code that
  // assumes sorted rows would fail.
  for (arma::uword i = 0; i < 200; ++i) group[i] = (i * 7) % 5;  // interleaved
  tessel::GroupedCrossProducts cache(6, 2);  // group 5 has no rows
  cache.compute(d.X, d.y, &d.offset, group);
  for (arma::uword g = 0; g < 5; ++g) {
    const arma::uvec rows = arma::find(group == g);
    const arma::mat Xg = d.X.rows(rows);
    const arma::vec eg = d.y(rows) - d.offset(rows);
    EXPECT_TRUE(arma::approx_equal(arma::mat(cache.xtx().slice(g)),
                                   arma::mat(Xg.t() * Xg), "reldiff", 1e-12))
        << g;
    EXPECT_TRUE(arma::approx_equal(arma::vec(cache.xty().col(g)),
                                   arma::vec(Xg.t() * eg), "reldiff", 1e-12))
        << g;
  }
  // A group without rows must hold exact zeros, not leftover memory, so that its system reduces to
  // whatever prior is added.
  EXPECT_TRUE(arma::all(arma::vectorise(cache.xtx().slice(5)) == 0.0));

  // Cached and direct systems agree for every tau; per-row tau weighs rows.
  tessel::GroupedGaussianSystems cached(6, 2), direct(6, 2);
  for (double tau : {0.5, 20.0}) {
    cached.reset();
    direct.reset();
    cache.add_to(cached, tau);
    tessel::add_grouped_normal_children(direct, d.X, d.y, &d.offset, group,
                                        tau);
    EXPECT_TRUE(arma::approx_equal(cached.Q, direct.Q, "reldiff", 1e-12));
    EXPECT_TRUE(arma::approx_equal(cached.r, direct.r, "reldiff", 1e-12));
  }
  arma::arma_rng::set_seed(8);
  const arma::vec tau = 0.5 + arma::randu(200);
  // Only the direct builder can take a tau per row: the cached products have already summed over
  // the rows and cannot be reweighted.
  direct.reset();
  tessel::add_grouped_normal_children(direct, d.X, d.y, nullptr, group, tau);
  const arma::uvec rows = arma::find(group == 3);
  const arma::mat X3 = d.X.rows(rows);
  const arma::vec t3 = tau(rows);
  EXPECT_TRUE(arma::approx_equal(arma::mat(direct.Q.slice(3)),
                                 arma::mat(X3.t() * arma::diagmat(t3) * X3),
                                 "reldiff", 1e-12));
  EXPECT_TRUE(arma::approx_equal(arma::vec(direct.r.col(3)),
                                 arma::vec(X3.t() * (t3 % d.y(rows))),
                                 "reldiff", 1e-12));

  // Moved response, then the refusals: group numbers outside b, lengths.
  const arma::vec y2 = d.y * 2.0;
  cache.refresh_response(d.X, y2, nullptr, group);
  const arma::uvec r0 = arma::find(group == 0);
  EXPECT_TRUE(arma::approx_equal(arma::vec(cache.xty().col(0)),
                                 arma::vec(d.X.rows(r0).t() * y2(r0)),
                                 "reldiff", 1e-12));
  arma::uvec bad = group;
  // Valid groups are 0 to 5, so 6 is the first one out of range. A single bad row among 200 must
  // be enough for a refusal.
  bad[17] = 6;
  EXPECT_THROW(cache.compute(d.X, d.y, nullptr, bad), std::logic_error);
  EXPECT_THROW(
      tessel::add_grouped_normal_children(direct, d.X, d.y, nullptr, bad, 1.0),
      std::logic_error);
  EXPECT_THROW(cache.compute(d.X, d.y, nullptr, arma::uvec(199)),
               std::logic_error);
}

TEST(GroupedCrossProducts, GroupedDrawsMatchEachGroupsExactPosterior) {
  // Growth-curve shape: 30 subjects x 5 ages, intercept and slope per
  // subject, a prior per element of b; ages uncentred (mean 66).
  const arma::uword G = 30, per = 5, n = G * per;
  arma::arma_rng::set_seed(12);
  arma::mat X(n, 2, arma::fill::ones);
  arma::uvec group(n);
  for (arma::uword i = 0; i < n; ++i) {
    // Integer division makes the rows contiguous by subject. Row 7 is subject 1 at its third age,
    // 58 + 4 * 2 = 66.
    group[i] = i / per;
    X(i, 1) = 58.0 + 4.0 * static_cast<double>(i % per);
  }
  const arma::vec y = 10.0 + 0.5 * X.col(1) + arma::randn(n);
  arma::mat mu0(G, 2), tau0(G, 2);
  mu0.col(0).fill(10.0);
  mu0.col(1).fill(0.5);
  tau0.col(0).fill(0.01);
  tau0.col(1).fill(4.0);
  const double tau = 1.5;
  tessel::GroupedCrossProducts cache(G, 2);
  cache.compute(X, y, nullptr, group);
  tessel::GroupedGaussianSystems sys(G, 2);
  // Each element of b has its own prior mean and precision: entry (g, k) goes to the diagonal k of
  // system g and, times its mean, to r.
  tessel::add_independent_normal_prior(sys, mu0, tau0);
  cache.add_to(sys, tau);

  StdRng rng(4);
  const int draws = 20000;
  // The first, a middle and the last group are checked, which would expose an indexing slip at
  // either end.
  const arma::uword checked[] = {0, 17, 29};
  std::vector<std::vector<double>> x(6, std::vector<double>(draws));
  arma::mat b(G, 2);
  for (int s = 0; s < draws; ++s) {
    sys.draw(rng, b);
    // Series 2c + j holds coefficient j of the c-th checked group, so x[3] is the slope of group
    // 17.
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 2; ++j) x[2 * c + j][s] = b(checked[c], j);
  }
  for (int c = 0; c < 3; ++c) {
    const arma::uword g = checked[c];
    const arma::uvec rows = arma::find(group == g);
    const arma::mat Xg = X.rows(rows);
    const arma::mat Q = tau * Xg.t() * Xg + arma::diagmat(arma::vec{0.01, 4.0});
    // The prior's linear term is precision times mean: 0.01 * 10 = 0.1 for the intercept and 4 *
    // 0.5 = 2 for the slope.
    const arma::vec r = tau * Xg.t() * y(rows) + arma::vec{0.1, 2.0};
    const arma::vec mean = arma::solve(Q, r);
    const arma::mat cov = arma::inv_sympd(Q);
    for (int j = 0; j < 2; ++j) {
      const tessel_test::Moments m = tessel_test::moments(x[2 * c + j]);
      EXPECT_NEAR(m.mean, mean[j], 4.0 * m.mean_se) << "group " << g << j;
      EXPECT_NEAR(m.variance, cov(j, j), 4.0 * m.variance_se)
          << "group " << g << j;
    }
  }
}
