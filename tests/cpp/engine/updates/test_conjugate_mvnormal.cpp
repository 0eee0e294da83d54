// Exact draws of multivariate normal rows (grouped predictor over data,
// mean of multivariate normal children) and of a Wishart precision, each
// against its closed form: the conditional mean under zero normals, the
// moments of many draws, and the state restored on an improper
// conditional.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/updates/conjugate_mvnormal.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::LiveOperand;
using tessel_test::FnDeterministic;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// Grouped data: G groups of `per` rows, an intercept and an uncentred
// covariate, intercepts and slopes that differ by group.
struct GroupedData {
  arma::mat X;
  arma::vec y;
  arma::uvec group;
};

GroupedData grouped_data(arma::uword G, arma::uword per, unsigned seed) {
  arma::arma_rng::set_seed(seed);
  GroupedData d;
  const arma::uword n = G * per;
  d.X.ones(n, 2);
  d.group.set_size(n);
  for (arma::uword i = 0; i < n; ++i) {
    d.group[i] = (i * 7) % G;  // interleaved rows
    d.X(i, 1) = 5.0 + 3.0 * arma::randn();
  }
  const arma::vec a = 1.0 + arma::randn(G), s = -0.5 + 0.3 * arma::randn(G);
  d.y.set_size(n);
  for (arma::uword i = 0; i < n; ++i)
    d.y[i] = a[d.group[i]] + s[d.group[i]] * d.X(i, 1) + 0.7 * arma::randn();
  return d;
}

// Exact posterior of row g: precision T + tau X_g'X_g, linear term
// T mu + tau X_g'y_g.
void row_posterior(const GroupedData& d, arma::uword g, const arma::mat& T,
                   const arma::vec& mu, double tau, arma::mat& Q,
                   arma::vec& r) {
  const arma::uvec rows = arma::find(d.group == g);
  const arma::mat Xg = d.X.rows(rows);
  Q = T + tau * Xg.t() * Xg;
  r = T * mu + tau * Xg.t() * d.y(rows);
}

struct RowsModel {
  GroupedData d;
  arma::mat b;
  tessel::DynamicStochastic<arma::mat> node;
  arma::vec mu{0.5, -0.2};
  arma::mat T{{0.8, 0.3}, {0.3, 2.0}};
  double tau = 1.0 / 0.49;
  arma::vec tau_rows;
  RowsModel(arma::uword G, arma::uword per)
      : d(grouped_data(G, per, 5)), b(G, 2, arma::fill::zeros), node(b) {
    tau_rows.set_size(d.y.n_elem);
    tau_rows.fill(tau);
  }
  std::unique_ptr<tessel::ConjugateMvnormalRows> update(bool per_row,
                                                        bool fixed = true) {
    std::unique_ptr<tessel::GroupedRowsChild> child(
        new tessel::GroupedRowsChild);
    child->X = &d.X;
    child->group = d.group;
    child->child = tessel::NormalChild{
        LiveOperand::of(d.y),
        per_row ? LiveOperand::of(tau_rows) : LiveOperand::of(tau)};
    child->fixed_response = fixed;
    tessel::RowsPrior prior{LiveOperand::of(mu), LiveOperand::of(T), true};
    return std::unique_ptr<tessel::ConjugateMvnormalRows>(
        new tessel::ConjugateMvnormalRows(Blanket(&node, {}, {}), b.memptr(),
                                          b.n_rows, 2, prior, std::move(child),
                                          {}));
  }
};

}  // namespace

