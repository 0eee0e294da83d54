// Tests of logistic regressions moved by proposals fitted at the mode: the
// logit family's terms, the fit, the exact accept/reject sequence on
// scripted draws, draws against quadrature (binomial counts, one and two
// coefficients), and the hand-over to the exact update.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/updates/logistic_mode.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::CountFamily;
using tessel::CountRegression;
using tessel::LiveOperand;
using tessel::LogisticMode;
using tessel::LogitRow;
using tessel::NormalPrior;
using tessel::RowOffset;
using tessel_test::FnDeterministic;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// The binomial log posterior with its coefficients, computed the plain way.
double log_post(const arma::vec& b, const arma::mat& X, const arma::vec& y,
                const arma::vec& n, const arma::vec& off, double t0) {
  double lp = -0.5 * t0 * arma::dot(b, b);
  for (arma::uword i = 0; i < y.n_elem; ++i) {
    const double p = 1.0 / (1.0 + std::exp(-arma::dot(X.row(i), b) - off[i]));
    lp += std::lgamma(n[i] + 1) - std::lgamma(y[i] + 1) -
          std::lgamma(n[i] - y[i] + 1) + y[i] * std::log(p) +
          (n[i] - y[i]) * std::log1p(-p);
  }
  return lp;
}

// A binomial regression with a descendant holding the probabilities.
struct Fixture {
  arma::mat X;
  arma::vec y, n, off, b;
  arma::mat prob, ycol, ncol, offcol;
  double t0 = 0.5;
  tessel::DynamicStochastic<arma::vec> node;
  FnDeterministic predictor;
  tessel_test::FnLikelihood posterior{[this] { return lp(b); }};

  Fixture(arma::mat X_, arma::vec y_, arma::vec n_, arma::vec off_,
          arma::vec b0)
      : X(std::move(X_)),
        y(std::move(y_)),
        n(std::move(n_)),
        off(std::move(off_)),
        b(std::move(b0)),
        prob(X.n_rows, 1),
        ycol(y),
        ncol(n),
        offcol(off),
        node(b),
        predictor(prob, [this](arma::mat& m) {
          for (arma::uword i = 0; i < X.n_rows; ++i)
            m[i] = 1.0 / (1.0 + std::exp(-arma::dot(X.row(i), b) - off[i]));
        }) {}
  Fixture(const Fixture&) = delete;

  std::unique_ptr<CountRegression> update() {
    CountFamily family;
    family.logit = true;
    family.trials = LiveOperand::of(ncol);
    return std::unique_ptr<CountRegression>(new CountRegression(
        Blanket(&node, {&predictor}, {&posterior}), b.memptr(), b.n_elem,
        NormalPrior{LiveOperand::of(zero), LiveOperand::of(t0)}, X, ycol,
        family, RowOffset(LiveOperand::of(offcol), X.n_rows, false)));
  }
  double lp(const arma::vec& at) const {
    return log_post(at, X, y, n, off, t0);
  }
  double zero = 0.0;
};

struct SmallFixture : Fixture {
  SmallFixture()
      : Fixture({{1.0, -0.5}, {1.0, 0.3}, {1.0, 1.2}, {1.0, 0.0}, {1.0, 2.0}},
                {1.0, 0.0, 4.0, 2.0, 3.0}, {3.0, 1.0, 6.0, 4.0, 3.0},
                {0.1, -0.2, 0.0, 0.3, 0.0}, {0.2, -0.1}) {}
};

// The draws of one proposal: p + df normals (then one uniform).
std::deque<double> step_normals(arma::uword p) {
  std::deque<double> z;
  for (arma::uword k = 0; k < p; ++k) z.push_back(0.4 - 0.9 * k);
  for (int k = 0; k < CountRegression::kDf; ++k)
    z.push_back(k % 2 == 0 ? 1.1 : -0.7);
  return z;
}

// An exact update that only counts its steps.
struct CountingUpdate : tessel::Update {
  int steps = 0, frozen = 0;
  void step(tessel::RngBase&, bool) override { ++steps; }
  void freeze() override { ++frozen; }
};

// One proposal's normals and its log importance weight log pi - log q
// under the fit.
struct ProposalScript {
  std::deque<double> normals;
  double log_weight;
};

