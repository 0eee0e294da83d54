// Tests of the probit step: the truncated-normal latent draw against its
// distribution function in both tails, Gibbs chains against posterior
// means by quadrature in one and two dimensions (Bernoulli and binomial
// data, a constant and a node read but not drawn, a block with and
// without its pass over the latents, kept or redrawn, elements drawn one
// by one), the cached factor following the prior, and refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/updates/probit.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// Upper tail of the standard normal.
double upper(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

double log_phi_cdf(double x) {
  return std::log(0.5 * std::erfc(-x / std::sqrt(2.0)));
}

// A map over `rows` rows from a dense rows x cols matrix of coefficients
// (zeros left out), elements numbered by column.
tessel::AffineMap dense_map(const arma::mat& A) {
  tessel::AffineMap map;
  map.rows = A.n_rows;
  map.elements = A.n_cols;
  for (arma::uword i = 0; i < A.n_rows; ++i)
    for (arma::uword j = 0; j < A.n_cols; ++j)
      if (A(i, j) != 0.0) {
        map.output.push_back(i);
        map.element.push_back(j);
        map.coef.push_back(A(i, j));
      }
  return map;
}

double log_likelihood(const arma::mat& A, const arma::vec& c,
                      const arma::vec& y, const arma::vec& n,
                      const arma::vec& theta) {
  const arma::vec eta = c + A * theta;
  double s = 0.0;
  for (arma::uword i = 0; i < eta.n_elem; ++i)
    s += y[i] * log_phi_cdf(eta[i]) + (n[i] - y[i]) * log_phi_cdf(-eta[i]);
  return s;
}

// Runs `steps` Gibbs steps from zero, the last m entries of `all` holding
// the elements read but not drawn; returns each drawn element's chain.
std::vector<std::vector<double>> chains(tessel::ProbitGibbs& gibbs,
                                        arma::vec all, const arma::vec& mu0,
                                        const arma::vec& tau0, int steps,
                                        unsigned seed) {
  StdRng rng(seed);
  const arma::uword m = gibbs.size();
  std::vector<std::vector<double>> out(m);
  arma::vec draw(m);
  for (int s = 0; s < steps; ++s) {
    gibbs.update(rng, all.memptr(), mu0.memptr(), tau0.memptr(), draw.memptr());
    for (arma::uword e = 0; e < m; ++e) {
      all[e] = draw[e];
      out[e].push_back(draw[e]);
    }
  }
  return out;
}

}  // namespace

TEST(ProbitLatent, MatchesTheTruncatedNormalDistributionInBothTails) {
  // Each branch, its switch at 0 and the far tail, where plain draws
  // would never land: the Kolmogorov-Smirnov distance stays within its
  // 0.1% critical value, and no draw falls below the bound.
  StdRng rng(7);
  const int n = 20000;
  for (double a : {-4.0, -0.6, -1e-4, 0.0, 0.2, 0.9, 3.0, 9.0, 35.0}) {
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i) x[i] = tessel::lower_truncated_normal(rng, a);
    EXPECT_GE(*std::min_element(x.begin(), x.end()), a) << a;
    std::sort(x.begin(), x.end());
    const double tail = upper(a);
    double d = 0.0;
    for (int i = 0; i < n; ++i) {
      const double F = 1.0 - upper(x[i]) / tail;
      d = std::max({d, std::fabs(F - i / double(n)),
                    std::fabs(F - (i + 1) / double(n))});
    }
    EXPECT_LT(d, 1.95 / std::sqrt(double(n))) << "a = " << a;
  }
  // where a * a overflows: above a, within 1 / a of it
  for (double a : {1e120, 1e300}) {
    const double x = tessel::lower_truncated_normal(rng, a);
    EXPECT_GE(x, a);
    EXPECT_LE(x - a, 100.0 / a);
  }
}

