// Slice updates: the exact stepping-out and shrinkage sequence, transforms
// with their Jacobian, restoring on failure, and the target reached.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "engine/transform.h"
#include "engine/updates/slice.h"
#include "fakes.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel::Blanket;
using tessel::SliceUpdate;
using tessel::Transform;
using tessel_test::FnDeterministic;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

Transform transform_of(Transform::Kind kind, double lower = 0.0,
                       double upper = 1.0) {
  Transform t;
  t.kind = kind;
  t.lower = lower;
  t.upper = upper;
  return t;
}

TEST(Transform, RoundTripsAndItsJacobianIsTheDerivative) {
  const Transform cases[] = {transform_of(Transform::kIdentity),
                             transform_of(Transform::kLog, 2.0),
                             transform_of(Transform::kLogit, -1.0, 3.0)};
  for (const Transform& t : cases) {
    for (double u : {-30.0, -2.5, 0.0, 0.7, 4.0}) {
      const double x = t.from_free(u);
      // (far out, x sits on its bound to rounding and cannot come back)
      if (std::fabs(u) <= 5) {
        EXPECT_NEAR(t.to_free(x), u, 1e-9 * (1 + std::fabs(u)));
      }
      const double h = 1e-6;
      const double slope = (t.from_free(u + h) - t.from_free(u - h)) / (2 * h);
      if (std::fabs(u) < 20) {
        EXPECT_NEAR(t.log_jacobian(u), std::log(slope), 1e-6)
            << "kind " << t.kind << " u " << u;
      }
    }
  }
  // far in the tails the logit Jacobian stays finite
  const Transform logit = transform_of(Transform::kLogit);
  EXPECT_TRUE(std::isfinite(logit.log_jacobian(800.0)));
  EXPECT_TRUE(std::isfinite(logit.log_jacobian(-800.0)));
}

// A free scalar x with log-density -x^2 / 2, and a deterministic 2 x.
struct Fixture {
  double x = 0.0;
  tessel::DynamicStochastic<double> node{x};
  arma::mat twice = arma::mat(1, 1, arma::fill::zeros);
  FnDeterministic doubled{twice, [this](arma::mat& v) { v(0, 0) = 2 * x; }};
  FnLikelihood density{[this] { return -0.5 * x * x; }};
  Blanket blanket() { return Blanket(&node, {&doubled}, {&density}); }
};

TEST(Slice, StepsOutThenShrinksOnTheScriptedDraws) {
  // width 1, y = log(exp(-0.125)) = -0.125: the slice is |x| < 0.5.
  Fixture f;
  SliceUpdate slice(f.blanket(), &f.x, 1, transform_of(Transform::kIdentity));
  ScriptedRng rng({}, {std::exp(-0.125), 0.25, 0.5, 0.9, 0.5});
  slice.step(rng, false);
  // interval (-0.25, 0.75): the left end is inside, one step out to -1.25;
  // 0.55 is outside and shrinks the right end; then -0.35 is inside
  EXPECT_DOUBLE_EQ(f.x, -1.25 + 0.5 * (0.55 + 1.25));
  EXPECT_EQ(rng.uniform_draws, 5);
  EXPECT_EQ(rng.normal_draws, 0);
  // the deterministic node was computed for the state that stands
  EXPECT_DOUBLE_EQ(f.twice(0, 0), 2 * f.x);
  // evaluations: the start, two ends, one more step out, two candidates
  EXPECT_EQ(f.density.calls, 6);
}

TEST(Slice, AFailingDensityRestoresTheNodeAndItsDescendants) {
  Fixture f;
  f.x = 0.3;
  f.twice(0, 0) = 0.6;
  int calls = 0;
  FnLikelihood failing([&] {
    if (++calls == 3) throw std::logic_error("kernel failed");
    return -0.5 * f.x * f.x;
  });
  SliceUpdate slice(Blanket(&f.node, {&f.doubled}, {&failing}), &f.x, 1,
                    transform_of(Transform::kIdentity));
  ScriptedRng rng;
  rng.repeat(0.0, 0.5);
  EXPECT_THROW(slice.step(rng, false), std::logic_error);
  EXPECT_DOUBLE_EQ(f.x, 0.3);
  EXPECT_DOUBLE_EQ(f.twice(0, 0), 0.6);
}

