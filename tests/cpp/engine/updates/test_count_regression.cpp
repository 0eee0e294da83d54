// Tests of the count-regression update: the fit at the mode, the
// independence step's acceptance ratio on scripted draws, refits only when
// the conditioning moves, and draws against quadrature in one and two
// dimensions (Poisson with an offset; negative binomial by mean and size).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "engine/updates/count_regression.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::CountFamily;
using tessel::CountRegression;
using tessel::LiveOperand;
using tessel::NormalPrior;
using tessel::RowOffset;
using tessel_test::FnDeterministic;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// The full log posterior, normalising terms included (they must cancel).
double log_post(const arma::vec& b, const arma::mat& X, const arma::vec& y,
                const arma::vec& off, double m0, double t0, double size) {
  double lp = 0.0;
  for (arma::uword k = 0; k < b.n_elem; ++k)
    lp += -0.5 * t0 * (b[k] - m0) * (b[k] - m0);
  for (arma::uword i = 0; i < y.n_elem; ++i) {
    const double mu = std::exp(arma::dot(X.row(i), b) + off[i]);
    if (size <= 0.0) {
      lp += y[i] * std::log(mu) - mu - std::lgamma(y[i] + 1.0);
    } else {
      lp += std::lgamma(y[i] + size) - std::lgamma(size) -
            std::lgamma(y[i] + 1.0) + size * std::log(size / (size + mu)) +
            y[i] * std::log(mu / (size + mu));
    }
  }
  return lp;
}

// A small regression with a descendant mirroring exp(X b + offset), as a
// log-linear node would hold it.
struct Fixture {
  arma::mat X;
  arma::vec y, off;
  arma::vec b;
  arma::mat lambda;
  double m0 = 0.0, t0 = 0.5, size = -1.0;  // size <= 0: Poisson
  tessel::DynamicStochastic<arma::vec> node;
  FnDeterministic predictor;

  Fixture(arma::mat X_, arma::vec y_, arma::vec off_, arma::vec b0)
      : X(std::move(X_)),
        y(std::move(y_)),
        off(std::move(off_)),
        b(std::move(b0)),
        lambda(X.n_rows, 1),
        node(b),
        predictor(lambda, [this](arma::mat& m) {
          for (arma::uword i = 0; i < X.n_rows; ++i)
            m[i] = std::exp(arma::dot(X.row(i), b) + off[i]);
        }) {}
  Fixture(const Fixture&) = delete;

  CountRegression update() {
    CountFamily family;
    if (size > 0.0) {
      family.negbin = true;
      family.size = LiveOperand::of(size);
    }
    return CountRegression(
        Blanket(&node, {&predictor}, {&posterior}), b.memptr(), b.n_elem,
        NormalPrior{LiveOperand::of(m0), LiveOperand::of(t0)}, X, ymat(),
        family, RowOffset(LiveOperand::of(offmat()), X.n_rows, true));
  }
  const arma::mat& ymat() {
    ycol = y;
    return ycol;
  }
  const arma::mat& offmat() {
    offcol = off;
    return offcol;
  }
  double lp(const arma::vec& at) const {
    return log_post(at, X, y, off, m0, t0, size);
  }
  arma::mat ycol, offcol;
  // the whole log posterior, for the fallback, which judges moves on the
  // blanket's log-densities
  tessel_test::FnLikelihood posterior{[this] { return lp(b); }};
};

struct SmallFixture : Fixture {
  SmallFixture()
      : Fixture({{1.0, -0.5}, {1.0, 0.3}, {1.0, 1.2}, {1.0, 0.0}},
                {1.0, 0.0, 4.0, 2.0}, {0.1, -0.2, 0.0, 0.3}, {0.2, -0.1}) {}
};

// The draws of one step of u from b: p + df normals, then one uniform.
std::deque<double> step_normals(arma::uword p) {
  std::deque<double> z;
  for (arma::uword k = 0; k < p; ++k) z.push_back(0.4 - 0.9 * k);
  for (int k = 0; k < CountRegression::kDf; ++k)
    z.push_back(k % 2 == 0 ? 1.1 : -0.7);
  return z;
}

}  // namespace