TEST(ProbitLatent, DrawsFollowTheirScript) {
  // below 0: normals until one reaches a
  ScriptedRng plain({-2.0, -1.5, 0.3}, {});
  EXPECT_DOUBLE_EQ(tessel::lower_truncated_normal(plain, -1.0), 0.3);
  EXPECT_EQ(plain.normal_draws, 3);
  // above: a + E / rate, kept with probability exp(-(x - rate)^2 / 2)
  const double a = 2.0, rate = 0.5 * a + 0.5 * std::sqrt(a * a + 4.0);
  const double u1 = 0.5, x = a - std::log(u1) / rate;
  const double keep = std::exp(-0.5 * (x - rate) * (x - rate));
  ScriptedRng tail({}, {0.01, keep + 1e-9, u1, keep - 1e-9});
  EXPECT_DOUBLE_EQ(tessel::lower_truncated_normal(tail, a), x);
  EXPECT_EQ(tail.uniform_draws, 4);
  EXPECT_THROW(tessel::lower_truncated_normal(plain, INFINITY),
               std::logic_error);
  EXPECT_THROW(tessel::lower_truncated_normal(plain, NAN), std::logic_error);
}

TEST(ProbitGibbs, OneCoefficientMatchesQuadrature) {
  // intercept only, four of seven successes, N(0.3, 1 / 0.5) prior
  const arma::mat A(7, 1, arma::fill::ones);
  const arma::vec y = {1, 0, 1, 1, 0, 0, 1}, n(7, arma::fill::ones);
  const arma::vec c(7, arma::fill::zeros);
  const arma::vec mu0 = {0.3}, tau0 = {0.5};
  double z = 0.0, s1 = 0.0;
  for (double b = -8.0; b <= 8.0; b += 1e-3) {
    const double w = std::exp(log_likelihood(A, c, y, n, arma::vec{b}) -
                              0.5 * tau0[0] * (b - mu0[0]) * (b - mu0[0]));
    z += w;
    s1 += w * b;
  }
  tessel::ProbitGibbs gibbs(dense_map(A), 1, c, y, n);
  EXPECT_TRUE(gibbs.separable());
  const auto draws = chains(gibbs, arma::vec{0.0}, mu0, tau0, 100000, 3);
  const tessel_test::ChainMean got = tessel_test::batch_mean(draws[0]);
  EXPECT_NEAR(got.mean, s1 / z, 4.0 * got.se);
}

TEST(ProbitGibbs, TwoCoefficientsMatchQuadrature) {
  // Binomial counts over an uncentred predictor (the two draws correlated),
  // a constant per row and a third element read but not drawn.
  const arma::vec x = {1.0, 2.5, 3.0, 4.2, 5.0, 6.1};
  arma::mat A(6, 3);
  A.col(0).ones();
  A.col(1) = x;
  A.col(2) = {1, 0, 1, 0, 1, 0};
  const arma::vec c = {0.2, -0.1, 0.0, 0.3, -0.2, 0.1};
  const arma::vec n = {2, 3, 1, 0, 2, 3}, y = {0, 1, 1, 0, 2, 3};
  const arma::vec mu0 = {0.0, 0.1}, tau0 = {0.25, 1.0};
  const double fixed = -0.4;
  double z = 0.0, m0 = 0.0, m1 = 0.0;
  const double h = 0.01;
  for (double b0 = -7.0; b0 <= 7.0; b0 += h)
    for (double b1 = -4.0; b1 <= 4.0; b1 += h) {
      const arma::vec theta = {b0, b1, fixed};
      const double w = std::exp(
          log_likelihood(A, c, y, n, theta) -
          0.5 * (tau0[0] * b0 * b0 + tau0[1] * (b1 - 0.1) * (b1 - 0.1)));
      z += w;
      m0 += w * b0;
      m1 += w * b1;
    }
  // without the pass that integrates the coefficients out, with it, and
  // with it and its latents kept from step to step
  struct Way {
    bool collapse, carry;
  };
  for (Way way : {Way{false, false}, Way{true, false}, Way{true, true}}) {
    tessel::ProbitGibbs gibbs(dense_map(A), 2, c, y, n, way.collapse,
                              way.carry);
    EXPECT_FALSE(gibbs.separable());
    EXPECT_EQ(gibbs.collapsed(), way.collapse);
    const auto draws =
        chains(gibbs, arma::vec{0.0, 0.0, fixed}, mu0, tau0, 200000, 4);
    EXPECT_EQ(gibbs.carried(), way.carry);
    const tessel_test::ChainMean g0 = tessel_test::batch_mean(draws[0]);
    const tessel_test::ChainMean g1 = tessel_test::batch_mean(draws[1]);
    const std::string label =
        std::to_string(way.collapse) + std::to_string(way.carry);
    EXPECT_NEAR(g0.mean, m0 / z, 4.0 * g0.se) << label;
    EXPECT_NEAR(g1.mean, m1 / z, 4.0 * g1.se) << label;
  }
}

