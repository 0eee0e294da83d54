// The Polya-Gamma update through an affine logit: an intercept drawn as a
// block (in the pass that draws the latent variables) and group effects
// drawn element by element, against the posterior by quadrature; and its
// refusals of maps it cannot draw.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/updates/polya_gamma_affine.h"
#include "fakes.h"
#include "std_rng.h"

using tessel::AffineMap;
using tessel::Blanket;
using tessel::BlockMember;
using tessel::LiveOperand;
using tessel::NormalPrior;
using tessel_test::FnDeterministic;
using tessel_test::StdRng;

namespace {

// logit_k = 0.3 x_k + b + u[g_k] over 8 rows in 2 groups, binomial counts;
// b ~ N(0, 1), u ~ N(0, 1 / 2).
struct Fixture {
  arma::vec x = {-1.0, 0.5, 2.0, -0.3, 1.1, -2.0, 0.0, 0.7};
  arma::uvec g = {0, 0, 0, 0, 1, 1, 1, 1};
  arma::mat y = arma::mat({3, 1, 4, 2, 0, 1, 2, 1}).t();
  arma::mat trials = arma::mat({4, 3, 5, 4, 2, 3, 4, 2}).t();
  double b = 0.0;
  arma::vec u = {0.0, 0.0};
  arma::mat p = arma::mat(8, 1);
  tessel::DynamicStochastic<double> b_node{b};
  tessel::DynamicStochastic<arma::vec> u_node{u};
  FnDeterministic prob{p, [this](arma::mat& m) {
                         for (arma::uword k = 0; k < 8; ++k)
                           m(k, 0) = 1.0 / (1.0 + std::exp(-logit(k, b, u)));
                       }};
  double zero = 0.0, one = 1.0, two = 2.0;

  double logit(arma::uword k, double bb, const arma::vec& uu) const {
    return 0.3 * x[k] + bb + uu[g[k]];
  }

  // b is element 0; u[0], u[1] are elements 1 and 2.
  AffineMap map() const {
    AffineMap m;
    m.rows = 8;
    for (arma::uword k = 0; k < 8; ++k) {
      m.output.insert(m.output.end(), {k, k});
      m.element.insert(m.element.end(), {0, 1 + g[k]});
      m.coef.insert(m.coef.end(), {1.0, 1.0});
    }
    return m;
  }
  arma::vec constant() const { return 0.3 * x; }

  tessel::PolyaGammaAffine update(std::vector<bool> elementwise = {false,
                                                                   true}) {
    Blanket blanket(&b_node, {&prob}, {});
    blanket.add_moved(&u_node);
    return tessel::PolyaGammaAffine(
        std::move(blanket),
        {BlockMember{&b, 1,
                     NormalPrior{LiveOperand::of(zero), LiveOperand::of(one)}},
         BlockMember{u.memptr(), 2,
                     NormalPrior{LiveOperand::of(zero), LiveOperand::of(two)}}},
        std::move(elementwise), map(), constant(), y, LiveOperand::of(trials));
  }

  // log posterior of (b, u0, u1)
  double log_post(double bb, const arma::vec& uu) const {
    double s = -0.5 * bb * bb - uu[0] * uu[0] - uu[1] * uu[1];
    for (arma::uword k = 0; k < 8; ++k) {
      const double e = logit(k, bb, uu);
      s += y[k] * e - trials[k] * std::log1p(std::exp(e));
    }
    return s;
  }
};

}  // namespace

TEST(PolyaGammaAffine, BlockAndElementwiseStagesMatchQuadrature) {
  Fixture f;
  // posterior means by a grid over the three dimensions
  const int m = 61;
  const double lo = -4.0, step = 8.0 / (m - 1);
  double total = 0.0, mb = 0.0, mu0 = 0.0, mu1 = 0.0;
  arma::vec uu(2);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < m; ++j)
      for (int k = 0; k < m; ++k) {
        const double bb = lo + i * step;
        uu[0] = lo + j * step;
        uu[1] = lo + k * step;
        const double w = std::exp(f.log_post(bb, uu));
        total += w;
        mb += w * bb;
        mu0 += w * uu[0];
        mu1 += w * uu[1];
      }
  mb /= total;
  mu0 /= total;
  mu1 /= total;

  // b as a block drawn in the latent pass, or element by element as u is
  // (every stage then after the latent pass)
  for (const std::vector<bool>& flags :
       {std::vector<bool>{false, true}, std::vector<bool>{true, true}}) {
    f.b = 0.0;
    f.u.zeros();
    tessel::PolyaGammaAffine update = f.update(flags);
    StdRng rng(31);
    const int n = 40000;
    std::vector<double> bs(n), u0s(n), u1s(n);
    for (int t = 0; t < n; ++t) {
      update.step(rng, false);
      bs[t] = f.b;
      u0s[t] = f.u[0];
      u1s[t] = f.u[1];
    }
    const tessel_test::ChainMean cb = tessel_test::batch_mean(bs);
    const tessel_test::ChainMean c0 = tessel_test::batch_mean(u0s);
    const tessel_test::ChainMean c1 = tessel_test::batch_mean(u1s);
    EXPECT_NEAR(cb.mean, mb, 4.0 * cb.se) << flags[0];
    EXPECT_NEAR(c0.mean, mu0, 4.0 * c0.se) << flags[0];
    EXPECT_NEAR(c1.mean, mu1, 4.0 * c1.se) << flags[0];
    // the probabilities follow the members
    for (arma::uword k = 0; k < 8; ++k)
      EXPECT_NEAR(f.p(k, 0), 1.0 / (1.0 + std::exp(-f.logit(k, f.b, f.u))),
                  1e-12);
  }
}

TEST(PolyaGammaAffine, RefusesMapsItCannotDraw) {
  Fixture f;
  // u drawn element by element, yet a row reads both of its elements
  AffineMap two = f.map();
  two.output.push_back(7);
  two.element.push_back(1);
  two.coef.push_back(0.5);
  Blanket blanket(&f.b_node, {&f.prob}, {});
  EXPECT_THROW(
      tessel::PolyaGammaAffine(
          blanket,
          {BlockMember{
               &f.b, 1,
               NormalPrior{LiveOperand::of(f.zero), LiveOperand::of(f.one)}},
           BlockMember{
               f.u.memptr(), 2,
               NormalPrior{LiveOperand::of(f.zero), LiveOperand::of(f.two)}}},
          {false, true}, two, f.constant(), f.y, LiveOperand::of(f.trials)),
      std::logic_error);
  // a constant of another length than the rows
  EXPECT_THROW(tessel::PolyaGammaAffine(
                   blanket,
                   {BlockMember{&f.b, 1,
                                NormalPrior{LiveOperand::of(f.zero),
                                            LiveOperand::of(f.one)}},
                    BlockMember{f.u.memptr(), 2,
                                NormalPrior{LiveOperand::of(f.zero),
                                            LiveOperand::of(f.two)}}},
                   {false, true}, f.map(), arma::vec(3, arma::fill::zeros), f.y,
                   LiveOperand::of(f.trials)),
               std::logic_error);
  // one flag per member
  EXPECT_THROW(f.update({false}), std::logic_error);
}