TEST(CountRegression, FitsTheModeAndItsCurvature) {
  // Poisson and negative binomial: the gradient vanishes at the fitted mode
  // and the factor is that of minus the Hessian there, by differences.
  for (double size : {-1.0, 2.5}) {
    SmallFixture f;
    f.size = size;
    CountRegression u = f.update();
    ScriptedRng rng(step_normals(2), {0.5});
    u.step(rng, false);
    ASSERT_TRUE(u.fitted());
    const arma::vec m = u.mode();
    const double h = 1e-4;
    arma::mat H(2, 2);
    for (int k = 0; k < 2; ++k) {
      arma::vec e(2, arma::fill::zeros);
      e[k] = h;
      EXPECT_NEAR((f.lp(m + e) - f.lp(m - e)) / (2 * h), 0.0, 1e-7)
          << "size " << size;
      for (int l = 0; l < 2; ++l) {
        arma::vec g(2, arma::fill::zeros);
        g[l] = h;
        H(k, l) = -(f.lp(m + e + g) - f.lp(m + e - g) - f.lp(m - e + g) +
                    f.lp(m - e - g)) /
                  (4 * h * h);
      }
    }
    const arma::mat L = u.precision_factor();
    EXPECT_LT(arma::abs(L * L.t() - H).max(), 1e-5 * arma::abs(H).max())
        << "size " << size;
  }
}

TEST(CountRegression, AcceptsByTheIndependenceRatio) {
  // The proposal mode + sqrt(df / chi2) L'^-1 z is accepted exactly when
  // log u <= log pi(b1) - log pi(b0) + log q(b0) - log q(b1); a uniform on
  // either side of the ratio decides it, and a rejection leaves b and the
  // predictor as they were.
  for (bool accept : {true, false}) {
    SmallFixture f;
    const arma::vec b0 = f.b;
    const arma::mat lambda0 = f.lambda;
    CountRegression u = f.update();
    // a first step with the same script fits, and gives the proposal
    ScriptedRng probe(step_normals(2), {1e-300});
    {
      SmallFixture g;
      CountRegression v = g.update();
      v.step(probe, false);
      ASSERT_TRUE(v.fitted());
      // the proposal from the script, worked by hand
      const std::deque<double> z = step_normals(2);
      double chi = 0.0;
      for (int k = 0; k < CountRegression::kDf; ++k) chi += z[2 + k] * z[2 + k];
      const arma::mat L = v.precision_factor();
      const arma::vec w =
          arma::solve(arma::trimatu(L.t()), arma::vec{z[0], z[1]});
      const arma::vec b1 = v.mode() + std::sqrt(CountRegression::kDf / chi) * w;
      auto log_q = [&](const arma::vec& x) {
        const double q = arma::accu(arma::square(L.t() * (x - v.mode())));
        return -0.5 * (CountRegression::kDf + 2.0) *
               std::log1p(q / CountRegression::kDf);
      };
      const double ratio = f.lp(b1) - f.lp(b0) + log_q(b0) - log_q(b1);
      ASSERT_LT(ratio, 0.0) << "the script must give a ratio below 1";
      const double uniform = std::exp(ratio) * (accept ? 0.999 : 1.001);
      ScriptedRng rng(step_normals(2), {uniform});
      u.step(rng, false);
      EXPECT_EQ(rng.uniform_draws, 1);
      EXPECT_EQ(rng.normal_draws, 2 + CountRegression::kDf);
      if (accept) {
        EXPECT_LT(arma::abs(f.b - b1).max(), 1e-12);
        for (arma::uword i = 0; i < f.X.n_rows; ++i)
          EXPECT_NEAR(f.lambda[i],
                      std::exp(arma::dot(f.X.row(i), b1) + f.off[i]), 1e-12);
      } else {
        EXPECT_EQ(arma::abs(f.b - b0).max(), 0.0);
        EXPECT_EQ(arma::abs(f.lambda - lambda0).max(), 0.0);
      }
      EXPECT_EQ(u.acceptance(), accept ? 1.0 : 0.0);
    }
  }
}