TEST(Slice, AStateTheDensityRefusesStaysWithoutDraws) {
  Fixture f;
  FnLikelihood impossible([] { return -HUGE_VAL; });
  SliceUpdate slice(Blanket(&f.node, {}, {&impossible}), &f.x, 1,
                    transform_of(Transform::kIdentity));
  ScriptedRng rng;
  slice.step(rng, false);
  EXPECT_EQ(rng.uniform_draws, 0);
  EXPECT_DOUBLE_EQ(f.x, 0.0);
}

// Gamma(shape, rate) log-density for a value of any scale.
double gamma_density(double x, double shape, double rate) {
  return x <= 0 ? -INFINITY : (shape - 1) * std::log(x) - rate * x;
}

TEST(Slice, OnTheLogScaleAPrecisionCrossesOrdersOfMagnitude) {
  // Gamma(2, 1e-4): mean 2e4, sd 1.4e4, started at 1e-3, with the
  // width adapting; the log scale with its Jacobian keeps the target.
  const double shape = 2.0, rate = 1e-4;
  double x = 1e-3;
  tessel::DynamicStochastic<double> node(x);
  FnLikelihood density([&] { return gamma_density(x, shape, rate); });
  SliceUpdate slice(Blanket(&node, {}, {&density}), &x, 1,
                    transform_of(Transform::kLog));
  StdRng rng(3);
  for (int i = 0; i < 500; ++i) slice.step(rng, true);
  std::vector<double> draws;
  for (int i = 0; i < 20000; ++i) {
    slice.step(rng, false);
    draws.push_back(x);
  }
  const tessel_test::ChainMean s = tessel_test::batch_mean(draws);
  EXPECT_LT(std::fabs(s.mean - shape / rate), 4 * s.se)
      << s.mean << " +- " << s.se;
  // the width has settled near the log-scale spread (sd of log x ~ 0.8)
  EXPECT_GT(slice.width(0), 0.2);
  EXPECT_LT(slice.width(0), 10.0);
}

TEST(Slice, OnTheLogitScaleABetaTargetIsReached) {
  // Beta(0.5, 3) on (0, 1): mean 1/7, mass piled at 0
  double x = 0.5;
  tessel::DynamicStochastic<double> node(x);
  FnLikelihood density([&] {
    return x <= 0 || x >= 1 ? -INFINITY
                            : -0.5 * std::log(x) + 2.0 * std::log1p(-x);
  });
  SliceUpdate slice(Blanket(&node, {}, {&density}), &x, 1,
                    transform_of(Transform::kLogit));
  StdRng rng(4);
  for (int i = 0; i < 200; ++i) slice.step(rng, true);
  std::vector<double> draws, squares;
  for (int i = 0; i < 20000; ++i) {
    slice.step(rng, false);
    draws.push_back(x);
    squares.push_back(x * x);
  }
  const tessel_test::ChainMean m = tessel_test::batch_mean(draws);
  const tessel_test::ChainMean m2 = tessel_test::batch_mean(squares);
  const double mean = 1.0 / 7.0;
  const double second = mean * 1.5 / 4.5;  // a(a+1) / ((a+b)(a+b+1))
  EXPECT_LT(std::fabs(m.mean - mean), 4 * m.se);
  EXPECT_LT(std::fabs(m2.mean - second), 4 * m2.se);
}

TEST(Slice, ElementsOfAVectorAreUpdatedInTurnWithTheirOwnWidths) {
  // independent N(0, 1) and N(0, 100^2) elements
  arma::vec v(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(v);
  FnLikelihood density(
      [&] { return -0.5 * v[0] * v[0] - 0.5 * v[1] * v[1] / 1e4; });
  SliceUpdate slice(Blanket(&node, {}, {&density}), v.memptr(), 2,
                    transform_of(Transform::kIdentity));
  StdRng rng(5);
  for (int i = 0; i < 1000; ++i) slice.step(rng, true);
  EXPECT_GT(slice.width(1) / slice.width(0), 20.0);
  std::vector<double> second;
  for (int i = 0; i < 20000; ++i) {
    slice.step(rng, false);
    second.push_back(v[1] * v[1]);
  }
  const tessel_test::ChainMean s = tessel_test::batch_mean(second);
  EXPECT_LT(std::fabs(s.mean - 1e4), 4 * s.se);
}

}  // namespace
