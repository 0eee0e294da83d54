// Tests of the beta node's proposal: interval steps, their Hastings term, the
// step cap.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>

#include "distributions/beta.h"
#include "engine/sampler.h"
#include "scripted_rng.h"

TEST(BetaJump, RedrawsOutsideTheIntervalAndSumsTheHastingsTerms) {
  arma::vec value = {0.9, 0.2};
  tessel::Beta<arma::vec> node(value);
  node.setScale(1.0);
  // element 0: 0.9 + 0.1 = 1.0 is refused (bound excluded), then 0.7;
  // element 1: 0.2 + 0.3 = 0.5.
  tessel_test::ScriptedRng rng({0.1, -0.2, 0.3}, {});
  node.jump(rng);
  EXPECT_EQ(rng.normal_draws, 3);
  EXPECT_DOUBLE_EQ(value[0], 0.7);
  EXPECT_DOUBLE_EQ(value[1], 0.5);
  const double expected =
      tessel::bounded_hastings(0.9, value[0], 1.0, 0.0, 1.0) +
      tessel::bounded_hastings(0.2, value[1], 1.0, 0.0, 1.0);
  EXPECT_NEAR(node.hastings(), expected, 1e-12);
}

TEST(BetaJump, StepsAreCappedSoAHugeTunedScaleStillLandsInside) {
  double value = 0.5;
  tessel::Beta<double> node(value);
  node.setScale(1e12);
  // At the cap of 4 a draw of 0.05 lands at 0.7; the raw scale would not.
  tessel_test::ScriptedRng rng({0.05}, {});
  node.jump(rng);
  EXPECT_DOUBLE_EQ(value, 0.7);
  EXPECT_NEAR(node.hastings(),
              tessel::bounded_hastings(0.5, value, 4.0, 0.0, 1.0), 1e-12);
  EXPECT_DOUBLE_EQ(node.getScale(), 1e12);  // tuning state is untouched
}

namespace {

// A seeded random source for whole runs, counting normal draws.
class StdRng : public tessel::RngBase {
 public:
  explicit StdRng(unsigned seed) : gen_(seed) {}
  double normal() override {
    ++normal_draws;
    return normal_(gen_);
  }
  double uniform() override {
    return std::generate_canonical<double, 53>(gen_);
  }
  long long normal_draws = 0;

 private:
  std::mt19937_64 gen_;
  std::normal_distribution<double> normal_;
};

}  // namespace

// Under the Hastings term a Beta(1, 1) accepts nearly every move, so tuning
// keeps raising the scale. Without the cap each jump's redraws grow until
// they reach their bound and the chain freezes; with it the chain keeps
// moving at about ten draws per jump.
TEST(BetaJump, FlatTargetKeepsMovingAfterTuning) {
  double x = 0.5;
  const double a = 1.0, b = 1.0;
  tessel::Beta<double> node(x);
  node.likelihood_functor =
      new tessel::BetaLikelihiood<double, double, double>(node.value, a, b);
  tessel::MCModel<StdRng> model({&node}, 20261222u);
  const int adapt = 1000, iterations = 4000;
  model.sample(iterations, 0, adapt, 1);
  EXPECT_GT(node.getScale(), 1e3);  // the tuned scale did run away
  EXPECT_LT(model.rng.normal_draws / (2.0 * adapt + iterations), 20.0);
  ASSERT_EQ(node.history.size(), static_cast<std::size_t>(iterations));
  int moved = 0;
  double previous = node.history.front(), sum = 0.0;
  for (double v : node.history) {
    ASSERT_GT(v, 0.0);
    ASSERT_LT(v, 1.0);
    moved += v != previous;
    previous = v;
    sum += v;
  }
  EXPECT_GT(moved, iterations * 9 / 10);
  EXPECT_NEAR(sum / iterations, 0.5, 4 * std::sqrt(1.0 / 12 / iterations));
}