TEST(CountRegression, RefitsOnlyWhenItsConditioningMoves) {
  SmallFixture f;
  f.size = 3.0;
  CountRegression u = f.update();
  StdRng rng(11);
  u.step(rng, false);
  u.step(rng, false);
  EXPECT_EQ(u.fits(), 1);
  const arma::vec before = u.mode();
  f.size = 1.5;  // the size moves
  u.step(rng, false);
  EXPECT_EQ(u.fits(), 2);
  f.offcol[0] += 0.5;  // the offset moves
  u.step(rng, false);
  EXPECT_EQ(u.fits(), 3);
  f.t0 = 2.0;  // the prior moves
  u.step(rng, false);
  EXPECT_EQ(u.fits(), 4);
  f.ycol[2] = 7.0;  // a count moves (imputed, say)
  u.step(rng, false);
  EXPECT_EQ(u.fits(), 5);
  EXPECT_GT(arma::abs(u.mode() - before).max(), 1e-3);
}

namespace {

// Posterior means and sds of f's coefficients (one or two) on a grid over
// [lo, hi]^p, against those of a chain of the update.
void check_against_quadrature(Fixture& f, const std::string& name,
                              double lo = -8.0, double hi = 8.0,
                              int adapt = 0) {
  const arma::uword p = f.b.n_elem;
  const int G = p == 1 ? 4001 : 641;
  const double step = (hi - lo) / (G - 1);
  const int cells = p == 1 ? G : G * G;
  auto point = [&](int k) {
    arma::vec at(p);
    at[0] = lo + step * (k % G);
    if (p == 2) at[1] = lo + step * (k / G);
    return at;
  };
  std::vector<double> lps(cells);
  double top = -INFINITY;
  for (int k = 0; k < cells; ++k) {
    lps[k] = f.lp(point(k));
    top = std::max(top, lps[k]);
  }
  arma::vec mean(p, arma::fill::zeros), second(p, arma::fill::zeros);
  double total = 0.0;
  for (int k = 0; k < cells; ++k) {
    const arma::vec at = point(k);
    const double w = std::exp(lps[k] - top);
    total += w;
    mean += w * at;
    second += w * arma::square(at);
  }
  mean /= total;
  const arma::vec var = second / total - arma::square(mean);

  CountRegression u = f.update();
  StdRng rng(7);
  for (int s = 0; s < adapt; ++s) u.step(rng, true);
  u.freeze();
  std::vector<std::vector<double>> trace(p), squares(p);
  for (int s = 0; s < 20000; ++s) {
    u.step(rng, false);
    for (arma::uword k = 0; k < p; ++k) {
      trace[k].push_back(f.b[k]);
      squares[k].push_back((f.b[k] - mean[k]) * (f.b[k] - mean[k]));
    }
  }
  EXPECT_GT(u.acceptance(), 0.2) << name;
  for (arma::uword k = 0; k < p; ++k) {
    const tessel_test::ChainMean m = tessel_test::batch_mean(trace[k]);
    EXPECT_NEAR(m.mean, mean[k], 4.0 * m.se) << name << ", b" << k;
    const tessel_test::ChainMean v = tessel_test::batch_mean(squares[k]);
    EXPECT_NEAR(v.mean, var[k], 4.0 * v.se) << name << ", b" << k;
  }
}

}  // namespace

TEST(CountRegression, DrawsMatchQuadrature) {
  // One coefficient (Poisson with an offset) and two (negative binomial by
  // mean and size), with weak data, so that the posterior is skewed.
  Fixture one(arma::mat(5, 1, arma::fill::ones), {0.0, 2.0, 1.0, 5.0, 1.0},
              {0.0, 0.5, -0.3, 1.0, 0.2}, arma::vec{0.0});
  one.t0 = 0.1;
  check_against_quadrature(one, "one, Poisson");
  SmallFixture two;
  two.size = 1.7;
  two.t0 = 1.0;
  check_against_quadrature(two, "two, negative binomial");
}

