// Tests of the conjugate gamma builder for normal precisions: the sums it
// forms, its draws against the exact gamma posterior, and a Gibbs chain with
// a conjugate normal mean against numerical integration.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/conjugate_normal.h"
#include "reference_data.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

TEST(ElementwiseGamma, AddsHalfACountAndHalfTheSquaredResiduals) {
  // Shared scalar precision over two children: one with a scalar mean, one
  // with a mean per element.
  tessel::ElementwiseGamma shared(1);
  const arma::vec y1 = {1.0, 2.0, 4.0};
  const arma::vec y2 = {0.5, -0.5};
  const arma::vec mu2 = {1.0, 1.0};
  shared.add_prior(2.0, 3.0);
  shared.add_shared_normal_children(y1, 2.0);
  shared.add_shared_normal_children(y2, mu2);
  EXPECT_DOUBLE_EQ(shared.shape[0], 2.0 + 5.0 / 2.0);
  EXPECT_DOUBLE_EQ(shared.rate[0], 3.0 + (1.0 + 0.0 + 4.0 + 0.25 + 2.25) / 2.0);

  // Element by element: prior shape per element, scalar rate.
  tessel::ElementwiseGamma each(3);
  each.add_prior(arma::vec{1.0, 2.0, 3.0}, 0.5);
  each.add_normal_children(y1, arma::vec{0.0, 2.0, 1.0});
  EXPECT_TRUE(
      arma::approx_equal(each.shape, arma::vec{1.5, 2.5, 3.5}, "absdiff", 0.0));
  EXPECT_TRUE(
      arma::approx_equal(each.rate, arma::vec{1.0, 0.5, 5.0}, "absdiff", 0.0));

  EXPECT_THROW(each.add_normal_children(y2, 0.0), std::logic_error);
  EXPECT_THROW(each.add_shared_normal_children(y1, 0.0), std::logic_error);
  EXPECT_THROW(shared.add_shared_normal_children(y1, mu2), std::logic_error);
  EXPECT_THROW(each.add_prior(arma::vec(2), 1.0), std::logic_error);

  // No prior and no children: an improper conditional is an error, never
  // a silent NaN or 0.
  tessel::ElementwiseGamma improper(1);
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  double tau = 1.0;
  EXPECT_THROW(improper.draw(rng, &tau), std::logic_error);
  EXPECT_EQ(tau, 1.0);
  // One improper element refuses the whole draw: nothing written or drawn.
  tessel::ElementwiseGamma last_improper(3);
  last_improper.add_prior(arma::vec{1.0, 1.0, 0.0}, 1.0);
  arma::vec taus(3, arma::fill::value(2.0));
  EXPECT_THROW(last_improper.draw(rng, taus.memptr()), std::logic_error);
  EXPECT_TRUE(arma::all(taus == 2.0));
  EXPECT_EQ(rng.normal_draws + rng.uniform_draws, 0);
}

TEST(ElementwiseGamma, DrawsMatchTheExactGammaPosterior) {
  // 10^4 children around 1000 with sd 10^-3 (precision 10^6): the
  // residuals, not the raw values, must carry the precision.
  const arma::uword n = 10000;
  arma::arma_rng::set_seed(21);
  const arma::vec mu = 1000.0 + arma::randn(n);
  const arma::vec y = mu + 1e-3 * arma::randn(n);
  const double a = 0.01, b = 0.01;
  const double shape = a + 0.5 * n;
  const double rate = b + 0.5 * arma::accu(arma::square(y - mu));
  tessel::ElementwiseGamma cond(1);
  cond.add_prior(a, b);
  cond.add_shared_normal_children(y, mu);
  EXPECT_NEAR(cond.rate[0], rate, 1e-9 * rate);

  StdRng rng(5);
  std::vector<double> x(20000);
  for (double& v : x) cond.draw(rng, &v);
  const tessel_test::Moments m = tessel_test::moments(x);
  EXPECT_NEAR(m.mean, shape / rate, 4.0 * m.mean_se);
  EXPECT_NEAR(m.variance, shape / (rate * rate), 4.0 * m.variance_se);

  // Element-wise precisions: each element has one child, shape a + 1/2.
  tessel::ElementwiseGamma each(3);
  const arma::vec yy = {0.1, 3.0, -2.0};
  each.add_prior(1.0, 2.0);
  each.add_normal_children(yy, 0.0);
  std::vector<std::vector<double>> e(3, std::vector<double>(20000));
  double t[3];
  for (int s = 0; s < 20000; ++s) {
    each.draw(rng, t);
    for (int i = 0; i < 3; ++i) e[i][s] = t[i];
  }
  for (int i = 0; i < 3; ++i) {
    const double sh = 1.5, rt = 2.0 + 0.5 * yy[i] * yy[i];
    const tessel_test::Moments mi = tessel_test::moments(e[i]);
    EXPECT_NEAR(mi.mean, sh / rt, 4.0 * mi.mean_se) << i;
    EXPECT_NEAR(mi.variance, sh / (rt * rt), 4.0 * mi.variance_se) << i;
  }
}

