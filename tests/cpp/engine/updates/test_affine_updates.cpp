// Updates that see through expressions: exact Gaussian draws through an
// affine mean whose other terms move, of one node or of several drawn in
// one block, and element-wise slice steps taken in lock step.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "engine/updates/conjugate_normal_affine.h"
#include "engine/updates/elementwise_slice.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::AffineMap;
using tessel::Blanket;
using tessel::LiveOperand;
using tessel_test::FnDeterministic;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

using tessel_test::FnElements;

namespace {

// Index i describes one term: row output[i] of the mean takes coef[i] times the value numbered
// element[i]. The lists run in parallel and the rows must not decrease, since
// ConjugateNormalAffine refuses output {1, 0}. Nothing is checked here, so a bad map shows up only
// in the constructor that receives it.
AffineMap map_of(std::vector<arma::uword> output,
                 std::vector<arma::uword> element, std::vector<double> coef,
                 arma::uword rows) {
  AffineMap m;
  m.output = std::move(output);
  m.element = std::move(element);
  m.coef = std::move(coef);
  m.rows = rows;
  return m;
}

// mean_k = coef_k * b[element_k] + rest_k, one element per row.
struct SeparableFixture {
  arma::vec b = {0.7, -0.3};
  arma::vec rest = {0.5, -1.0, 2.0};
  arma::mat mean = arma::mat(3, 1);
  // The node reads b and mu writes mean, so both are declared first: members are built in
  // declaration order. The lambda in mu also captures this, so a copy of the fixture would still
  // compute from the old object's b and rest.
  tessel::DynamicStochastic<arma::vec> node{b};
  FnDeterministic mu{mean, [this](arma::mat& m) {
                       m(0, 0) = 1.0 * b[0] + rest[0];
                       m(1, 0) = 2.0 * b[0] + rest[1];
                       m(2, 0) = 3.0 * b[1] + rest[2];
                     }};
  arma::vec y = {1.0, 2.0, 3.0};
  double zero = 0.0, one = 1.0, tau = 2.0;
  // The generator is declared last but already exists, because the body runs after every member is
  // built. The call makes mean agree with b and rest before the first step: (0.7 + 0.5, 1.4 - 1,
  // -0.9 + 2) = (1.2, 0.4, 1.1).
  SeparableFixture() { mu.jump(rng_unused); }
  // The map given here must repeat the coefficients written in mu's lambda. Rows 0 and 1 read only
  // b[0] and row 2 only b[1], so the two elements have no row in common and each has a scalar
  // precision. The update gets raw pointers into the fixture, which must therefore outlive it.
  tessel::ConjugateNormalAffine update() {
    return tessel::ConjugateNormalAffine(
        Blanket(&node, {&mu}, {}), b.memptr(), 2,
        tessel::NormalPrior{LiveOperand::of(zero), LiveOperand::of(one)},
        map_of({0, 1, 2}, {0, 0, 1}, {1.0, 2.0, 3.0}, 3), mean,
        tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(tau)});
  }
  ScriptedRng rng_unused;
};

TEST(ConjugateNormalAffine, DrawsEachElementFromTheResidualOfTheRest) {
  SeparableFixture f;
  tessel::ConjugateNormalAffine update = f.update();
  // A step takes one normal per element. The first two move the draw off the conditional mean by z
  // / sqrt(precision); the two zeros make the second step land on the mean exactly.
  ScriptedRng rng({0.5, -1.0, 0.0, 0.0}, {});
  update.step(rng, false);
  // b0: precision 1 + 2 (1 + 4), sum 2 (1 (1 - 0.5) + 2 (2 + 1));
  // b1: precision 1 + 2 * 9, sum 2 * 3 (3 - 2)
  EXPECT_NEAR(f.b[0], 13.0 / 11.0 + 0.5 / std::sqrt(11.0), 1e-12);
  EXPECT_NEAR(f.b[1], 6.0 / 19.0 - 1.0 / std::sqrt(19.0), 1e-12);
  EXPECT_NEAR(f.mean(2, 0), 3.0 * f.b[1] + 2.0, 1e-12);
  // another node moved the rest and recomputed the mean: the next draw
  // reads the new residual without evaluating anything
  f.rest = {0.0, 0.0, 0.0};
  // The update is never handed rest; it can only recover it from mean less the mapped terms. So
  // mean has to be recomputed after rest changes and before the next step. With rest at zero the
  // sum for b[0] is 2 (1 * 1 + 2 * 2) = 10 over precision 11.
  f.mu.jump(rng);
  // Read after the manual jump, so that the final check counts only what the second step itself
  // runs.
  const int jumps = f.mu.jumps;
  update.step(rng, false);
  EXPECT_NEAR(f.b[0], 2.0 * (1.0 + 4.0) / 11.0, 1e-12);
  EXPECT_NEAR(f.b[1], 18.0 / 19.0, 1e-12);
  EXPECT_EQ(f.mu.jumps, jumps + 1);  // the refresh after the draw only
}

