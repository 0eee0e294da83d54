// Tests of the Bernoulli kernel and of the flip proposal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include "distributions/bernoulli.h"
#include "scripted_rng.h"

namespace {

using tessel::bernoulli_logp;
using tessel::log_approx;
using tessel_test::ScriptedRng;

const double kInf = std::numeric_limits<double>::infinity();

TEST(BernoulliKernel, SupportAndValues) {
  struct Case {
    double x, p, expected;
  };
  const Case cases[] = {
      {1.0, 0.3, log_approx(0.3)},
      {0.0, 0.3, log_approx(0.7)},
      {0.5, 0.5,
       0.5 * log_approx(0.5) + 0.5 * log_approx(0.5)},  // scored, not refused
      {1.0, 1.0, -kInf},
      {0.0, 0.0, -kInf},
      {1.5, 0.5, -kInf},
      {-0.5, 0.5, -kInf},
  };
  for (const Case& c : cases) {
    const double got = bernoulli_logp(c.x, c.p);
    if (std::isinf(c.expected))
      EXPECT_EQ(got, c.expected) << c.x << " " << c.p;
    else
      EXPECT_NEAR(got, c.expected, 1e-12) << c.x << " " << c.p;
  }
}

TEST(BernoulliKernel, ArraysSumTheirElements) {
  const arma::vec x = {1.0, 0.0, 1.0, 1.0};
  const arma::vec p = {0.2, 0.4, 0.6, 0.8};
  double per_element = 0.0, scalar_p = 0.0;
  for (arma::uword i = 0; i < x.n_elem; ++i) {
    per_element += bernoulli_logp(x[i], p[i]);
    scalar_p += bernoulli_logp(x[i], 0.3);
  }
  EXPECT_NEAR(bernoulli_logp(x, 0.3), scalar_p, 1e-12);
  EXPECT_NEAR(bernoulli_logp(x, p), per_element, 1e-12);
  EXPECT_NEAR(bernoulli_logp(arma::mat(arma::reshape(x, 2, 2)),
                             arma::mat(arma::reshape(p, 2, 2))),
              per_element, 1e-12);
  // A scalar value with a vector p: one term per element of p.
  EXPECT_NEAR(bernoulli_logp(1.0, p),
              bernoulli_logp(arma::vec(4, arma::fill::ones), p), 1e-12);
  EXPECT_EQ(bernoulli_logp(arma::vec{1.0, 0.0, 2.0}, 0.3), -kInf);
  try {
    bernoulli_logp(x, arma::vec{0.5, 0.5});
    ADD_FAILURE() << "no size error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("element-wise multiplication"),
              std::string::npos);
  }
}

TEST(BernoulliFlip, ScalarFlipsWhenItsUniformFallsBelowQ) {
  double x = 0.0;
  tessel::Bernoulli<double> node(x);
  ASSERT_EQ(node.getScale(), 1.0);  // q = 1/2
  struct Step {
    double u, before, after;
  };
  const Step steps[] = {{0.49, 0.0, 1.0},
                        {0.5, 1.0, 1.0},
                        {0.1, 1.0, 0.0},
                        {0.2, 0.3, 0.0},  // a stray fraction flips to 0
                        {0.2, std::nan(""), 0.0}};
  for (const Step& s : steps) {
    ScriptedRng rng({}, {s.u});
    x = s.before;
    node.jump(rng);
    EXPECT_EQ(x, s.after) << s.u << " " << s.before;
    EXPECT_EQ(rng.uniform_draws, 1);
    EXPECT_EQ(node.hastings(), 0.0);
  }
  // q = 1 - 0.5^s: 0.75 at s = 2, and close to 1 for a large tuned scale.
  node.setScale(2.0);
  ScriptedRng rng({}, {0.74, 0.76});
  x = 0.0;
  node.jump(rng);
  EXPECT_EQ(x, 1.0);
  node.jump(rng);
  EXPECT_EQ(x, 1.0);
  node.setScale(60.0);
  ScriptedRng sure({}, {0.999999});
  node.jump(sure);
  EXPECT_EQ(x, 0.0);
}

// Uniform draws from a seeded generator, for statistical checks.
class StdRng : public tessel::RngBase {
 public:
  explicit StdRng(unsigned seed) : engine_(seed) {}
  double normal() override {
    return std::normal_distribution<double>()(engine_);
  }
  double uniform() override {
    ++uniform_draws;
    return std::uniform_real_distribution<double>()(engine_);
  }
  int uniform_draws = 0;

 private:
  std::mt19937 engine_;
};

// Fraction of a large vector that one jump flips, at the given scale.
double flipped_fraction(double scale) {
  arma::vec x(20000, arma::fill::zeros);
  tessel::Bernoulli<arma::vec> node(x);
  node.setScale(scale);
  StdRng rng(20240611);
  node.jump(rng);
  EXPECT_EQ(node.hastings(), 0.0);
  EXPECT_EQ(rng.uniform_draws, 20000);  // one per element, from the source
  return arma::accu(x) / x.n_elem;
}

TEST(BernoulliFlip, ArrayFlipsEachElementWithQCappedAtOneHalf) {
  const double tolerance = 4.0 * std::sqrt(0.25 / 20000);
  EXPECT_NEAR(flipped_fraction(0.25), tessel::flip_probability(0.25),
              tolerance);
  EXPECT_NEAR(flipped_fraction(1.0), 0.5, tolerance);
  // A tuned-up scale would give q near 1 and flip everything together.
  EXPECT_NEAR(flipped_fraction(50.0), 0.5, tolerance);

  arma::mat m = {{0.0, 1.0}, {1.0, 0.0}};
  tessel::Bernoulli<arma::mat> node(m);
  node.setScale(50.0);
  StdRng rng(7);
  for (int i = 0; i < 20; ++i) {
    node.jump(rng);
    for (double v : m) EXPECT_TRUE(v == 0.0 || v == 1.0);
  }
}

// The draws come from the source the sampler hands over, one per element in
// storage order, so runs follow its seed: element i flips when u_i < q.
TEST(BernoulliFlip, ArrayFlipsFollowTheSourceInStorageOrder) {
  arma::mat m = {{0.0, 1.0, 0.3},
                 {1.0, 0.0, 0.0}};  // column-major: 0 1 1 0 0.3 0
  tessel::Bernoulli<arma::mat> node(m);
  node.setScale(1.0);  // q = 1/2
  ScriptedRng rng({}, {0.1, 0.9, 0.49, 0.5, 0.2, 0.7});
  node.jump(rng);
  EXPECT_EQ(rng.uniform_draws, 6);
  EXPECT_EQ(rng.normal_draws, 0);
  const arma::mat expected = {{1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}};
  EXPECT_TRUE(arma::approx_equal(m, expected, "absdiff", 0.0)) << m;
}

}  // namespace