TEST(ProbitGibbs, KeptLatentsAreRedrawnOnceTheRestMoves) {
  // b = (b0, b1) and an effect u shared by all rows, each drawn by a step
  // of its own that reads the other: u moves between b's steps, so b's
  // latents are drawn afresh each time, and the Gibbs chain over all three
  // matches quadrature in three dimensions.
  const arma::vec x = {-1.0, -0.3, 0.4, 1.1, 1.8, 0.9};
  arma::mat A(6, 3);
  A.col(0).ones();
  A.col(1) = x;
  A.col(2) = {1, 1, 1, 0, 0, 0};
  const arma::vec c(6, arma::fill::zeros), y = {0, 0, 1, 0, 1, 1};
  const arma::vec n(6, arma::fill::ones);
  double z = 0.0, m0 = 0.0, mu = 0.0;
  const double h = 0.08;
  for (double b0 = -6.0; b0 <= 6.0; b0 += h)
    for (double b1 = -6.0; b1 <= 6.0; b1 += h)
      for (double u = -6.0; u <= 6.0; u += h) {
        const double w =
            std::exp(log_likelihood(A, c, y, n, arma::vec{b0, b1, u}) -
                     0.5 * (b0 * b0 + b1 * b1 + u * u));
        z += w;
        m0 += w * b0;
        mu += w * u;
      }
  // u's step numbers u first, then b
  const arma::mat Au = arma::join_rows(A.col(2), A.cols(0, 1));
  tessel::ProbitGibbs for_b(dense_map(A), 2, c, y, n);
  tessel::ProbitGibbs for_u(dense_map(Au), 1, c, y, n);
  ASSERT_TRUE(for_b.collapsed());
  StdRng rng(12);
  arma::vec all = {0.0, 0.0, 0.0}, all_u(3), draw(2), prior0(2), prior1(2);
  prior1.ones();
  std::vector<double> b0, us;
  int kept = 0;
  for (int s = 0; s < 200000; ++s) {
    for_b.update(rng, all.memptr(), prior0.memptr(), prior1.memptr(),
                 draw.memptr());
    kept += for_b.carried() ? 1 : 0;
    all[0] = draw[0];
    all[1] = draw[1];
    all_u = {all[2], all[0], all[1]};
    for_u.update(rng, all_u.memptr(), prior0.memptr(), prior1.memptr(),
                 &all[2]);
    b0.push_back(all[0]);
    us.push_back(all[2]);
  }
  EXPECT_EQ(kept, 0);
  const tessel_test::ChainMean got_b0 = tessel_test::batch_mean(b0);
  const tessel_test::ChainMean got_u = tessel_test::batch_mean(us);
  EXPECT_NEAR(got_b0.mean, m0 / z, 4.0 * got_b0.se);
  EXPECT_NEAR(got_u.mean, mu / z, 4.0 * got_u.se);
}