TEST(ElementwiseGamma, GibbsWithAConjugateMeanReachesTheJointPosterior) {
  // y_i ~ N(m, 1 / tau), m ~ N(0, 1 / 0.01), tau ~ Gamma(1, 1): the two
  // exact conditionals in turn. Reference: integrate tau out analytically,
  // m numerically on a fine grid.
  const arma::vec y = {3.1, 2.4, 4.7, 3.9, 2.2, 5.0, 3.3, 4.1};
  const double n = y.n_elem, m0 = 0.0, t0 = 0.01, a = 1.0, b = 1.0;
  double z = 0.0, e_m = 0.0, e_tau = 0.0;
  for (double m = -5.0; m <= 12.0; m += 1e-4) {
    const double ss = arma::accu(arma::square(y - m));
    const double log_w = -0.5 * t0 * (m - m0) * (m - m0) -
                         (a + n / 2.0) * std::log(b + ss / 2.0);
    const double w = std::exp(log_w + 40.0);
    z += w;
    e_m += w * m;
    e_tau += w * (a + n / 2.0) / (b + ss / 2.0);
  }
  e_m /= z;
  e_tau /= z;

  StdRng rng(31);
  tessel::ElementwiseNormal mean_cond(1);
  tessel::ElementwiseGamma tau_cond(1);
  double m = 0.0, tau = 1.0;
  const int sweeps = 40000;
  std::vector<double> ms(sweeps), taus(sweeps);
  for (int s = 0; s < sweeps; ++s) {
    mean_cond.reset();
    mean_cond.add_prior(m0, t0);
    mean_cond.add_shared_children(y, tau);
    mean_cond.draw(rng, &m);
    tau_cond.reset();
    tau_cond.add_prior(a, b);
    tau_cond.add_shared_normal_children(y, m);
    tau_cond.draw(rng, &tau);
    ms[s] = m;
    taus[s] = tau;
  }
  const tessel_test::ChainMean cm = tessel_test::batch_mean(ms);
  const tessel_test::ChainMean ct = tessel_test::batch_mean(taus);
  EXPECT_NEAR(cm.mean, e_m, 4.0 * cm.se);
  EXPECT_NEAR(ct.mean, e_tau, 4.0 * ct.se);
}

namespace {

// The earnings data (1,192 rows: earnings in dollars, height in inches,
// mean 66.9 and sd 3.8), read from the reference data beside the project.
void read_earnings(const std::string& path, arma::vec& earn,
                   arma::vec& height) {
  const tessel_test::RdsColumns data = tessel_test::read_rds_columns(path);
  ASSERT_EQ(data.count("earn"), 1u);
  ASSERT_EQ(data.count("height"), 1u);
  earn = arma::vec(data.at("earn"));
  height = arma::vec(data.at("height"));
}

}  // namespace

TEST(ElementwiseGamma, GibbsOnAnUncentredRegressionMatchesTheExactPosterior) {
  // earn ~ N(b1 + b2 height, sigma) with flat priors on b and on sigma > 0
  // (a Gamma(-1/2, 0) prior on tau = sigma^-2): the uncentred predictor makes
  // b1 and b2 correlate at -0.998 and tau is about 3e-9. The coefficients
  // move as one block given tau, so the exact draws must hold up.
  const std::string path =
      tessel_test::reference_file("posteriordb/earnings.rds");
  if (path.empty()) {
    GTEST_SKIP() << "no earnings.rds under "
                 << tessel_test::reference_data_dir() << "/posteriordb";
  }
  arma::vec earn, height;
  read_earnings(path, earn, height);
  ASSERT_EQ(earn.n_elem, 1192u);
  const arma::uword n = earn.n_elem;
  arma::mat X(n, 2, arma::fill::ones);
  X.col(1) = height;

  // Exact posterior: b is Student t about least squares, and with
  // S = SSR, k = n - 2: E sigma = sqrt(S / 2) G((k - 2) / 2) / G((k - 1) / 2)
  // and Cov b = S / (k - 3) (X'X)^-1.
  const arma::vec ols = arma::solve(X, earn);
  const double S = arma::accu(arma::square(earn - X * ols));
  const double k = n - 2.0;
  const double e_sigma =
      std::sqrt(S / 2.0) *
      std::exp(std::lgamma((k - 2) / 2) - std::lgamma((k - 1) / 2));
  const arma::mat cov = S / (k - 3.0) * arma::inv_sympd(X.t() * X);

  tessel::LinearCrossProducts cache(2);
  cache.compute(X, earn, nullptr);
  tessel::GaussianSystem b_cond(2);
  tessel::ElementwiseGamma tau_cond(1);
  arma::vec b = {0.0, 0.0}, mean(n);
  double tau = 1.0;
  StdRng rng(1192);
  const int sweeps = 20000;
  std::vector<std::vector<double>> trace(3, std::vector<double>(sweeps));
  for (int s = 0; s < sweeps; ++s) {
    tau_cond.reset();
    tau_cond.add_prior(-0.5, 0.0);
    mean = X * b;
    tau_cond.add_shared_normal_children(earn, mean);
    tau_cond.draw(rng, &tau);
    b_cond.reset();
    cache.add_to(b_cond, tau);
    b_cond.draw(rng, b.memptr());
    trace[0][s] = b[0];
    trace[1][s] = b[1];
    trace[2][s] = 1.0 / std::sqrt(tau);
  }
  const double exact[] = {ols[0], ols[1], e_sigma};
  for (int j = 0; j < 3; ++j) {
    const tessel_test::ChainMean m = tessel_test::batch_mean(trace[j]);
    EXPECT_NEAR(m.mean, exact[j], 4.0 * m.se) << "parameter " << j;
  }
  // Variances as chain means of squared deviations from the exact mean.
  for (int j = 0; j < 2; ++j) {
    std::vector<double> squares(sweeps);
    for (int s = 0; s < sweeps; ++s)
      squares[s] = (trace[j][s] - exact[j]) * (trace[j][s] - exact[j]);
    const tessel_test::ChainMean v = tessel_test::batch_mean(squares);
    EXPECT_NEAR(v.mean, cov(j, j), 4.0 * v.se) << "variance of b" << j;
  }
}