TEST(CountRegression, FallsBackWhereThePosteriorOutrunsTheFit) {
  // A category whose counts are all zero, under a vague prior: along its
  // coefficient the posterior is far heavier than the fit at the mode, so
  // the walk and its fitted proposals move the node, and the draws still
  // match quadrature. A Poisson fit with ordinary data is used as is.
  Fixture zeros(arma::mat{{1, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {1, 1}},
                {3.0, 1.0, 2.0, 0.0, 0.0, 0.0}, arma::vec(6, arma::fill::zeros),
                {0.0, 0.0});
  zeros.t0 = 0.02;
  {
    CountRegression u = zeros.update();
    StdRng rng(3);
    u.step(rng, true);
    EXPECT_TRUE(u.fitted());
    EXPECT_FALSE(u.suited());
  }
  zeros.b.zeros();
  check_against_quadrature(zeros, "zero counts in a category", -30.0, 8.0,
                           2000);
  SmallFixture plain;
  {
    CountRegression u = plain.update();
    StdRng rng(3);
    u.step(rng, false);
    EXPECT_TRUE(u.suited());
  }
}

TEST(CountRegression, ABlockOfMembersDrawsAsOneNodeOverTheirElements) {
  // Members a (one element, its own prior) and c (two elements, another
  // prior whose precision moves) against one node of the three elements
  // with the priors element by element: the same fits and, under the same
  // draws, the same states (to rounding: the block sums over the design's
  // non-zero entries only). A move of c's precision refits both.
  const arma::mat X = {{1.0, 1.0, 0.0}, {1.0, 1.0, 0.0}, {1.0, 0.0, 1.0},
                       {1.0, 0.0, 1.0}, {1.0, 1.0, 0.0}, {1.0, 0.0, 1.0}};
  const arma::mat y = arma::mat({2.0, 0.0, 5.0, 3.0, 1.0, 4.0}).t();
  const double zero = 0.0, ta = 0.2;
  double tc = 1.5;
  arma::mat precision = {ta, tc, tc};
  precision = precision.t();
  arma::vec a = {0.1}, c = {0.0, 0.0}, b = {0.1, 0.0, 0.0};
  tessel::DynamicStochastic<arma::vec> na(a), nc(c), nb(b);
  Blanket blanket(&na, {}, {});
  blanket.add_moved(&nc);
  std::vector<tessel::BlockMember> members = {
      {a.memptr(), 1, NormalPrior{LiveOperand::of(zero), LiveOperand::of(ta)}},
      {c.memptr(), 2, NormalPrior{LiveOperand::of(zero), LiveOperand::of(tc)}}};
  CountRegression block(blanket, members, X, y, CountFamily());
  CountRegression one(
      Blanket(&nb, {}, {}), b.memptr(), 3,
      NormalPrior{LiveOperand::of(zero), LiveOperand::of(precision)}, X, y,
      CountFamily());
  StdRng r1(5), r2(5);
  for (int it = 0; it < 200; ++it) {
    if (it == 100) {
      tc = 6.0;
      precision[1] = precision[2] = tc;
    }
    block.step(r1, false);
    one.step(r2, false);
    EXPECT_NEAR(a[0], b[0], 1e-9) << it;
    EXPECT_NEAR(c[0], b[1], 1e-9) << it;
    EXPECT_NEAR(c[1], b[2], 1e-9) << it;
    ASSERT_LT(arma::abs(block.mode() - one.mode()).max(), 1e-9) << it;
  }
  EXPECT_EQ(block.fits(), 2);
  EXPECT_EQ(one.fits(), 2);
  EXPECT_GT(block.acceptance(), 0.5);
}
