// Categorical K-point draws: against the closed form, one pass per
// category for conditionally independent elements, impossible categories.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/updates/categorical_gibbs.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::CategoricalGibbs;
using tessel::ElementTerm;
using tessel_test::FnDeterministic;
using tessel_test::FnElements;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;

namespace {

TEST(DrawCategory, InvertsTheCumulativeProbabilities) {
  // probabilities 0.2, 0.5, 0.3 (unnormalised logs)
  const double lp[] = {std::log(2.0) + 7, std::log(5.0) + 7, std::log(3.0) + 7};
  struct Case {
    double u, c;
  } cases[] = {{0.0, 1},   {0.199, 1}, {0.201, 2},
               {0.699, 2}, {0.701, 3}, {0.999999, 3}};
  for (const Case& c : cases)
    EXPECT_EQ(tessel::draw_category(lp, 3, 1, c.u), c.c) << c.u;
  const double nan = std::nan("");
  const double some[] = {-HUGE_VAL, nan, 0.0};
  EXPECT_EQ(tessel::draw_category(some, 3, 1, 0.0), 3);
  EXPECT_EQ(tessel::draw_category(some, 3, 1, 0.99), 3);
  const double none[] = {-HUGE_VAL, nan};
  EXPECT_EQ(tessel::draw_category(none, 2, 1, 0.5), 0);
  // strided: the second unit of two
  const double two[] = {0.0, -HUGE_VAL, 0.0, 0.0};
  EXPECT_EQ(tessel::draw_category(two + 1, 2, 2, 0.1), 2);
}

// Three elements of K = 3, each with its own conditional: the prior
// weights times a child term of its own, read through a mirror.
TEST(CategoricalGibbs, ElementTermsMatchTheClosedForm) {
  arma::vec z = {1, 1, 1};
  tessel::DynamicStochastic<arma::vec> node(z);
  arma::mat copy(3, 1, arma::fill::zeros);
  FnDeterministic mirror(copy, [&](arma::mat& c) { c.col(0) = z; });
  const double w[] = {0.2, 0.3, 0.5};
  const double like[3][3] = {{1, 2, 3}, {4, 1, 1}, {1, 1, 8}};
  FnElements prior(3, [&](arma::uword i) {
    return std::log(w[static_cast<int>(z[i]) - 1]);
  });
  FnElements child(3, [&](arma::uword i) {
    return std::log(like[i][static_cast<int>(copy(i, 0)) - 1]);
  });
  std::vector<ElementTerm> terms = {{&prior, {0, 1, 2}}, {&child, {0, 1, 2}}};
  CategoricalGibbs gibbs(Blanket(&node, {&mirror}, {&prior, &child}),
                         z.memptr(), 3, 3, {0, 1, 2}, terms);
  // the closed forms: p_ic proportional to w_c like_ic
  double cum[3][3];
  for (int i = 0; i < 3; ++i) {
    double total = 0, run = 0;
    for (int c = 0; c < 3; ++c) total += w[c] * like[i][c];
    for (int c = 0; c < 3; ++c) cum[i][c] = (run += w[c] * like[i][c] / total);
  }
  // just below and above each boundary
  for (int c = 0; c < 3; ++c) {
    const double below = c == 0 ? 1e-9 : cum[0][c - 1] + 1e-9;
    ScriptedRng rng({}, {below, cum[1][c] - 1e-9, cum[2][c] - 1e-9});
    gibbs.step(rng, false);
    EXPECT_EQ(z[0], c + 1);
    EXPECT_EQ(z[1], c + 1);
    EXPECT_EQ(z[2], c + 1);
    EXPECT_EQ(copy(2, 0), c + 1);  // descendants follow the draws
    EXPECT_EQ(rng.uniform_draws, 3);
  }
  // one pass of each density per category, for all elements together
  prior.passes = child.passes = 0;
  ScriptedRng rng({}, {0.5, 0.5, 0.5});
  gibbs.step(rng, false);
  EXPECT_EQ(prior.passes, 3);
  EXPECT_EQ(child.passes, 3);
}

TEST(CategoricalGibbs, FrequenciesMatchTheConditional) {
  double z = 1;
  tessel::DynamicStochastic<double> node(z);
  const double p[] = {0.1, 0.6, 0.3, 0.0};  // category 4 impossible
  FnLikelihood density([&] { return std::log(p[static_cast<int>(z) - 1]); });
  CategoricalGibbs gibbs(Blanket(&node, {}, {&density}), &z, 1, 4, {}, {});
  tessel_test::StdRng rng(11);
  std::vector<double> count(4, 0.0);
  const int n = 40000;
  for (int t = 0; t < n; ++t) {
    gibbs.step(rng, false);
    count[static_cast<int>(z) - 1] += 1;
  }
  for (int c = 0; c < 4; ++c) {
    const double se = std::sqrt(p[c] * (1 - p[c]) / n);
    EXPECT_NEAR(count[c] / n, p[c], 4 * se + 1e-12) << c;
  }
}

TEST(CategoricalGibbs, UnitsOfSeveralElementsAndImpossibleStates) {
  // elements 0 and 1 share a child (one unit); element 2 alone
  arma::vec z = {1, 1, 2};
  tessel::DynamicStochastic<arma::vec> node(z);
  // the shared child allows only z0 == z1; element 2 cannot be anything
  FnElements child(2, [&](arma::uword i) {
    if (i == 0) return z[0] == z[1] ? 0.0 : -HUGE_VAL;
    return -HUGE_VAL;
  });
  std::vector<ElementTerm> terms = {{&child, {0, 1}}};
  CategoricalGibbs gibbs(Blanket(&node, {}, {&child}), z.memptr(), 3, 2,
                         {0, 0, 1}, terms);
  // pass 1 moves z0 (given z1 = 1) and z2; pass 2 moves z1 (given z0)
  ScriptedRng rng({}, {0.99, 0.99, 0.99});
  gibbs.step(rng, false);
  EXPECT_EQ(z[0], 1);  // only z0 = z1 = 1 is possible
  EXPECT_EQ(z[1], 1);
  EXPECT_EQ(z[2], 2);  // impossible everywhere: stays
}

}  // namespace
