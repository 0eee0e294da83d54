// Tests of the Dirichlet kernel and of the log-ratio proposal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "distributions/dirichlet.h"
#include "scripted_rng.h"

namespace {

using tessel::ExactLog;
using tessel_test::ScriptedRng;

const double kInf = std::numeric_limits<double>::infinity();

double reference(const arma::rowvec& x, const arma::rowvec& a) {
  double s = std::lgamma(arma::accu(a));
  for (arma::uword c = 0; c < x.n_elem; ++c)
    s += (a(c) - 1.0) * std::log(x(c)) - std::lgamma(a(c));
  return s;
}

TEST(DirichletKernel, RowsAndAlphaShapes) {
  const arma::mat x = {{0.2, 0.3, 0.5}, {0.6, 0.1, 0.3}};
  const arma::mat a = {{2.0, 3.0, 4.0}, {0.5, 1.0, 6.0}};
  const arma::vec shared = {2.0, 3.0, 4.0};
  EXPECT_NEAR((tessel::dirichlet_logp<arma::mat, arma::mat, ExactLog>(x, a)),
              reference(x.row(0), a.row(0)) + reference(x.row(1), a.row(1)),
              1e-12);
  EXPECT_NEAR(
      (tessel::dirichlet_logp<arma::mat, arma::vec, ExactLog>(x, shared)),
      reference(x.row(0), a.row(0)) + reference(x.row(1), a.row(0)), 1e-12);
  const arma::vec v = {0.2, 0.3, 0.5};
  EXPECT_NEAR((tessel::dirichlet_logp<arma::vec, double, ExactLog>(v, 1.0)),
              std::lgamma(3.0), 1e-12);
}

TEST(DirichletKernel, OffTheSimplex) {
  const arma::vec off = {0.5, 0.6};
  const arma::vec zero = {0.0, 1.0};
  const arma::vec ok = {0.4, 0.6};
  EXPECT_EQ((tessel::dirichlet_logp<arma::vec, double, ExactLog>(off, 1.0)),
            -kInf);
  EXPECT_EQ((tessel::dirichlet_logp<arma::vec, double, ExactLog>(ok, 0.0)),
            -kInf);
  // a zero component: in the support under the exact logarithm with
  // alpha = 1, never under the table one
  EXPECT_NEAR((tessel::dirichlet_logp<arma::vec, double, ExactLog>(zero, 1.0)),
              0.0, 1e-12);
  // alpha < 1: the density is infinite at 0, never a state to score or keep
  EXPECT_EQ((tessel::dirichlet_logp<arma::vec, double, ExactLog>(zero, 0.5)),
            -kInf);
  EXPECT_EQ(
      (tessel::dirichlet_logp<arma::vec, double, tessel::FastLog>(zero, 1.0)),
      -kInf);
}

// One term per simplex; a row off the simplex is -Inf alone.
TEST(DirichletKernel, RowsScoredOneByOne) {
  const arma::mat x = {{0.2, 0.3, 0.5}, {0.6, 0.6, 0.3}, {0.6, 0.1, 0.3}};
  const arma::vec shared = {2.0, 3.0, 4.0};
  double out[3] = {0.0, 0.0, 0.0};
  tessel::dirichlet_rows<arma::mat, arma::vec, ExactLog>(x, shared, out);
  EXPECT_NEAR(out[0], reference(x.row(0), shared.t()), 1e-12);
  EXPECT_EQ(out[1], -kInf);
  EXPECT_NEAR(out[2], reference(x.row(2), shared.t()), 1e-12);
  const arma::vec v = {0.2, 0.3, 0.5};
  double one = 1.0;
  tessel::dirichlet_rows<arma::vec, double, ExactLog>(v, 1.0, &one);
  EXPECT_NEAR(one, 1.0 + std::lgamma(3.0), 1e-12);
}

TEST(SimplexJump, StepsOnTheLogRatiosWithTheirJacobian) {
  double x[3] = {0.2, 0.3, 0.5};
  ScriptedRng rng({0.1, -0.2}, {});
  const double h = tessel::simplex_jump_impl(rng, x, 3, 1, 0.5);
  const double y1 = std::log(0.2 / 0.5) + 0.05;
  const double y2 = std::log(0.3 / 0.5) - 0.1;
  const double z = 1.0 + std::exp(y1) + std::exp(y2);
  EXPECT_NEAR(x[0], std::exp(y1) / z, 1e-15);
  EXPECT_NEAR(x[1], std::exp(y2) / z, 1e-15);
  EXPECT_NEAR(x[2], 1.0 / z, 1e-15);
  EXPECT_NEAR(x[0] + x[1] + x[2], 1.0, 1e-15);
  EXPECT_NEAR(h, std::log(x[0] * x[1] * x[2]) - std::log(0.2 * 0.3 * 0.5),
              1e-12);
  EXPECT_EQ(rng.normal_draws, 2);
  // the opposite steps lead back, with the opposite Hastings term
  ScriptedRng back({-0.1, 0.2}, {});
  EXPECT_NEAR(tessel::simplex_jump_impl(back, x, 3, 1, 0.5), -h, 1e-12);
  EXPECT_NEAR(x[0], 0.2, 1e-14);
  EXPECT_NEAR(x[1], 0.3, 1e-14);
}

TEST(SimplexJump, NodeMovesEveryRowAndRevertRestores) {
  arma::mat x = {{0.2, 0.8}, {0.5, 0.5}};
  tessel::DirichletStochastic<arma::mat> node(x);
  node.setScale(1.0);
  ScriptedRng rng({0.3, -0.4}, {});
  node.preserve();
  node.jump(rng);
  EXPECT_NEAR(x(0, 0), 1.0 / (1.0 + std::exp(-(std::log(0.25) + 0.3))), 1e-15);
  EXPECT_NEAR(x(1, 0), 1.0 / (1.0 + std::exp(0.4)), 1e-15);
  EXPECT_NEAR(x(0, 0) + x(0, 1), 1.0, 1e-15);
  EXPECT_NE(node.hastings(), 0.0);
  node.revert();
  EXPECT_EQ(x(0, 0), 0.2);
  EXPECT_EQ(x(1, 1), 0.5);
  // a zero component cannot be mapped to log-ratios: no move, no draw
  double edge[2] = {0.0, 1.0};
  ScriptedRng none;
  EXPECT_EQ(tessel::simplex_jump_impl(none, edge, 2, 1, 1.0), 0.0);
  EXPECT_EQ(none.normal_draws, 0);
  // a step that underflows a component to 0 is refused through -Inf
  double tiny[2] = {1e-300, 1.0 - 1e-300};
  ScriptedRng down({-200.0}, {});
  EXPECT_EQ(tessel::simplex_jump_impl(down, tiny, 2, 1, 1.0), -kInf);
}

}  // namespace