// Candidate proposals, by decreasing weight.
std::vector<ProposalScript> rank_proposals(const Fixture& f,
                                           const CountRegression& fit) {
  const arma::mat L = fit.precision_factor();
  std::vector<ProposalScript> out;
  for (const arma::vec& z0 :
       {arma::vec{0.4, -0.5}, arma::vec{-0.3, 0.2}, arma::vec{1.5, -1.0},
        arma::vec{-2.0, 1.5}, arma::vec{0.1, 0.1}, arma::vec{2.5, 2.5}}) {
    std::deque<double> z = step_normals(2);
    z[0] = z0[0];
    z[1] = z0[1];
    double chi = 0.0;
    for (int k = 0; k < CountRegression::kDf; ++k) chi += z[2 + k] * z[2 + k];
    const arma::vec w = arma::solve(arma::trimatu(L.t()), z0);
    const arma::vec b1 = fit.mode() + std::sqrt(CountRegression::kDf / chi) * w;
    out.push_back(ProposalScript{z, f.lp(b1) - fit.log_q(b1.memptr())});
  }
  std::sort(out.begin(), out.end(),
            [](const ProposalScript& a, const ProposalScript& b) {
              return a.log_weight > b.log_weight;
            });
  return out;
}

}  // namespace

TEST(LogitRow, TermsAreStableAndConsistent) {
  // log-likelihood against the plain formula where that is exact, its
  // derivative and Fisher weight against differences, and finite values
  // where the plain formula overflows
  struct Case {
    double y, n, eta;
  };
  for (const Case& c : std::vector<Case>{{0, 1, 0.0},
                                         {1, 1, -2.0},
                                         {3, 7, 1.5},
                                         {0, 5, -30.0},
                                         {34, 34, 12.0},
                                         {2, 9, -0.3}}) {
    const LogitRow row(c.y, c.n, c.eta);
    const double plain = c.y * c.eta - c.n * std::log(1.0 + std::exp(c.eta));
    EXPECT_NEAR(row.lp, plain, 1e-12 * (1 + std::fabs(plain))) << c.eta;
    EXPECT_EQ(row.lp, LogitRow::log_lik(c.y, c.n, c.eta)) << c.eta;
    const double h = 1e-5;
    const double up = LogitRow::log_lik(c.y, c.n, c.eta + h);
    const double down = LogitRow::log_lik(c.y, c.n, c.eta - h);
    EXPECT_NEAR(row.resid, (up - down) / (2 * h), 1e-6) << c.eta;
    EXPECT_NEAR(row.weight,
                -(LogitRow(c.y, c.n, c.eta + h).resid -
                  LogitRow(c.y, c.n, c.eta - h).resid) /
                    (2 * h),
                1e-6 * (1 + row.weight))
        << c.eta;
  }
  for (double eta : {-800.0, 800.0}) {
    const LogitRow row(1.0, 2.0, eta);
    EXPECT_TRUE(std::isfinite(row.lp));
    EXPECT_NEAR(row.lp, eta > 0 ? eta - 2 * eta : eta, 1e-9);
    EXPECT_NEAR(row.resid, eta > 0 ? -1.0 : 1.0, 1e-12);
    EXPECT_GE(row.weight, 0.0);
  }
}

TEST(LogisticMode, FitsTheModeAndItsCurvature) {
  SmallFixture f;
  std::unique_ptr<CountRegression> u = f.update();
  ASSERT_TRUE(u->ready());
  const arma::vec m = u->mode();
  const double h = 1e-4;
  arma::mat H(2, 2);
  for (int k = 0; k < 2; ++k) {
    arma::vec e(2, arma::fill::zeros);
    e[k] = h;
    EXPECT_NEAR((f.lp(m + e) - f.lp(m - e)) / (2 * h), 0.0, 1e-7);
    for (int l = 0; l < 2; ++l) {
      arma::vec g(2, arma::fill::zeros);
      g[l] = h;
      H(k, l) = -(f.lp(m + e + g) - f.lp(m + e - g) - f.lp(m - e + g) +
                  f.lp(m - e - g)) /
                (4 * h * h);
    }
  }
  const arma::mat L = u->precision_factor();
  EXPECT_LT(arma::abs(L * L.t() - H).max(), 1e-5 * arma::abs(H).max());
  // the binomial terms that do not depend on b cancel in every ratio
  const arma::vec a{0.3, -0.4};
  EXPECT_NEAR(u->log_post(a.memptr(), f.off.memptr()) -
                  u->log_post(m.memptr(), f.off.memptr()),
              f.lp(a) - f.lp(m), 1e-10);
}