TEST(ConjugateNormalAffine, CoupledElementsShareOneSystem) {
  // mean = X b + rest with a dense 3 x 2 X: Q = I + tau X'X,
  // r = tau X'(y - rest); zero normals draw the mean Q^-1 r
  arma::mat X = {{1.0, 2.0}, {-1.0, 0.5}, {3.0, 1.0}};
  arma::vec b = {1.0, 1.0}, rest = {0.3, -0.2, 1.0}, y = {1.0, -2.0, 4.0};
  arma::mat mean(3, 1);
  tessel::DynamicStochastic<arma::vec> node(b);
  FnDeterministic mu(mean, [&](arma::mat& m) { m.col(0) = X * b + rest; });
  // With zero normals only the conditional mean is tested, so the expected value needs no Cholesky
  // factor and does not depend on how the noise is shared between the elements.
  ScriptedRng rng({0.0, 0.0}, {});
  mu.jump(rng);
  double zero = 0.0, one = 1.0, tau = 0.5;
  tessel::ConjugateNormalAffine update(
      Blanket(&node, {&mu}, {}), b.memptr(), 2,
      tessel::NormalPrior{LiveOperand::of(zero), LiveOperand::of(one)},
      map_of({0, 0, 1, 1, 2, 2}, {0, 1, 0, 1, 0, 1},
             {1.0, 2.0, -1.0, 0.5, 3.0, 1.0}, 3),
      mean, tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(tau)});
  update.step(rng, false);
  // The off-diagonal term is 0.5 (1 * 2 - 1 * 0.5 + 3 * 1) = 2.25 beside diagonals of 6.5 and
  // 3.625. Drawing the two elements as if they were independent would therefore miss the expected
  // values. The prior mean is zero, so the right-hand side has no prior term.
  const arma::mat Q = arma::eye(2, 2) + tau * X.t() * X;
  const arma::vec expected = arma::solve(Q, tau * X.t() * (y - rest));
  EXPECT_NEAR(b[0], expected[0], 1e-12);
  EXPECT_NEAR(b[1], expected[1], 1e-12);
}

