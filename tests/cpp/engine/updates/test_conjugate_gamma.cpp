// Tests of the conjugate gamma builder for normal precisions: the sums it
// forms, its draws against the exact gamma posterior, and a Gibbs chain with
// a conjugate normal mean against numerical integration.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/conjugate_normal.h"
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