TEST(ProbitGibbs, GroupEffectsAreDrawnOneByOne) {
  // u[g] over two groups: each element's posterior is its own, in 1-D.
  arma::mat A(6, 2, arma::fill::zeros);
  for (arma::uword i = 0; i < 6; ++i) A(i, i % 2) = 1.0;
  const arma::vec c = {0.5, -0.5, 0.5, -0.5, 0.5, -0.5};
  const arma::vec y = {1, 1, 0, 1, 1, 1}, n(6, arma::fill::ones);
  const arma::vec mu0 = {0.0, 0.0}, tau0 = {2.0, 2.0};
  tessel::ProbitGibbs gibbs(dense_map(A), 2, c, y, n);
  EXPECT_TRUE(gibbs.separable());
  const auto draws = chains(gibbs, arma::vec{0.0, 0.0}, mu0, tau0, 100000, 5);
  for (arma::uword g = 0; g < 2; ++g) {
    double z = 0.0, s1 = 0.0;
    for (double u = -8.0; u <= 8.0; u += 1e-3) {
      arma::vec theta(2, arma::fill::zeros);
      theta[g] = u;
      double ll = 0.0;
      for (arma::uword i = g; i < 6; i += 2) {
        const double eta = c[i] + u;
        ll += y[i] * log_phi_cdf(eta) + (1 - y[i]) * log_phi_cdf(-eta);
      }
      const double w = std::exp(ll - 0.5 * tau0[g] * u * u);
      z += w;
      s1 += w * u;
    }
    const tessel_test::ChainMean got = tessel_test::batch_mean(draws[g]);
    EXPECT_NEAR(got.mean, s1 / z, 4.0 * got.se) << "group " << g;
  }
}

TEST(ProbitGibbs, TheCachedFactorFollowsThePriorPrecision) {
  // A second step under another precision draws as a fresh step would.
  arma::mat A(4, 2);
  A.col(0).ones();
  A.col(1) = arma::vec{1, 2, 3, 4};
  const arma::vec c(4, arma::fill::zeros), y = {0, 1, 0, 1};
  const arma::vec n(4, arma::fill::ones), mu0 = {0.0, 0.0};
  const arma::vec one = {1.0, 1.0}, four = {4.0, 4.0}, theta = {0.1, 0.2};
  tessel::ProbitGibbs reused(dense_map(A), 2, c, y, n);
  tessel::ProbitGibbs fresh(dense_map(A), 2, c, y, n);
  StdRng a(9), b(9);
  arma::vec da(2), db(2), skip(2);
  reused.update(a, theta.memptr(), mu0.memptr(), one.memptr(), skip.memptr());
  reused.update(a, theta.memptr(), mu0.memptr(), four.memptr(), da.memptr());
  fresh.update(b, theta.memptr(), mu0.memptr(), one.memptr(), skip.memptr());
  tessel::ProbitGibbs other(dense_map(A), 2, c, y, n);
  other.update(b, theta.memptr(), mu0.memptr(), four.memptr(), db.memptr());
  EXPECT_DOUBLE_EQ(da[0], db[0]);
  EXPECT_DOUBLE_EQ(da[1], db[1]);
  // the cross-products weigh each row by its trials
  const arma::mat expected = A.t() * A;
  EXPECT_TRUE(arma::approx_equal(reused.cross(), expected, "absdiff", 1e-12));
}

TEST(ProbitGibbs, RefusesDataOutsideTheirTrialsAndFlatSingularPriors) {
  const arma::mat A(2, 1, arma::fill::ones);
  const arma::vec c(2, arma::fill::zeros);
  const auto build = [&](arma::vec y, arma::vec n) {
    tessel::ProbitGibbs g(dense_map(A), 1, c, y, n);
  };
  EXPECT_THROW(build({2, 0}, {1, 1}), std::logic_error);
  EXPECT_THROW(build({0.5, 0}, {1, 1}), std::logic_error);
  EXPECT_THROW(build({1, 0}, {1.5, 1}), std::logic_error);
  EXPECT_THROW(build({-1, 0}, {1, 1}), std::logic_error);
  EXPECT_THROW(tessel::ProbitGibbs(dense_map(A), 1, arma::vec{0.0},
                                   arma::vec{1, 0}, arma::vec{1, 1}),
               std::logic_error);
  // no trials and a flat prior: no precision; out keeps its value
  tessel::ProbitGibbs none(dense_map(A), 1, c, arma::vec{0, 0},
                           arma::vec{0, 0});
  StdRng rng(1);
  double b = 0.0, mu = 0.0, tau = 0.0, out = 7.0;
  EXPECT_THROW(none.update(rng, &b, &mu, &tau, &out), std::logic_error);
  EXPECT_EQ(out, 7.0);
}
