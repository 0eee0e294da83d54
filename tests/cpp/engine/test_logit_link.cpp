// Tests of scoring Bernoulli and binomial data from a logistic node's linear
// predictor: the log-sigmoid, the node that keeps its predictor, the link.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/logistic.h"
#include "distributions/bernoulli.h"
#include "distributions/binomial.h"
#include "engine/logit_link.h"
#include "scripted_rng.h"

namespace {

using tessel_test::ScriptedRng;

const double kInf = std::numeric_limits<double>::infinity();

// The points include 36.8, where e^-eta is about 1e-16 and nearly vanishes beside 1, and 800,
// where e^eta would overflow a double.
TEST(LogSigmoid, StableOverTheWholeLine) {
  for (double eta : {-800.0, -40.0, -1.0, 0.0, 1e-10, 2.0, 36.8, 40.0, 800.0}) {
    const long double e = eta;
    // Choosing the form by sign keeps the exponent at or below zero, so the reference cannot
    // overflow.
    const long double ref = e >= 0 ? -log1pl(expl(-e)) : e - log1pl(expl(e));
    EXPECT_NEAR(tessel::log_sigmoid(eta), static_cast<double>(ref),
                1e-15 * std::max(1.0, std::fabs(eta)))
        << eta;
  }
  // At 800 the term e^-800 underflows to 0, so the results on both sides are exact and can be
  // compared with EXPECT_EQ.
  EXPECT_EQ(tessel::log_sigmoid(800.0), 0.0);
  EXPECT_EQ(tessel::log_sigmoid(-800.0), -800.0);
  EXPECT_EQ(tessel::log_sigmoid(kInf), 0.0);
  EXPECT_EQ(tessel::log_sigmoid(-kInf), -kInf);
  EXPECT_TRUE(std::isnan(tessel::log_sigmoid(std::nan(""))));
}

TEST(LogitKernels, ScoreFromThePredictor) {
  // Three of the four rows agree almost perfectly with their outcome and add practically nothing,
  // so the total is close to log(0.5) = -0.6931 from the row at 0.
  const arma::vec eta = {-800.0, 40.0, 0.0, 800.0};
  const arma::vec y = {0.0, 1.0, 1.0, 1.0};
  double expected = 0.0;
  for (int i = 0; i < 4; ++i)
    expected += y[i] * tessel::log_sigmoid(eta[i]) +
                (1 - y[i]) * tessel::log_sigmoid(-eta[i]);
  EXPECT_DOUBLE_EQ(tessel::bernoulli_logit_logp(y, eta), expected);
  EXPECT_EQ(tessel::bernoulli_logit_logp(1.0, arma::vec{800.0}), 0.0);
  // A probability computed first would round to 1 and score -Inf here; the predictor keeps the
  // finite -800.
  EXPECT_EQ(tessel::bernoulli_logit_logp(0.0, arma::vec{800.0}), -800.0);
  EXPECT_EQ(tessel::bernoulli_logit_logp(1.5, arma::vec{0.0}), -kInf);
  EXPECT_TRUE(
      std::isnan(tessel::bernoulli_logit_logp(1.0, arma::vec{std::nan("")})));

  const arma::vec k = {0.0, 7.0, 10.0};
  const arma::vec e3 = {-50.0, 0.3, 50.0};
  expected = 0.0;
  // The lgamma terms form the log binomial coefficient: for k = 7 of 10 it is log(120) = 4.787.
  for (int i = 0; i < 3; ++i)
    expected += std::lgamma(11.0) - std::lgamma(k[i] + 1) -
                std::lgamma(11.0 - k[i]) + k[i] * tessel::log_sigmoid(e3[i]) +
                (10 - k[i]) * tessel::log_sigmoid(-e3[i]);
  EXPECT_NEAR(tessel::binom_logit_logp(k, 10.0, e3), expected, 1e-12);
  EXPECT_EQ(tessel::binom_logit_logp(arma::vec{11.0}, 10.0, arma::vec{0.0}),
            -kInf);

  // The element form must spread the same total over its three outputs.
  std::vector<double> out(3, 0.0);
  tessel::binom_logit_elements(k, 10.0, e3, out.data());
  EXPECT_NEAR(out[0] + out[1] + out[2], expected, 1e-12);
}

// Owns a column of n values and exposes it as an n x 1 matrix over the same memory, so a node
// writing through the view can be checked through the vector. The view is strict, which fixes its
// size.
struct Storage {
  explicit Storage(arma::uword n)
      : data(n, 0.25), view(data.data(), n, 1, false, true) {}
  // Must stay declared before the view, because members are initialized in declaration order and
  // the view takes this buffer's address.
  std::vector<double> data;
  arma::mat view;
};

// The predictors are 0, 800, -800, 1 and -2, so both saturated ends are covered, and the two nodes
// must agree exactly.
TEST(LogisticWithPredictor, SameValuesAndErrorsAsThePlainNode) {
  const arma::mat X = {{0, 0}, {800, 0}, {-800, 0}, {1, 0}, {0, 2}};
  const arma::vec b = {1.0, -1.0};
  Storage plain_out(5), kept_out(5);
  tessel::LogisticDeterministic<arma::mat> plain(plain_out.view, X, b);
  tessel::LogisticWithPredictor<arma::mat> kept(kept_out.view, X, b);
  ScriptedRng rng;
  plain.jump(rng);
  kept.jump(rng);
  EXPECT_EQ(plain_out.data, kept_out.data);
  const arma::vec expected_eta = X * b;
  EXPECT_TRUE(arma::approx_equal(kept.predictor(), arma::mat(expected_eta),
                                 "absdiff", 0.0));

  // An integer design matrix has to work too: the first row gives 3 * 1 + (-1) * (-1) = 4.
  const arma::Mat<int> Xi = {{3, -1}, {0, 7}};
  Storage int_out(2);
  tessel::LogisticWithPredictor<arma::Mat<int> > from_int(int_out.view, Xi, b);
  from_int.jump(rng);
  EXPECT_DOUBLE_EQ(int_out.data[0], 1.0 / (1.0 + std::exp(-4.0)));

  const arma::vec b3 = {1.0, 2.0, 3.0};
  Storage three(5);
  // X has two columns but b3 has three elements. Construction stands outside the try block, so the
  // size error is expected from jump.
  tessel::LogisticWithPredictor<arma::mat> wide(three.view, X, b3);
  try {
    wide.jump(rng);
    FAIL() << "no size error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find("matrix multiplication"),
              std::string::npos);
  }
  Storage two(2);
  // The product has five elements while the value holds two, so this mismatch concerns the output,
  // not the multiplication.
  tessel::LogisticWithPredictor<arma::mat> short_value(two.view, X, b);
  try {
    short_value.jump(rng);
    FAIL() << "no size error";
  } catch (const std::logic_error& e) {
    EXPECT_NE(std::string(e.what()).find(
                  "Mat::init(): mismatch between size of auxiliary memory"),
              std::string::npos);
  }
}