TEST(ConjugateNormalAffine, AFailureAfterTheDrawRestoresNodeAndMean) {
  SeparableFixture f;
  tessel::ConjugateNormalAffine update = f.update();
  // It is bound to the same matrix as f.mu but throws when run, so the step fails at the refresh
  // that follows the draw, when b has already been overwritten.
  FnDeterministic failing(
      f.mean, [&](arma::mat&) { throw std::logic_error("recompute failed"); });
  tessel::ConjugateNormalAffine broken(
      Blanket(&f.node, {&failing}, {}), f.b.memptr(), 2,
      tessel::NormalPrior{LiveOperand::of(f.zero), LiveOperand::of(f.one)},
      map_of({0, 1, 2}, {0, 0, 1}, {1.0, 2.0, 3.0}, 3), f.mean,
      tessel::NormalChild{LiveOperand::of(f.y), LiveOperand::of(f.tau)});
  const arma::mat before = f.mean;
  ScriptedRng rng;
  rng.repeat(1.0, 0.5);
  EXPECT_THROW(broken.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(f.b[0], 0.7);
  EXPECT_DOUBLE_EQ(f.b[1], -0.3);
  // Running the descendant again would only throw again, so the old mean cannot come from a
  // recomputation. The zero tolerance accepts just the values held before the step.
  EXPECT_TRUE(arma::approx_equal(f.mean, before, "absdiff", 0.0));
}

// mean = alpha + beta * x + rest over 3 rows, alpha and beta separate
// nodes with their own priors.
struct BlockFixture {
  // Values near 2000 with a spread of 7 make the columns 1 and x almost parallel, so Q is badly
  // conditioned and the solve loses digits. Tests on this fixture compare draws to a relative 1e-8
  // or 1e-9, not to 1e-12.
  arma::vec x = {1998.0, 2001.0, 2005.0};
  arma::vec rest = {0.1, -0.2, 0.3};
  arma::vec y = {1.0, 1.5, 2.5};
  double alpha = 0.5, beta = 0.1;
  arma::mat mean = arma::mat(3, 1);
  tessel::DynamicStochastic<double> a_node{alpha};
  tessel::DynamicStochastic<double> b_node{beta};
  FnDeterministic mu{
      mean, [this](arma::mat& m) { m.col(0) = alpha + beta * x + rest; }};
  double m_a = 1.0, t_a = 0.01, m_b = -1.0, t_b = 2.0, tau = 4.0;
  BlockFixture() { mu.jump(rng_unused); }
  // Element 0 is alpha and element 1 is beta, the order in which update() lists the members;
  // swapping either list alone would attach x to alpha. The coefficients are copied from x at the
  // call, so a later change to x would not reach a map already built.
  AffineMap map() const {
    return map_of({0, 0, 1, 1, 2, 2}, {0, 1, 0, 1, 0, 1},
                  {1.0, x[0], 1.0, x[1], 1.0, x[2]}, 3);
  }
  // The descendant is a parameter so that a test can put a failing one in place of mu. Passing
  // fixed_rows as true is valid only while x, y and rest stay as they are, because sums over the
  // rows are then reused between steps.
  tessel::ConjugateNormalBlock update(FnDeterministic* descendant,
                                      bool fixed_rows = false) {
    Blanket b(&a_node, {descendant}, {});
    // The blanket is built around a_node alone, yet the step also writes beta. Adding b_node
    // brings beta under the same save and restore, without which a failed step would put back
    // alpha only.
    b.add_moved(&b_node);
    return tessel::ConjugateNormalBlock(
        std::move(b),
        {tessel::BlockMember{
             &alpha, 1,
             tessel::NormalPrior{LiveOperand::of(m_a), LiveOperand::of(t_a)}},
         tessel::BlockMember{
             &beta, 1,
             tessel::NormalPrior{LiveOperand::of(m_b), LiveOperand::of(t_b)}}},
        map(), mean,
        tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(tau)},
        fixed_rows);
  }
  ScriptedRng rng_unused;
};

TEST(ConjugateNormalBlock, SumsKeptOverFixedRowsDrawAsSumsOverTheRows) {
  // Fixed data and rest: the sums taken at the first step serve every
  // later one, the members and the precision having moved in between.
  BlockFixture kept, rows;
  tessel::ConjugateNormalBlock from_sums = kept.update(&kept.mu, true);
  tessel::ConjugateNormalBlock over_rows = rows.update(&rows.mu);
  ScriptedRng rng_kept, rng_rows;
  // Both generators get the same normals, so a difference between the two fixtures can only come
  // from how the sums are formed. The precision runs through 4, 7, 10 and 13, so kept sums with
  // the first tau multiplied in would part from the row-wise ones at k = 1.
  for (int k = 0; k < 4; ++k) {
    rng_kept.push_normals({0.7 - k, 1.2 * k});
    rng_rows.push_normals({0.7 - k, 1.2 * k});
    kept.tau = rows.tau = 4.0 + 3.0 * k;
    from_sums.step(rng_kept, false);
    over_rows.step(rng_rows, false);
    EXPECT_NEAR(kept.alpha, rows.alpha, 1e-9 * std::fabs(rows.alpha));
    EXPECT_NEAR(kept.beta, rows.beta, 1e-9 * std::fabs(rows.beta));
    EXPECT_NEAR(kept.mean(1, 0), rows.mean(1, 0), 1e-9);
  }
}

