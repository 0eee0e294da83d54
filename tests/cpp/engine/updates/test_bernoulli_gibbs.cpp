// Bernoulli Gibbs: the two-point conditional, element by element.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/updates/bernoulli_gibbs.h"
#include "fakes.h"
#include "scripted_rng.h"

using tessel::BernoulliGibbs;
using tessel::Blanket;
using tessel_test::FnDeterministic;
using tessel_test::FnLikelihood;
using tessel_test::ScriptedRng;

namespace {

// Each test builds a node over its state, a blanket with a density returning the log probability
// of the current state, and a Gibbs update that writes into that state through a pointer. One step
// is run with scripted uniforms, so the outcome is exact. The density must read the state live,
// since the update compares its values at 0 and 1.
TEST(BernoulliGibbs, DrawsEachElementFromItsTwoPointConditional) {
  // element 0: P(1) = 0.8; element 1: P(1) = 0.3; independent
  arma::vec z(2, arma::fill::zeros);
  tessel::DynamicStochastic<arma::vec> node(z);
  arma::mat copy(2, 1, arma::fill::zeros);
  // Captures z by reference, so the copy agrees with z only if it is recomputed after the last
  // change.
  FnDeterministic mirror(copy, [&](arma::mat& c) { c.col(0) = z; });
  FnLikelihood density([&] {
    return (z[0] == 1 ? std::log(0.8) : std::log(0.2)) +
           (z[1] == 1 ? std::log(0.3) : std::log(0.7));
  });
  BernoulliGibbs gibbs(Blanket(&node, {&mirror}, {&density}), z.memptr(), 2);
  struct Case {
    double u0, u1, z0, z1;
  } cases[] = {{0.79, 0.29, 1, 1}, {0.81, 0.31, 0, 0}, {0.5, 0.9, 1, 0}};
  // A uniform below P(1) gives 1: 0.79 < 0.8 and 0.29 < 0.3 give 1, 1, while 0.81 and 0.31 give 0,
  // 0. The state carries over between cases, which is harmless because the elements are
  // independent.
  for (const Case& c : cases) {
    ScriptedRng rng({}, {c.u0, c.u1});
    gibbs.step(rng, false);
    EXPECT_EQ(z[0], c.z0);
    EXPECT_EQ(z[1], c.z1);
    EXPECT_EQ(copy(0, 0), c.z0);  // descendants follow the drawn state
    EXPECT_EQ(copy(1, 0), c.z1);
    EXPECT_EQ(rng.uniform_draws, 2);
  }
}

TEST(BernoulliGibbs, AnElementImpossibleEitherWayStays) {
  double z = 1.0;
  tessel::DynamicStochastic<double> node(z);
  FnLikelihood density([] { return -HUGE_VAL; });
  BernoulliGibbs gibbs(Blanket(&node, {}, {&density}), &z, 1);
  ScriptedRng rng({}, {0.99});
  gibbs.step(rng, false);
  EXPECT_EQ(z, 1.0);
}

TEST(BernoulliGibbs, ACertainStateIsAlwaysDrawn) {
  double z = 0.0;
  tessel::DynamicStochastic<double> node(z);
  FnLikelihood density([&] { return z == 1 ? 0.0 : -HUGE_VAL; });
  BernoulliGibbs gibbs(Blanket(&node, {}, {&density}), &z, 1);
  ScriptedRng rng({}, {0.999999});
  gibbs.step(rng, false);
  EXPECT_EQ(z, 1.0);
}

}  // namespace