TEST(LogisticWithPredictor, RevertRestoresThePredictorWithTheValue) {
  const arma::mat X(std::vector<double>{1.0, -2.0});
  // Left non-const so that the test can change it after construction; the node reads it again at
  // each jump.
  arma::vec b = {0.5};
  Storage out(2);
  tessel::LogisticWithPredictor<arma::mat> node(out.view, X, b);
  ScriptedRng rng;
  node.jump(rng);
  node.preserve();
  // A copy, so the next jump cannot change it. The predictor goes from 0.5 and -1 to 3 and -6.
  const arma::mat eta_before = node.predictor();
  const std::vector<double> p_before = out.data;
  b[0] = 3.0;
  node.jump(rng);
  EXPECT_EQ(node.predictor()[0], 3.0);
  // If revert restored the value alone, a child scored from the predictor would still see the
  // rejected proposal.
  node.revert();
  EXPECT_EQ(node.predictor()[0], eta_before[0]);
  EXPECT_EQ(node.predictor()[1], eta_before[1]);
  EXPECT_EQ(out.data, p_before);
}

TEST(LogitLink, RebindsOnlyTheChildrenOfTheLogisticNode) {
  const arma::mat X(std::vector<double>{1.0, -1.0});
  const arma::vec b = {50.0};  // p rounds to 1 in the first row
  Storage p_out(2);
  tessel::LogisticWithPredictor<arma::mat> logistic(p_out.view, X, b);
  ScriptedRng rng;
  logistic.jump(rng);
  ASSERT_EQ(p_out.data[0], 1.0);

  arma::vec y = {1.0, 0.0};
  tessel::ObservedBernoulli<arma::vec> child(y);
  // This child scores from the logistic node's own output, while the unrelated one below uses a
  // separate probability vector. Linking must replace the first functor and leave the second
  // pointer untouched.
  child.likelihood_functor =
      new tessel::BernoulliLikelihiood<arma::vec, arma::mat>(y, p_out.view);
  arma::vec other_p = {0.5, 0.5};
  tessel::ObservedBernoulli<arma::vec> unrelated(y);
  unrelated.likelihood_functor =
      new tessel::BernoulliLikelihiood<arma::vec, arma::vec>(y, other_p);
  EXPECT_EQ(child.likelihood_functor->calc(),
            -kInf);  // the table path at p = 1

  const tessel::Likelihiood* before = unrelated.likelihood_functor;
  tessel::link_logit_children({&child, &logistic, &unrelated});
  EXPECT_EQ(unrelated.likelihood_functor, before);
  // Outcome 1 at predictor 50 and outcome 0 at -50 contribute the same term, so the score is now
  // tiny but finite.
  EXPECT_DOUBLE_EQ(child.likelihood_functor->calc(),
                   2 * tessel::log_sigmoid(50.0));
  // The replacement must still offer the element-wise interface.
  EXPECT_NE(
      dynamic_cast<tessel::ElementwiseLikelihood*>(child.likelihood_functor),
      nullptr);

  // The linked functor follows the predictor as the node moves.
  arma::vec& coef = const_cast<arma::vec&>(b);
  coef[0] = -2.0;
  logistic.jump(rng);
  // No second link call is made. The predictors are now -2 and 2, both against their outcomes,
  // giving 2 * -2.1269 = -4.2539.
  EXPECT_DOUBLE_EQ(child.likelihood_functor->calc(),
                   2 * tessel::log_sigmoid(-2.0));
}

}  // namespace