TEST(ConjugateMvnormalRows, ZeroNormalsGiveEachRowsConditionalMean) {
  RowsModel m(6, 8);
  for (bool per_row : {false, true}) {
    auto update = m.update(per_row);
    ScriptedRng zeros;
    zeros.repeat(0.0, 0.5);
    update->step(zeros, false);
    EXPECT_EQ(zeros.normal_draws, 12);  // K normals for each of the G rows
    for (arma::uword g = 0; g < 6; ++g) {
      arma::mat Q;
      arma::vec r;
      row_posterior(m.d, g, m.T, m.mu, m.tau, Q, r);
      const arma::vec mean = arma::solve(Q, r);
      EXPECT_NEAR(m.b(g, 0), mean[0], 1e-10)
          << g << (per_row ? " per row" : "");
      EXPECT_NEAR(m.b(g, 1), mean[1], 1e-10) << g;
    }
  }
  // a response that moves (not data) is read again at every sweep
  {
    auto moving = m.update(false, false);
    m.d.y += 1.5;
    ScriptedRng zeros;
    zeros.repeat(0.0, 0.5);
    moving->step(zeros, false);
    arma::mat Q;
    arma::vec r;
    row_posterior(m.d, 4, m.T, m.mu, m.tau, Q, r);
    EXPECT_NEAR(m.b(4, 1), arma::vec(arma::solve(Q, r))[1], 1e-10);
  }
  // the prior precision is read in place: a new one moves every row
  m.T(0, 0) = 50.0;
  auto update = m.update(false);
  ScriptedRng zeros;
  zeros.repeat(0.0, 0.5);
  update->step(zeros, false);
  arma::mat Q;
  arma::vec r;
  row_posterior(m.d, 2, m.T, m.mu, m.tau, Q, r);
  EXPECT_NEAR(m.b(2, 0), arma::vec(arma::solve(Q, r))[0], 1e-10);
}

TEST(ConjugateMvnormalRows, DrawsHaveEachRowsPosteriorCovariance) {
  RowsModel m(3, 5);
  auto update = m.update(false);
  StdRng rng(11);
  const int n = 40000;
  std::vector<std::vector<double>> x(6, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    update->step(rng, false);
    for (arma::uword e = 0; e < 6; ++e) x[e][i] = m.b[e];
  }
  for (arma::uword g = 0; g < 3; ++g) {
    arma::mat Q;
    arma::vec r;
    row_posterior(m.d, g, m.T, m.mu, m.tau, Q, r);
    const arma::vec mean = arma::solve(Q, r);
    const arma::mat cov = arma::inv_sympd(Q);
    for (arma::uword k = 0; k < 2; ++k) {
      const tessel_test::Moments s = tessel_test::moments(x[g + 3 * k]);
      EXPECT_NEAR(s.mean, mean[k], 4.0 * s.mean_se) << g << "," << k;
      EXPECT_NEAR(s.variance, cov(k, k), 4.0 * s.variance_se) << g << "," << k;
    }
    // the correlation within the row: the variance of the sum
    std::vector<double> sum(n);
    for (int i = 0; i < n; ++i) sum[i] = x[g][i] + x[g + 3][i];
    const tessel_test::Moments s = tessel_test::moments(sum);
    EXPECT_NEAR(s.variance, arma::accu(cov), 4.0 * s.variance_se) << g;
  }
}