TEST(ConjugateNormalBlock, DrawsTheMembersFromTheirJointConditional) {
  // Q = diag(t_a, t_b) + tau A'A, r = (t_a m_a, t_b m_b) + tau A'(y - rest),
  // A = [1 x]; the draw is Q^-1 r + L'^-1 z with L L' = Q
  BlockFixture f;
  tessel::ConjugateNormalBlock update = f.update(&f.mu);
  const arma::mat A = arma::join_rows(arma::ones(3), f.x);
  // Traced for alpha: the diagonal entry is 0.01 + 4 * 3 = 12.01, the coupling to beta is 4 (1998
  // + 2001 + 2005) = 24016, and the first entry of r is 0.01 * 1 + 4 (0.9 + 1.7 + 2.2) = 19.21.
  const arma::mat Q =
      arma::diagmat(arma::vec{f.t_a, f.t_b}) + f.tau * A.t() * A;
  const arma::vec r =
      arma::vec{f.t_a * f.m_a, f.t_b * f.m_b} + f.tau * A.t() * (f.y - f.rest);
  const arma::vec z = {0.7, -1.2};
  // Armadillo's chol returns the upper factor R with R'R = Q, so R is L' and solving R against z
  // gives noise with covariance Q^-1. Using the lower factor would give the same mean but a
  // different draw for the same z.
  const arma::vec expected =
      arma::solve(Q, r) + arma::solve(arma::trimatu(arma::chol(Q)), z);
  ScriptedRng rng({z[0], z[1]}, {});
  update.step(rng, false);
  EXPECT_NEAR(f.alpha, expected[0], 1e-8 * std::fabs(expected[0]));
  EXPECT_NEAR(f.beta, expected[1], 1e-8 * std::fabs(expected[1]) + 1e-12);
  EXPECT_NEAR(f.mean(2, 0), f.alpha + f.beta * f.x[2] + f.rest[2], 1e-9);
}

TEST(ConjugateNormalBlock, ElementsThatShareNoRowAreSeparateSystems) {
  // mean_k = a[g_k] + b[g_k] * x_k over two groups: the sets {a1, b1} and
  // {a2, b2}; zero normals draw the conditional mean of the whole system,
  // which is block diagonal
  arma::vec a = {0.0, 0.0}, b = {0.0, 0.0};
  const arma::vec x = {1.0, 2.0, -1.0, 3.0}, y = {1.0, 2.5, 0.5, -1.0};
  const std::vector<arma::uword> g = {0, 0, 1, 1};
  arma::mat mean(4, 1);
  tessel::DynamicStochastic<arma::vec> a_node(a), b_node(b);
  FnDeterministic mu(mean, [&](arma::mat& m) {
    for (arma::uword k = 0; k < 4; ++k) m(k, 0) = a[g[k]] + b[g[k]] * x[k];
  });
  ScriptedRng rng({0.0, 0.0, 0.0, 0.0}, {});
  mu.jump(rng);
  double zero = 0.0, one = 1.0, tau = 2.0;
  Blanket blanket(&a_node, {&mu}, {});
  blanket.add_moved(&b_node);
  // elements: a1 a2 b1 b2, by output row
  tessel::ConjugateNormalBlock update(
      std::move(blanket),
      {tessel::BlockMember{
           a.memptr(), 2,
           tessel::NormalPrior{LiveOperand::of(zero), LiveOperand::of(one)}},
       tessel::BlockMember{
           b.memptr(), 2,
           tessel::NormalPrior{LiveOperand::of(zero), LiveOperand::of(one)}}},
      map_of({0, 0, 1, 1, 2, 2, 3, 3}, {0, 2, 0, 2, 1, 3, 1, 3},
             {1.0, x[0], 1.0, x[1], 1.0, x[2], 1.0, x[3]}, 4),
      mean, tessel::NormalChild{LiveOperand::of(y), LiveOperand::of(tau)});
  update.step(rng, false);
  // Columns follow the element numbers of the map, a1 a2 b1 b2, so the slope of group g sits in
  // column 2 + g. Within group 0, a1 and b1 are coupled by 2 (1 + 2) = 6, while the entry between
  // a1 and a2 is zero because no row reads both.
  arma::mat A(4, 4, arma::fill::zeros);
  for (arma::uword k = 0; k < 4; ++k) {
    A(k, g[k]) = 1.0;
    A(k, 2 + g[k]) = x[k];
  }
  const arma::vec expected =
      arma::solve(arma::eye(4, 4) + tau * A.t() * A, tau * A.t() * y);
  EXPECT_NEAR(a[0], expected[0], 1e-12);
  EXPECT_NEAR(a[1], expected[1], 1e-12);
  EXPECT_NEAR(b[0], expected[2], 1e-12);
  EXPECT_NEAR(b[1], expected[3], 1e-12);
}