TEST(LogisticMode, AcceptsByTheIndependenceRatio) {
  // Proposal and ratio worked by hand from the script; a uniform just
  // either side of the ratio accepts or rejects, and only an acceptance
  // moves b and the probabilities.
  for (bool accept : {true, false}) {
    SmallFixture f;
    std::unique_ptr<CountRegression> u = f.update();
    ASSERT_TRUE(u->ready());
    // from the mode, where the weight pi / q is high
    f.b = u->mode();
    ScriptedRng none;
    f.predictor.jump(none);
    const arma::vec b0 = f.b;
    const arma::mat prob0 = f.prob;
    // the first candidate whose ratio is below 1 (so either uniform tells)
    const double lw0 = f.lp(b0) - u->log_q(b0.memptr());
    std::deque<double> z;
    for (const ProposalScript& c : rank_proposals(f, *u))
      if (c.log_weight < lw0) z = c.normals;
    ASSERT_FALSE(z.empty());
    double chi = 0.0;
    for (int k = 0; k < CountRegression::kDf; ++k) chi += z[2 + k] * z[2 + k];
    const arma::mat L = u->precision_factor();
    const arma::vec w =
        arma::solve(arma::trimatu(L.t()), arma::vec{z[0], z[1]});
    const arma::vec b1 = u->mode() + std::sqrt(CountRegression::kDf / chi) * w;
    auto log_q = [&](const arma::vec& x) {
      const double q = arma::accu(arma::square(L.t() * (x - u->mode())));
      return -0.5 * (CountRegression::kDf + 2.0) *
             std::log1p(q / CountRegression::kDf);
    };
    const double ratio = f.lp(b1) - f.lp(b0) + log_q(b0) - log_q(b1);
    ASSERT_LT(ratio, 0.0) << "the script must give a ratio below 1";
    LogisticMode mode(std::move(u),
                      std::unique_ptr<tessel::Update>(new CountingUpdate));
    ScriptedRng rng(z, {std::exp(ratio) * (accept ? 0.999 : 1.001)});
    mode.step(rng, false);
    EXPECT_EQ(rng.uniform_draws, 1);
    EXPECT_EQ(rng.normal_draws, 2 + CountRegression::kDf);
    if (accept) {
      EXPECT_LT(arma::abs(f.b - b1).max(), 1e-12);
      for (arma::uword i = 0; i < f.X.n_rows; ++i)
        EXPECT_NEAR(
            f.prob[i],
            1.0 / (1.0 + std::exp(-arma::dot(f.X.row(i), b1) - f.off[i])),
            1e-12);
    } else {
      EXPECT_EQ(arma::abs(f.b - b0).max(), 0.0);
      EXPECT_EQ(arma::abs(f.prob - prob0).max(), 0.0);
    }
    EXPECT_EQ(mode.acceptance(), accept ? 1.0 : 0.0);
  }
}

TEST(LogisticMode, DrawsMatchQuadrature) {
  // One coefficient (Bernoulli with an offset, few rows: skewed) and two
  // (binomial counts), moments by quadrature on a grid against a chain.
  Fixture one(arma::mat(6, 1, arma::fill::ones), {1, 0, 1, 1, 0, 1},
              arma::vec(6, arma::fill::ones), {0.0, 0.5, -0.3, 1.0, 0.2, 0.0},
              arma::vec{0.0});
  one.t0 = 0.1;
  SmallFixture two;
  two.t0 = 1.0;
  for (Fixture* f : {&one, static_cast<Fixture*>(&two)}) {
    const arma::uword p = f->b.n_elem;
    const double lo = -10.0, hi = 10.0;
    const int G = p == 1 ? 4001 : 641;
    const double step = (hi - lo) / (G - 1);
    const int cells = p == 1 ? G : G * G;
    auto point = [&](int k) {
      arma::vec at(p);
      at[0] = lo + step * (k % G);
      if (p == 2) at[1] = lo + step * (k / G);
      return at;
    };
    double top = -INFINITY;
    std::vector<double> lps(cells);
    for (int k = 0; k < cells; ++k)
      top = std::max(top, lps[k] = f->lp(point(k)));
    arma::vec mean(p, arma::fill::zeros), second(p, arma::fill::zeros);
    double total = 0.0;
    for (int k = 0; k < cells; ++k) {
      const double w = std::exp(lps[k] - top);
      total += w;
      mean += w * point(k);
      second += w * arma::square(point(k));
    }
    mean /= total;
    const arma::vec var = second / total - arma::square(mean);
    LogisticMode u(f->update(),
                   std::unique_ptr<tessel::Update>(new CountingUpdate));
    StdRng rng(7);
    // adapted first: the proposals' centre is then shifted off the mode
    for (int s = 0; s < 400; ++s) u.step(rng, true);
    u.freeze();
    ASSERT_FALSE(u.handed_over());
    std::vector<std::vector<double>> trace(p), squares(p);
    for (int s = 0; s < 20000; ++s) {
      u.step(rng, false);
      for (arma::uword k = 0; k < p; ++k) {
        trace[k].push_back(f->b[k]);
        squares[k].push_back((f->b[k] - mean[k]) * (f->b[k] - mean[k]));
      }
    }
    EXPECT_GT(u.acceptance(), 0.5) << p;
    for (arma::uword k = 0; k < p; ++k) {
      const tessel_test::ChainMean m = tessel_test::batch_mean(trace[k]);
      EXPECT_NEAR(m.mean, mean[k], 4.0 * m.se) << p << ", b" << k;
      const tessel_test::ChainMean v = tessel_test::batch_mean(squares[k]);
      EXPECT_NEAR(v.mean, var[k], 4.0 * v.se) << p << ", b" << k;
    }
  }
}