TEST(ConjugateMvnormalRows, MeanOfMultivariateNormalChildren) {
  // b ~ N(mu0, T0^-1) (or independent normals), rows y_r ~ N(b, T^-1):
  // precision T0 + n T, linear term T0 mu0 + T sum_r y_r.
  arma::vec b(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(b);
  arma::mat copy(2, 1);
  FnDeterministic mirror(copy, [&](arma::mat& v) { v.col(0) = b; });
  const arma::mat y = {{1.0, 2.0}, {0.5, 3.0}, {2.0, 1.5}};
  const arma::vec y2 = {4.0, -1.0};  // a child of one row
  const arma::mat T = {{2.0, -0.5}, {-0.5, 1.0}}, T2 = {{1.0, 0.0}, {0.0, 3.0}};
  const arma::vec mu0 = {0.0, 1.0};
  const arma::mat T0 = {{0.1, 0.02}, {0.02, 0.2}};
  const arma::vec tau0 = {0.1, 0.2};
  const arma::vec sum = arma::sum(y, 0).t();
  for (bool correlated : {true, false}) {
    const arma::mat P = correlated ? T0 : arma::mat(arma::diagmat(tau0));
    tessel::RowsPrior prior{
        LiveOperand::of(mu0),
        correlated ? LiveOperand::of(T0) : LiveOperand::of(tau0), correlated};
    tessel::ConjugateMvnormalRows update(
        Blanket(&node, {&mirror}, {}), b.memptr(), 1, 2, prior, nullptr,
        {tessel::MvnormalMeanChild{LiveOperand::of(y), &T},
         tessel::MvnormalMeanChild{LiveOperand::of(y2), &T2}});
    const arma::mat Q = P + 3.0 * T + T2;
    const arma::vec r = P * mu0 + T * sum + T2 * y2;
    ScriptedRng zeros;
    zeros.repeat(0.0, 0.5);
    update.step(zeros, false);
    const arma::vec mean = arma::solve(Q, r);
    EXPECT_NEAR(b[0], mean[0], 1e-12) << correlated;
    EXPECT_NEAR(b[1], mean[1], 1e-12) << correlated;
    EXPECT_DOUBLE_EQ(copy(1, 0), b[1]);  // descendants follow the draw
    // one normal each: the draw is mean + L'^-1 z for Q = L L'
    ScriptedRng rng({1.0, -2.0}, {});
    update.step(rng, false);
    const arma::mat L = arma::chol(Q, "lower");
    const arma::vec expected =
        mean + arma::solve(arma::trimatu(L.t()), arma::vec{1.0, -2.0});
    EXPECT_NEAR(b[0], expected[0], 1e-12);
    EXPECT_NEAR(b[1], expected[1], 1e-12);
  }
}

TEST(ConjugateMvnormalRows, RowsReadByChildrenOfTheirShape) {
  // b (G x K) is the mean of a child of the same shape: row g of b reads
  // row g of the child only.
  arma::mat b(3, 2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::mat> node(b);
  const arma::mat y = {{1.0, 2.0}, {0.5, 3.0}, {2.0, 1.5}};
  const arma::mat T = {{2.0, -0.5}, {-0.5, 1.0}};
  const arma::mat mu0 = {{0.0, 1.0}, {1.0, 0.0}, {2.0, 2.0}};
  const arma::mat T0 = {{0.5, 0.1}, {0.1, 0.4}};
  tessel::ConjugateMvnormalRows update(
      Blanket(&node, {}, {}), b.memptr(), 3, 2,
      tessel::RowsPrior{LiveOperand::of(mu0), LiveOperand::of(T0), true},
      nullptr, {tessel::MvnormalMeanChild{LiveOperand::of(y), &T}});
  ScriptedRng zeros;
  zeros.repeat(0.0, 0.5);
  update.step(zeros, false);
  for (arma::uword g = 0; g < 3; ++g) {
    const arma::vec mean =
        arma::solve(T0 + T, T0 * mu0.row(g).t() + T * y.row(g).t());
    EXPECT_NEAR(b(g, 0), mean[0], 1e-12) << g;
    EXPECT_NEAR(b(g, 1), mean[1], 1e-12) << g;
  }
}

TEST(ConjugateMvnormalRows, AnImproperConditionalRestoresTheRows) {
  RowsModel m(4, 3);
  m.b.fill(0.25);
  m.T = {{1.0, 2.0}, {2.0, 1.0}};  // not positive definite
  m.tau = 0.0;                     // and no information from the data
  auto update = m.update(false);
  ScriptedRng rng;
  rng.repeat(1.0, 0.5);
  EXPECT_THROW(update->step(rng, false), std::logic_error);
  EXPECT_TRUE(arma::all(arma::vectorise(m.b) == 0.25));
}

TEST(WishartDraw, BartlettDrawsHaveTheWishartMeanAndVariances) {
  // E[W] = df S, Var(W_ij) = df (S_ij^2 + S_ii S_jj), S = R^-1.
  const arma::mat R = {{2.0, 0.6, 0.0}, {0.6, 1.0, -0.3}, {0.0, -0.3, 0.5}};
  const double df = 4.5;
  const arma::mat S = arma::inv_sympd(R);
  arma::mat f(3, 3), a(3, 3), w(3, 3), out(3, 3);
  StdRng rng(3);
  const int n = 40000;
  std::vector<std::vector<double>> x(9, std::vector<double>(n));
  for (int i = 0; i < n; ++i) {
    tessel::wishart_draw(rng, R, df, f, a, w, out);
    ASSERT_TRUE(out.is_symmetric());
    for (arma::uword e = 0; e < 9; ++e) x[e][i] = out[e];
  }
  for (arma::uword j = 0; j < 3; ++j)
    for (arma::uword i = j; i < 3; ++i) {
      const tessel_test::Moments s = tessel_test::moments(x[i + 3 * j]);
      EXPECT_NEAR(s.mean, df * S(i, j), 4.0 * s.mean_se) << i << "," << j;
      EXPECT_NEAR(s.variance, df * (S(i, j) * S(i, j) + S(i, i) * S(j, j)),
                  4.0 * s.variance_se)
          << i << "," << j;
    }
  // refusals leave the output as it was
  out.fill(7.0);
  EXPECT_THROW(tessel::wishart_draw(rng, R, 1.5, f, a, w, out),
               std::logic_error);
  const arma::mat bad = {{1.0, 2.0, 0.0}, {2.0, 1.0, 0.0}, {0.0, 0.0, 1.0}};
  EXPECT_THROW(tessel::wishart_draw(rng, bad, df, f, a, w, out),
               std::logic_error);
  EXPECT_TRUE(arma::all(arma::vectorise(out) == 7.0));
}

TEST(ConjugateWishart, DrawsFromThePriorPlusTheChildrensScatter) {
  // W ~ Wishart(R, df), rows y_r ~ N(mu, W^-1) in two children (one with
  // a mean per row): W | y ~ Wishart(R + sum (y_r - mu_r)(y_r - mu_r)',
  // df + rows). The update draws what wishart_draw draws for those.
  arma::mat W = arma::eye(2, 2);
  tessel::DynamicStochastic<arma::mat> node(W);
  const arma::mat R = {{1.0, 0.2}, {0.2, 2.0}};
  const double df = 3.0;
  const arma::mat y1 = {{1.0, 2.0}, {0.5, 3.0}, {2.0, 1.5}};
  const arma::vec mu1 = {1.0, 2.0};
  const arma::mat y2 = {{0.0, 1.0}, {1.0, 1.0}};
  const arma::mat mu2 = {{0.5, 0.5}, {0.0, 2.0}};
  tessel::ConjugateWishart update(
      Blanket(&node, {}, {}), W, LiveOperand::of(R), LiveOperand::of(df),
      {tessel::WishartChild{LiveOperand::of(y1), LiveOperand::of(mu1)},
       tessel::WishartChild{LiveOperand::of(y2), LiveOperand::of(mu2)}});
  arma::mat scatter = R;
  for (arma::uword r = 0; r < 3; ++r) {
    const arma::vec e = y1.row(r).t() - mu1;
    scatter += e * e.t();
  }
  for (arma::uword r = 0; r < 2; ++r) {
    const arma::vec e = (y2.row(r) - mu2.row(r)).t();
    scatter += e * e.t();
  }
  ScriptedRng a({0.3, -1.2, 0.8, 0.1, 0.4, 0.9}, {0.4, 0.7, 0.2, 0.6});
  ScriptedRng b({0.3, -1.2, 0.8, 0.1, 0.4, 0.9}, {0.4, 0.7, 0.2, 0.6});
  update.step(a, false);
  arma::mat f(2, 2), w1(2, 2), w2(2, 2), expected(2, 2);
  tessel::wishart_draw(b, scatter, df + 5.0, f, w1, w2, expected);
  EXPECT_TRUE(arma::approx_equal(W, expected, "reldiff", 1e-12));
  EXPECT_EQ(a.normal_draws, b.normal_draws);
  EXPECT_EQ(a.uniform_draws, b.uniform_draws);

  // A child holding NaN: no draw, W as it was.
  const arma::mat before = W;
  arma::mat y3 = y1;
  y3(1, 1) = std::nan("");
  tessel::ConjugateWishart broken(
      Blanket(&node, {}, {}), W, LiveOperand::of(R), LiveOperand::of(df),
      {tessel::WishartChild{LiveOperand::of(y3), LiveOperand::of(mu1)}});
  ScriptedRng rng;
  rng.repeat(0.5, 0.5);
  EXPECT_THROW(broken.step(rng, false), std::logic_error);
  EXPECT_TRUE(arma::approx_equal(W, before, "absdiff", 0.0));
}

TEST(ConjugateMvnormalRows, AnAffineMeanGivesTheGroupedPosterior) {
  // mean_i = B[g_i, 1] + B[g_i, 2] x_i + 0.3 as an affine map over B's
  // elements (g + G c): the rows' posterior is the grouped one with the
  // response less 0.3, whatever B holds when the update starts.
  RowsModel m(5, 6);
  const arma::uword G = 5, n = m.d.y.n_elem;
  m.b = arma::randn(G, 2);
  arma::mat mean(n, 1);
  for (arma::uword i = 0; i < n; ++i)
    mean[i] = m.b(m.d.group[i], 0) + m.b(m.d.group[i], 1) * m.d.X(i, 1) + 0.3;
  arma::vec shifted = m.d.y + 0.3;
  std::unique_ptr<tessel::AffineRowsChild> affine(new tessel::AffineRowsChild);
  affine->mean = &mean;
  affine->map.rows = n;
  for (arma::uword i = 0; i < n; ++i)
    for (arma::uword c = 0; c < 2; ++c) {
      affine->map.output.push_back(i);
      affine->map.element.push_back(m.d.group[i] + G * c);
      affine->map.coef.push_back(m.d.X(i, c));
    }
  affine->child =
      tessel::NormalChild{LiveOperand::of(shifted), LiveOperand::of(m.tau)};
  tessel::AffineMap two_rows = affine->map;
  tessel::ConjugateMvnormalRows update(
      Blanket(&m.node, {}, {}), m.b.memptr(), G, 2,
      tessel::RowsPrior{LiveOperand::of(m.mu), LiveOperand::of(m.T), true},
      nullptr, {}, std::move(affine));
  ScriptedRng zeros;
  zeros.repeat(0.0, 0.5);
  update.step(zeros, false);
  for (arma::uword g = 0; g < G; ++g) {
    arma::mat Q;
    arma::vec r;
    row_posterior(m.d, g, m.T, m.mu, m.tau, Q, r);
    const arma::vec expected = arma::solve(Q, r);
    EXPECT_NEAR(m.b(g, 0), expected[0], 1e-9) << g;
    EXPECT_NEAR(m.b(g, 1), expected[1], 1e-9) << g;
  }
  // a row of the mean reading two rows of B is refused
  two_rows.element[1] = (m.d.group[0] + 1) % G + G;
  std::unique_ptr<tessel::AffineRowsChild> bad(new tessel::AffineRowsChild);
  bad->mean = &mean;
  bad->map = two_rows;
  bad->child =
      tessel::NormalChild{LiveOperand::of(shifted), LiveOperand::of(m.tau)};
  EXPECT_THROW(
      tessel::ConjugateMvnormalRows(
          Blanket(&m.node, {}, {}), m.b.memptr(), G, 2,
          tessel::RowsPrior{LiveOperand::of(m.mu), LiveOperand::of(m.T), true},
          nullptr, {}, std::move(bad)),
      std::logic_error);
}