TEST(ConjugateNormalBlock, AFailureRestoresEveryMemberAndTheMean) {
  BlockFixture f;
  FnDeterministic failing(
      f.mean, [&](arma::mat&) { throw std::logic_error("recompute failed"); });
  // The fixture's constructor has already filled mean through the working mu; only the refresh
  // inside the step meets the failing descendant.
  tessel::ConjugateNormalBlock update = f.update(&failing);
  const arma::mat before = f.mean;
  ScriptedRng rng;
  rng.repeat(1.0, 0.5);
  EXPECT_THROW(update.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(f.alpha, 0.5);
  EXPECT_DOUBLE_EQ(f.beta, 0.1);
  EXPECT_TRUE(arma::approx_equal(f.mean, before, "absdiff", 0.0));
}

TEST(ConjugateNormalAffine, CoefficientsOutsideTheNodeOrTheMeanAreRefused) {
  SeparableFixture f;
  // The object is built and dropped without a step, so a throw must come from construction, before
  // any value could be drawn with a bad map.
  auto build = [&](AffineMap m) {
    tessel::ConjugateNormalAffine u(
        Blanket(&f.node, {&f.mu}, {}), f.b.memptr(), 2,
        tessel::NormalPrior{LiveOperand::of(f.zero), LiveOperand::of(f.one)},
        std::move(m), f.mean,
        tessel::NormalChild{LiveOperand::of(f.y), LiveOperand::of(f.tau)});
  };
  // The node has elements 0 and 1 and the mean has rows 0 to 2, so element 2 here and row 3 in the
  // next case are each one past the end.
  EXPECT_THROW(build(map_of({0}, {2}, {1.0}, 3)), std::logic_error);
  EXPECT_THROW(build(map_of({3}, {0}, {1.0}, 3)), std::logic_error);
  // Both indices are in range here; what is refused is row 1 coming before row 0. The case after
  // it has valid indices but a coefficient that is not a number.
  EXPECT_THROW(build(map_of({1, 0}, {0, 0}, {1.0, 1.0}, 3)), std::logic_error);
  EXPECT_THROW(build(map_of({0}, {0}, {NAN}, 3)), std::logic_error);
}

TEST(ElementwiseSlice, ElementsOfWildlyDifferentScalesAllReachTheirTargets) {
  // element i ~ N(i, (10^(2 i - 6))^2): sds from 1e-6 to 1e4, all started
  // at 0 with unit widths; a short adaptation finds every width
  const int n = 6;
  arma::vec v(n, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  // The constant -log(sd) is left out: a slice step depends only on differences of the log
  // density, and sd does not change between evaluations.
  FnElements prior(n, [&](arma::uword i) {
    const double sd = std::pow(10.0, 2.0 * double(i) - 6.0);
    const double d = (v[i] - double(i)) / sd;
    return -0.5 * d * d;
  });
  std::vector<long> units = {0, 1, 2, 3, 4, 5};
  tessel::ElementwiseSlice slice(Blanket(&node, {}, {&prior}), v.memptr(), n,
                                 tessel::Transform(), units, {{&prior, units}});
  StdRng rng(3);
  for (int i = 0; i < 300; ++i) slice.step(rng, true);
  for (int k = 0; k < n; ++k) {
    const double sd = std::pow(10.0, 2.0 * double(k) - 6.0);
    // A width still at 1 would fail for each element but k = 3, whose sd is 1. For k = 0 it must
    // fall below 1e-4, and for k = 5 it must rise above 1000.
    EXPECT_GT(slice.width(k), 0.1 * sd) << "element " << k;
    EXPECT_LT(slice.width(k), 100 * sd) << "element " << k;
  }
  std::vector<std::vector<double> > draws(n);
  for (int i = 0; i < 4000; ++i) {
    slice.step(rng, false);
    for (int k = 0; k < n; ++k) draws[k].push_back(v[k]);
  }
  for (int k = 0; k < n; ++k) {
    const tessel_test::ChainMean s = tessel_test::batch_mean(draws[k]);
    const double sd = std::pow(10.0, 2.0 * double(k) - 6.0);
    EXPECT_LT(std::fabs(s.mean - k), 4 * s.se) << "element " << k;
    double ss = 0.0;
    for (double x : draws[k]) ss += (x - s.mean) * (x - s.mean);
    // The ratio to sd is compared, not the difference, because one absolute tolerance could not
    // serve scales ten orders of magnitude apart.
    EXPECT_NEAR(std::sqrt(ss / draws[k].size()) / sd, 1.0, 0.1)
        << "element " << k;
  }
}

TEST(ElementwiseSlice, EachEvaluationServesEveryElementOfThePass) {
  // two units: an element's steps never read the other's density
  arma::vec v(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  arma::mat copy(2, 1, arma::fill::zeros);
  FnDeterministic mirror(copy, [&](arma::mat& c) { c.col(0) = v; });
  // The density reads copy and not v, so it is right only if the mirror runs after v changes and
  // before the pass. The targets are unit normals at 3 and -3.
  FnElements child(2, [&](arma::uword i) {
    const double d = copy(i, 0) - (i == 0 ? 3.0 : -3.0);
    return -0.5 * d * d;
  });
  std::vector<long> units = {0, 1};
  tessel::ElementwiseSlice slice(Blanket(&node, {&mirror}, {&child}),
                                 v.memptr(), 2, tessel::Transform(), units,
                                 {{&child, units}});
  StdRng rng(5);
  double sum0 = 0.0, sum1 = 0.0;
  const int draws = 4000;
  int passes = 0;
  for (int i = 0; i < draws; ++i) {
    const int before = child.passes, jumps = mirror.jumps;
    slice.step(rng, i < 500);
    passes += child.passes - before;
    // the descendants end computed from the values left
    EXPECT_DOUBLE_EQ(copy(0, 0), v[0]);
    EXPECT_DOUBLE_EQ(copy(1, 0), v[1]);
    // One mirror run per pass leaves no room for a separate refresh at the end of a step. With the
    // two checks above, the values a step leaves behind must already be those last given to the
    // mirror.
    EXPECT_EQ(mirror.jumps - jumps, child.passes - before);
    sum0 += v[0];
    sum1 += v[1];
  }
  EXPECT_NEAR(sum0 / draws, 3.0, 0.15);
  EXPECT_NEAR(sum1 / draws, -3.0, 0.15);
  // lock step: far fewer passes than two separate slice steps would take
  EXPECT_LT(passes, 12 * draws);
}

TEST(ElementwiseSlice, AFailurePartWayRestoresEveryElement) {
  arma::vec v = {0.5, -0.5};
  tessel::DynamicStochastic<arma::vec> node(v);
  arma::mat copy(2, 1);
  copy.col(0) = v;
  FnDeterministic mirror(copy, [&](arma::mat& c) { c.col(0) = v; });
  // Counts single element evaluations over both elements. Five succeed, more than the two needed
  // for the starting values, so the throw arrives while the step is trying new points.
  int calls = 0;
  FnElements prior(2, [&](arma::uword i) {
    if (++calls > 5) throw std::logic_error("kernel failed");
    return -0.5 * copy(i, 0) * copy(i, 0);
  });
  std::vector<long> units = {0, 1};
  tessel::ElementwiseSlice slice(Blanket(&node, {&mirror}, {&prior}),
                                 v.memptr(), 2, tessel::Transform(), units,
                                 {{&prior, units}});
  StdRng rng(1);
  EXPECT_THROW(slice.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(v[0], 0.5);
  EXPECT_DOUBLE_EQ(v[1], -0.5);
  // The mirror itself never fails, so the copy could have been left at a trial point; it has to go
  // back together with v.
  EXPECT_DOUBLE_EQ(copy(0, 0), 0.5);
  EXPECT_DOUBLE_EQ(copy(1, 0), -0.5);
}

}  // namespace