TEST(LogisticMode, HandsOverToTheExactUpdate) {
  // No mode (separated data under a flat prior): the exact update moves
  // the node every sweep, and the fit is not retried until the
  // conditioning moves.
  {
    Fixture sep(arma::mat{{1, -1}, {1, -0.5}, {1, 0.5}, {1, 1}}, {0, 0, 1, 1},
                arma::vec(4, arma::fill::ones), arma::vec(4, arma::fill::zeros),
                {0.0, 0.0});
    sep.t0 = 0.0;
    CountingUpdate* exact = new CountingUpdate;
    LogisticMode u(sep.update(), std::unique_ptr<tessel::Update>(exact));
    ScriptedRng rng;
    for (int s = 0; s < 5; ++s) u.step(rng, true);
    EXPECT_EQ(exact->steps, 5);
    EXPECT_EQ(rng.normal_draws + rng.uniform_draws, 0);
    EXPECT_FALSE(u.mode().fitted() && u.mode().suited());
    EXPECT_EQ(u.mode().fits(), 1);
  }
  // An acceptance over adaptation below the threshold hands the node over
  // for good at freeze(); at or above it the proposals carry on. The
  // script: proposals ranked by their importance weight pi / q, a uniform
  // of 1e-300 accepting and one of 1 rejecting a proposal below the
  // current state's weight; 1 accepted in 4, or 3 in 4.
  for (bool low : {true, false}) {
    SmallFixture f;
    std::unique_ptr<CountRegression> fit = f.update();
    ASSERT_TRUE(fit->ready());
    const std::vector<ProposalScript> ranked = rank_proposals(f, *fit);
    CountingUpdate* exact = new CountingUpdate;
    LogisticMode u(std::move(fit), std::unique_ptr<tessel::Update>(exact));
    ScriptedRng rng;
    const std::vector<std::pair<int, bool>> steps =
        low ? std::vector<std::pair<int, bool>>{{0, true},
                                                {1, false},
                                                {2, false},
                                                {3, false}}
            : std::vector<std::pair<int, bool>>{
                  {3, true}, {2, true}, {0, true}, {1, false}};
    for (const auto& st : steps) {
      for (double z : ranked[st.first].normals) rng.push_normals({z});
      rng.push_uniforms({st.second ? 1e-300 : 1.0});
    }
    for (int s = 0; s < 4; ++s) u.step(rng, true);
    EXPECT_EQ(u.adapting_acceptance(), low ? 0.25 : 0.75);
    u.freeze();
    EXPECT_EQ(exact->frozen, 1);
    EXPECT_EQ(u.handed_over(), low);
    ScriptedRng after;
    after.repeat(0.1, 0.5);
    u.step(after, false);
    EXPECT_EQ(exact->steps, low ? 1 : 0);
    EXPECT_EQ(after.uniform_draws, low ? 0 : 1);
  }
}

TEST(LogisticMode, LogPosteriorOverManyRowsWithOneNumberOfTrials) {
  // One number of trials takes the rows' log(1 + e^-|eta|) as logarithms
  // of running products, one per 256 rows: over 1,000 rows with |eta| up
  // to 40 (factors from 1 to 2) it must equal the rows' own sum.
  const arma::uword N = 1000;
  arma::mat X(N, 2);
  arma::mat y(N, 1);
  for (arma::uword i = 0; i < N; ++i) {
    X.at(i, 0) = 1.0;
    X.at(i, 1) = -40.0 + 80.0 * static_cast<double>(i) / (N - 1);
    y[i] = static_cast<double>((i * 7) % 4);
  }
  arma::vec b = {0.3, 0.9};
  tessel::DynamicStochastic<arma::vec> node(b);
  const double zero = 0.0, t0 = 0.5, trials = 3.0;
  CountFamily family;
  family.logit = true;
  family.trials = LiveOperand::of(trials);
  CountRegression u(Blanket(&node, {}, {}), b.memptr(), 2,
                    NormalPrior{LiveOperand::of(zero), LiveOperand::of(t0)}, X,
                    y, family);
  double expected = -0.5 * t0 * arma::dot(b, b);
  for (arma::uword i = 0; i < N; ++i)
    expected += LogitRow::log_lik(y[i], trials, arma::dot(X.row(i), b));
  EXPECT_NEAR(u.log_post(b.memptr(), nullptr), expected,
              1e-12 * std::fabs(expected));
}
