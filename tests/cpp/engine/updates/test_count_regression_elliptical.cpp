// Tests of the count regression's elliptical slice steps (a logistic block
// whose members' priors move): draws against quadrature when the fit they
// are taken about is made from an expansion at another prior's mode, the
// anchored fits (no pass over the rows while only the priors move, the
// full fit again when the data move), and one step on scripted draws.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/updates/count_regression.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::BlockMember;
using tessel::CountFamily;
using tessel::CountRegression;
using tessel::LiveOperand;
using tessel::NormalPrior;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// Binomial rows over an intercept a and one group effect c (rows 3 to 5
// read it), a ~ N(0, 1 / ta), c ~ N(0, 1 / tc) with tc moved by the test.
struct Block {
  arma::mat X = {{1, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {1, 1}};
  arma::mat y = arma::mat({1.0, 0.0, 2.0, 4.0, 3.0, 5.0}).t();
  arma::mat n = arma::mat({4.0, 3.0, 5.0, 6.0, 4.0, 6.0}).t();
  double zero = 0.0, ta = 0.2, tc = 4.0;
  arma::vec a = {0.0}, c = {0.0};
  tessel::DynamicStochastic<arma::vec> na{a}, nc{c};

  CountRegression update() {
    Blanket blanket(&na, {}, {});
    blanket.add_moved(&nc);
    CountFamily family;
    family.logit = true;
    family.trials = LiveOperand::of(n);
    std::vector<BlockMember> members = {
        {a.memptr(), 1,
         NormalPrior{LiveOperand::of(zero), LiveOperand::of(ta)}},
        {c.memptr(), 1,
         NormalPrior{LiveOperand::of(zero), LiveOperand::of(tc)}}};
    CountRegression u(blanket, members, X, y, family);
    u.use_elliptical_slice();
    return u;
  }
  double lp(double av, double cv) const {
    double lp = -0.5 * ta * av * av - 0.5 * tc * cv * cv;
    for (arma::uword i = 0; i < X.n_rows; ++i) {
      const double eta = av + X.at(i, 1) * cv;
      lp += y[i] * eta - n[i] * std::log1p(std::exp(eta));
    }
    return lp;
  }
};

}  // namespace

TEST(CountRegressionElliptical,
     DrawsMatchQuadratureAboutAnAnchorFromAnotherPrior) {
  // Adapted (and anchored) under tc = 4, then drawn under tc = 0.25: the
  // Gaussian the steps are taken about is the expansion at the first mode
  // under the second prior, not the second posterior's own fit, and the
  // draws must still follow that posterior.
  Block f;
  CountRegression u = f.update();
  StdRng rng(17);
  for (int s = 0; s < 200; ++s) u.step(rng, true);
  u.freeze();
  f.tc = 0.25;
  const int G = 401;
  const double lo = -8.0, hi = 8.0, h = (hi - lo) / (G - 1);
  std::vector<double> w(G * G);
  double top = -INFINITY;
  for (int i = 0; i < G; ++i)
    for (int j = 0; j < G; ++j) {
      w[i * G + j] = f.lp(lo + h * i, lo + h * j);
      top = std::max(top, w[i * G + j]);
    }
  double total = 0.0, ma = 0.0, mc = 0.0, sa = 0.0, sc = 0.0;
  for (int i = 0; i < G; ++i)
    for (int j = 0; j < G; ++j) {
      const double e = std::exp(w[i * G + j] - top), av = lo + h * i,
                   cv = lo + h * j;
      total += e;
      ma += e * av;
      mc += e * cv;
      sa += e * av * av;
      sc += e * cv * cv;
    }
  ma /= total;
  mc /= total;
  const double va = sa / total - ma * ma, vc = sc / total - mc * mc;
  std::vector<double> ta, tc, qa, qc;
  for (int s = 0; s < 20000; ++s) {
    u.step(rng, false);
    ta.push_back(f.a[0]);
    tc.push_back(f.c[0]);
    qa.push_back((f.a[0] - ma) * (f.a[0] - ma));
    qc.push_back((f.c[0] - mc) * (f.c[0] - mc));
  }
  const tessel_test::ChainMean mean_a = tessel_test::batch_mean(ta),
                               mean_c = tessel_test::batch_mean(tc),
                               var_a = tessel_test::batch_mean(qa),
                               var_c = tessel_test::batch_mean(qc);
  EXPECT_NEAR(mean_a.mean, ma, 4.0 * mean_a.se);
  EXPECT_NEAR(mean_c.mean, mc, 4.0 * mean_c.se);
  EXPECT_NEAR(var_a.mean, va, 4.0 * var_a.se);
  EXPECT_NEAR(var_c.mean, vc, 4.0 * var_c.se);
  // the share of steps that kept the ellipse's first point
  EXPECT_GT(u.acceptance(), 0.3);
}

TEST(CountRegressionElliptical, FitsFromTheAnchorUntilTheDataMove) {
  Block f;
  CountRegression u = f.update();
  StdRng rng(3);
  u.step(rng, true);
  u.freeze();
  const long newton = u.newton_iterations();
  // the prior moves: a fit from the anchor, with no Newton iteration, and
  // it is the anchor's expansion, not the new posterior's mode
  f.tc = 1.0;
  u.step(rng, false);
  EXPECT_EQ(u.newton_iterations(), newton);
  EXPECT_EQ(u.fits(), 2);
  Block g;
  g.tc = 1.0;
  CountRegression fresh = g.update();
  fresh.step(rng, true);
  EXPECT_GT(arma::abs(u.mode() - fresh.mode()).max(), 1e-6);
  EXPECT_LT(arma::abs(u.mode() - fresh.mode()).max(), 0.1);
  // a count moves (imputed, say): the full fit again, equal to a fresh one
  f.y[0] = 3.0;
  g.y[0] = 3.0;
  u.step(rng, false);
  EXPECT_GT(u.newton_iterations(), newton);
  fresh.step(rng, true);
  EXPECT_LT(arma::abs(u.mode() - fresh.mode()).max(), 1e-8);
}

TEST(CountRegressionElliptical, StepsAlongTheEllipseThroughTheCurrentValue) {
  // Scripted draws: the slice level's uniform, two normals for the fresh
  // point, the angle's uniform; the first point is kept (a level far
  // below), so the new value is mode + (b - mode) cos t + nu sin t with
  // nu = L'^-1 z; the second of the sweep's steps alike from there.
  Block f;
  CountRegression u = f.update();
  StdRng fit_rng(1);
  u.step(fit_rng, true);  // fits (and moves once)
  const arma::vec mode = u.mode();
  const arma::mat L = u.precision_factor();
  arma::vec b = {f.a[0], f.c[0]};
  const double tiny = 1e-300;  // log(tiny) puts the level far below
  ScriptedRng rng({0.8, -0.3, -1.1, 0.4}, {tiny, 0.125, tiny, 0.75});
  u.step(rng, false);
  const double two_pi = 6.283185307179586;
  for (const auto& draw : {std::vector<double>{0.8, -0.3, 0.125},
                           std::vector<double>{-1.1, 0.4, 0.75}}) {
    const arma::vec nu =
        arma::solve(arma::trimatu(L.t()), arma::vec{draw[0], draw[1]});
    const double t = two_pi * draw[2];
    b = mode + (b - mode) * std::cos(t) + nu * std::sin(t);
  }
  EXPECT_NEAR(f.a[0], b[0], 1e-12);
  EXPECT_NEAR(f.c[0], b[1], 1e-12);
  EXPECT_EQ(rng.normal_draws, 4);
  EXPECT_EQ(rng.uniform_draws, 4);
}
