// Tests of the kernels under the exact logarithm, of their element-wise
// form, and of the binder's choice of logarithm.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "distributions/bernoulli.h"
#include "distributions/beta.h"
#include "distributions/binder.h"
#include "distributions/binomial.h"
#include "distributions/gamma.h"
#include "distributions/normal.h"
#include "distributions/uniform.h"

namespace {

using tessel::ExactLog;
using tessel::FastLog;

// Checks log-density kernels run with ExactLog against formulas built from the standard library,
// and runs some of them with the default logarithm where the two must differ. Later tests wrap the
// kernels in functors over shared operand arrays, let add_elements() add into a prefilled buffer,
// and compare each slot with a density computed alone and the slots' sum with calc(). The last
// test binds operands through the factory functions with a runtime flag and reads the score from
// the node's functor.
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// Reference log-densities, written from the formulas with the standard
// library alone.
double ref_normal(double x, double mu, double tau) {
  // tau multiplies the squared distance, so it is a precision (inverse variance), not a standard
  // deviation.
  return 0.5 * std::log(tau / (2 * kPi)) - 0.5 * tau * (x - mu) * (x - mu);
}
// b is a rate. The formula is unusable at x = 0 with a = 1, where (a - 1) * log(x) becomes 0 *
// -Inf = NaN, so that point gets its own expected value below.
double ref_gamma(double x, double a, double b) {
  return (a - 1) * std::log(x) - b * x - std::lgamma(a) + a * std::log(b);
}
// log1p(-x) keeps the digits that 1 - x would round away for an x such as 1e-9.
double ref_beta(double x, double a, double b) {
  return std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
         (a - 1) * std::log(x) + (b - 1) * std::log1p(-x);
}
// The three lgamma terms form the log of the binomial coefficient: n = 10 and x = 3 give log(120).
// p must lie strictly between 0 and 1, since p = 0 with x = 0 would give 0 * -Inf.
double ref_binom(double x, double n, double p) {
  return std::lgamma(n + 1) - std::lgamma(x + 1) - std::lgamma(n - x + 1) +
         x * std::log(p) + (n - x) * std::log1p(-p);
}

// Infinities are compared exactly, because the difference of two equal infinities is NaN and would
// fail a tolerance check. Otherwise the tolerance is relative above 1 and absolute below it: an
// expected -50 allows 5e-11, an expected 0.01 allows 1e-12.
void expect_rel(double actual, double expected, const std::string& what) {
  if (std::isinf(expected)) {
    EXPECT_EQ(actual, expected) << what;
    return;
  }
  EXPECT_NEAR(actual, expected, 1e-12 * std::max(1.0, std::fabs(expected)))
      << what;
}

// A kernel returns one sum over its elements, so each expected value is accumulated first and
// compared once. The template arguments say which operands are arrays and which are scalars shared
// by the elements.
TEST(ExactKernels, AgreeWithTheStandardFormulas) {
  const arma::vec x = {0.3, 1.7, 4.0};
  const arma::vec mu = {0.0, 2.0, -1.0};
  double expected = 0.0;
  for (int i = 0; i < 3; ++i) expected += ref_normal(x[i], mu[i], 2.5);
  expect_rel(
      tessel::normal_logp<arma::vec, arma::vec, double, ExactLog>(x, mu, 2.5),
      expected, "normal, scalar tau");
  const arma::vec tau = {0.5, 2.0, 9.0};
  expected = 0.0;
  for (int i = 0; i < 3; ++i) expected += ref_normal(x[i], 1.0, tau[i]);
  expect_rel(
      tessel::normal_logp<arma::vec, double, arma::vec, ExactLog>(x, 1.0, tau),
      expected, "normal, vector tau");

  expected = 0.0;
  for (int i = 0; i < 3; ++i) expected += ref_gamma(x[i], 2.5, 0.7);
  expect_rel(
      tessel::gamma_logp<arma::vec, double, double, ExactLog>(x, 2.5, 0.7),
      expected, "gamma");
  // x = 0 with alpha = 1 is the exponential density at 0: log(beta).
  expect_rel(
      tessel::gamma_logp<double, double, double, ExactLog>(0.0, 1.0, 3.0),
      std::log(3.0), "exponential at 0");
  // The same input that scores log(3) above must give NaN here, which pins the difference between
  // the two logarithms.
  EXPECT_TRUE(std::isnan(tessel::gamma_logp(0.0, 1.0, 3.0)));  // the table path

  // The values sit close to both ends of the support: log(1e-9) is about -20.7 and
  // log1p(-0.999999) about -13.8, so a loss of precision at either end would show.
  const arma::vec u = {0.2, 0.999999, 1e-9};
  const arma::vec a = {2.0, 0.5, 3.0};
  expected = 0.0;
  for (int i = 0; i < 3; ++i) expected += ref_beta(u[i], a[i], 1.5);
  expect_rel(
      tessel::beta_logp<arma::vec, arma::vec, double, ExactLog>(u, a, 1.5),
      expected, "beta");

  // The counts include both extremes, 0 and n = 10, where the coefficient is 1 and its log is 0.
  const arma::vec k = {0.0, 3.0, 10.0};
  const arma::vec p = {1e-9, 0.3, 0.999};
  expected = 0.0;
  for (int i = 0; i < 3; ++i) expected += ref_binom(k[i], 10.0, p[i]);
  expect_rel(
      tessel::binom_logp<arma::vec, double, arma::vec, ExactLog>(k, 10.0, p),
      expected, "binomial");

  const arma::vec y = {1.0, 0.0, 1.0};
  // An outcome of 1 takes log(p) and an outcome of 0 takes log1p(-p), with p reused from the
  // binomial case.
  expected = std::log(1e-9) + std::log1p(-0.3) + std::log(0.999);
  expect_rel(tessel::bernoulli_logp<arma::vec, arma::vec, ExactLog>(y, p),
             expected, "bernoulli");

  const arma::vec lo = {0.0, 1.0, -2.0};
  const arma::vec hi = {1.0, 4.0, 8.0};
  const arma::vec v = {0.5, 2.0, 0.0};
  // Scalar bounds: one term per element, as for independent elements; the
  // table path keeps its single term.
  expect_rel(
      tessel::uniform_logp<arma::vec, double, double, ExactLog>(v, -2.0, 8.0),
      -3.0 * std::log(10.0), "uniform, scalar bounds");
  EXPECT_EQ(tessel::uniform_logp(v, -2.0, 8.0), -tessel::log_approx(10.0));
  // The widths are 1, 3 and 10, so the first element adds nothing to the sum.
  expect_rel(tessel::uniform_logp<arma::vec, arma::vec, arma::vec, ExactLog>(
                 v, lo, hi),
             -std::log(1.0) - std::log(3.0) - std::log(10.0), "uniform");
}

// With p at 0 or 1 the usual formula contains 0 * log(0). Under ExactLog a certain outcome must
// score log(1) = 0 and an impossible one -Inf: 5 successes in 5 trials with p = 1 give 0, 4 in 5
// give -Inf. The default logarithm is held to -Inf for both.
TEST(ExactKernels, ProbabilitiesZeroAndOneScoreWhereTheDataAllow) {
  struct Case {
    // x, n and p are the operands; exact and fast are the scores expected under ExactLog and under
    // the default logarithm.
    double x, n, p, exact, fast;
  };
  // n < 0 marks a Bernoulli case.
  const Case cases[] = {{1, -1, 1.0, 0.0, -kInf},   {0, -1, 0.0, 0.0, -kInf},
                        {0, -1, 1.0, -kInf, -kInf}, {1, -1, 0.0, -kInf, -kInf},
                        {5, 5, 1.0, 0.0, -kInf},    {0, 5, 0.0, 0.0, -kInf},
                        {4, 5, 1.0, -kInf, -kInf},  {1, 5, 0.0, -kInf, -kInf}};
  for (const Case& c : cases) {
    const bool bern = c.n < 0;
    const double exact =
        bern ? tessel::bernoulli_logp<double, double, ExactLog>(c.x, c.p)
             : tessel::binom_logp<double, double, double, ExactLog>(c.x, c.n,
                                                                    c.p);
    const double fast = bern ? tessel::bernoulli_logp(c.x, c.p)
                             : tessel::binom_logp(c.x, c.n, c.p);
    EXPECT_EQ(exact, c.exact) << c.x << " " << c.n << " " << c.p;
    EXPECT_EQ(fast, c.fast) << c.x << " " << c.n << " " << c.p;
  }
}

// NaN is never inside a support and never scores as a number, under either
// logarithm; out-of-support values stay -Inf.
template <typename Log>
std::vector<double> nan_cases() {
  // A valid element beside the NaN shows that the NaN survives the summation and is not skipped.
  const arma::vec two_nan = {0.5, kNaN};
  return {
      tessel::bernoulli_logp<double, double, Log>(1.0, kNaN),
      tessel::bernoulli_logp<double, double, Log>(kNaN, 0.5),
      tessel::binom_logp<double, double, double, Log>(3.0, 10.0, kNaN),
      tessel::binom_logp<double, double, double, Log>(3.0, kNaN, 0.5),
      tessel::uniform_logp<double, double, double, Log>(0.5, kNaN, 1.0),
      tessel::uniform_logp<double, double, double, Log>(0.5, 0.0, kNaN),
      tessel::uniform_logp<arma::vec, double, double, Log>(two_nan, 0.0, 1.0),
      tessel::beta_logp<arma::vec, double, double, Log>(two_nan, 2.0, 2.0),
      tessel::beta_logp<double, double, double, Log>(0.5, kNaN, 2.0),
      tessel::gamma_logp<arma::vec, double, double, Log>(two_nan, 2.0, 1.0),
      tessel::normal_logp<double, double, double, Log>(1.0, 0.0, kNaN)};
}

// The three closing checks keep plain out-of-range input apart from NaN: a probability of 1.5, a
// value of 2 outside [0, 1], and a beta value of exactly 1 must score -Inf.
TEST(ExactKernels, NaNGivesNaNUnderBothLogarithms) {
  for (double v : nan_cases<FastLog>()) EXPECT_TRUE(std::isnan(v)) << v;
  for (double v : nan_cases<ExactLog>()) EXPECT_TRUE(std::isnan(v)) << v;
  EXPECT_EQ(tessel::bernoulli_logp(1.0, 1.5), -kInf);
  EXPECT_EQ(tessel::uniform_logp(2.0, 0.0, 1.0), -kInf);
  EXPECT_EQ(tessel::beta_logp(1.0, 2.0, 2.0), -kInf);
}

// --- the element-wise form ---------------------------------------------

// One functor and the log-density of its element i computed alone.
struct ElementCase {
  std::string name;
  // Returns a raw pointer that the caller owns; the test puts it into a unique_ptr at once.
  std::function<tessel::Likelihiood*()> make;
  std::function<double(arma::uword)> element;
  // False where calc() is not the sum of the elements: the default-logarithm uniform with scalar
  // bounds has four elements of -L(6) but a single such term in calc().
  bool sums_to_calc;
};

// The arrays below need four elements each, because the test asserts that count and sizes its
// buffer by it.
const arma::vec kX = {0.3, 1.7, 0.0, 4.0};
const arma::vec kMu = {0.0, 2.0, -1.0, 1.0};
const arma::vec kU = {0.2, 0.9, 0.5, 0.01};
const arma::vec kP = {0.2, 0.5, 0.9, 0.4};
const arma::vec kK = {0.0, 3.0, 10.0, 4.0};
const arma::vec kY = {1.0, 0.0, 1.0, 1.0};
// Must stay after kMu, since globals in one source file are initialized in order of definition.
// The bounds -1, 1, -2 and 0 lie below the matching kX entries.
const arma::vec kLower = kMu - 1.0;
// Functors hold references, so scalar operands live here too.
const double kOne = 1.0, kTwo = 2.0, kThree = 3.0, kFive = 5.0, kTen = 10.0;
// The expected-value lambdas repeat these scalars as literals, such as 2.5 for kTau and 0.3 for
// kPr, so a change here needs the same change there. kBad is used as a probability above 1.
const double kTau = 2.5, kPr = 0.3, kMinusOne = -1.0, kBad = 1.5;

// The lambdas capture nothing and read only namespace-scope operands, so the cases stay valid
// after this function returns.
std::vector<ElementCase> element_cases() {
  using arma::vec;
  return {
      {"normal, scalar tau",
       [] {
         return new tessel::NormalLikelihiood<vec, vec, double, ExactLog>(
             kX, kMu, kTau);
       },
       [](arma::uword i) { return ref_normal(kX[i], kMu[i], 2.5); }, true},
      {"normal, vector tau, fast",
       [] {
         // kU serves as the precision here, which works because its entries are positive.
         return new tessel::NormalLikelihiood<vec, double, vec>(kX, kOne, kU);
       },
       [](arma::uword i) { return tessel::normal_logp(kX[i], 1.0, kU[i]); },
       true},
      {"gamma",
       [] {
         return new tessel::GammaLikelihiood<vec, double, vec, ExactLog>(
             kX, kTwo, kU);
       },
       [](arma::uword i) {
         // At index 2 x is 0 and alpha is 2, so the formula contains 1 * log(0) = -Inf; expect_rel
         // then compares that element and the sum exactly.
         return tessel::gamma_logp<double, double, double, ExactLog>(kX[i], 2.0,
                                                                     kU[i]);
       },
       true},
      {"beta",
       [] {
         return new tessel::BetaLikelihiood<vec, vec, double, ExactLog>(kU, kP,
                                                                        kThree);
       },
       [](arma::uword i) { return ref_beta(kU[i], kP[i], 3.0); }, true},
      {"binomial",
       [] {
         return new tessel::BinomialLikelihiood<vec, double, vec, ExactLog>(
             kK, kTen, kP);
       },
       [](arma::uword i) { return ref_binom(kK[i], 10.0, kP[i]); }, true},
      {"bernoulli, scalar p, fast",
       [] { return new tessel::BernoulliLikelihiood<vec, double>(kY, kPr); },
       [](arma::uword i) { return tessel::bernoulli_logp(kY[i], 0.3); }, true},
      {"uniform, vector bounds",
       [] {
         // Each width is 5 minus its own lower bound: element 1 has 5 - 1 = 4 and so scores
         // -log(4).
         return new tessel::UniformLikelihiood<vec, vec, double, ExactLog>(
             kX, kLower, kFive);
       },
       [](arma::uword i) { return -std::log(5.0 - (kMu[i] - 1.0)); }, true},
      // Scalar bounds: every element carries the width's term; the table
      // path's calc() counts it once.
      {"uniform, scalar bounds",
       [] {
         return new tessel::UniformLikelihiood<vec, double, double, ExactLog>(
             kX, kMinusOne, kFive);
       },
       [](arma::uword) { return -std::log(6.0); }, true},
      {"uniform, scalar bounds, fast",
       [] {
         return new tessel::UniformLikelihiood<vec, double, double>(
             kX, kMinusOne, kFive);
       },
       [](arma::uword) { return -tessel::log_approx(6.0); }, false},
  };
}

TEST(Elementwise, EachElementIsItsOwnLogDensityAndTheyAddUp) {
  for (const ElementCase& c : element_cases()) {
    std::unique_ptr<tessel::Likelihiood> f(c.make());
    // The cast gives null for a functor without the element-wise interface, and the assertion
    // stops the test before the pointer is used.
    const auto* e = dynamic_cast<const tessel::ElementwiseLikelihood*>(f.get());
    ASSERT_NE(e, nullptr) << c.name;
    // Checked before add_elements() runs, because the buffer below has room for exactly four
    // values.
    ASSERT_EQ(e->n_elements(), 4u) << c.name;
    std::vector<double> out(4, 1.0);  // added to, not overwritten
    e->add_elements(out.data());
    double sum = 0.0;
    for (arma::uword i = 0; i < 4; ++i) {
      // The starting 1.0 is taken off again; a slot that had been overwritten would come out 1 too
      // low.
      expect_rel(out[i] - 1.0, c.element(i),
                 c.name + " element " + std::to_string(i));
      sum += out[i] - 1.0;
    }
    if (c.sums_to_calc) expect_rel(sum, f->calc(), c.name + " sum");
  }
}

// One bad element must not spoil its neighbours: 1.5 gets -Inf and NaN gets NaN, while elements 0
// and 3 keep their ordinary densities.
TEST(Elementwise, OnlyTheElementOutsideTheSupportIsRefused) {
  const arma::vec u = {0.2, 1.5, kNaN, 0.5};
  tessel::BetaLikelihiood<arma::vec, double, double, ExactLog> beta(u, kTwo,
                                                                    kTwo);
  std::vector<double> out(4, 0.0);
  beta.add_elements(out.data());
  EXPECT_EQ(out[1], -kInf);
  EXPECT_TRUE(std::isnan(out[2]));
  expect_rel(out[0], ref_beta(0.2, 2.0, 2.0), "inside");
  expect_rel(out[3], ref_beta(0.5, 2.0, 2.0), "inside");
  // Adding up the slots would give NaN, as -Inf plus NaN is NaN. The expected -Inf means that a
  // value outside the support decides the total even when a NaN is present.
  EXPECT_EQ(beta.calc(), -kInf);

  // A scalar hyper-parameter outside its domain refuses every element.
  const arma::vec k = {1.0, 2.0};
  tessel::BinomialLikelihiood<arma::vec, double, double, ExactLog> binom(
      k, kFive, kBad);
  std::vector<double> two(2, 0.0);
  binom.add_elements(two.data());
  EXPECT_EQ(two[0], -kInf);
  EXPECT_EQ(two[1], -kInf);
}

// Construction with lengths 3 and 2 must succeed, and the error appears only when the functor is
// evaluated. The slots still holding 7 show that nothing was added before the throw.
TEST(Elementwise, ShapeErrorsComeBeforeAnyWrite) {
  const arma::vec x3 = {1.0, 2.0, 3.0};
  const arma::vec mu2 = {0.0, 0.0};
  tessel::NormalLikelihiood<arma::vec, arma::vec, double> f(x3, mu2, kOne);
  std::vector<double> out(3, 7.0);
  EXPECT_THROW(f.add_elements(out.data()), std::logic_error);
  for (double v : out) EXPECT_EQ(v, 7.0);
}

// --- the binder ------------------------------------------------------------

// A visitor over one fixed operand, as the bridge builds over a view.
template <typename V>
auto visitor(V& value) {
  // The lambda keeps a reference, so the operand must outlive the visitor. fn receives the operand
  // with its static type, which lets the binder tell a scalar from an array.
  return [&value](auto&& fn) { fn(value); };
}

TEST(Binder, PicksTheLogarithmAskedFor) {
  double x = 0.0;
  double mu = 0.0;
  // A one-element array beside a scalar mean makes the binder resolve two different operand types
  // in one call.
  arma::vec tau = {1.0};
  for (bool exact : {false, true}) {
    std::unique_ptr<tessel::ObservedNormal<double> > node(
        factory::bindTwo<tessel::ObservedNormal, tessel::NormalLikelihiood,
                         double>(x, exact, visitor(mu), visitor(tau)));
    const double lp = node->likelihood_functor->calc();
    if (exact) {
      // At the mean with tau = 1 the log-density is -0.5 * log(2 pi), about -0.919. The tight
      // bound here and the exact equality in the other branch tell the two logarithms apart.
      EXPECT_NEAR(lp, -0.5 * std::log(2 * kPi), 1e-15);
    } else {
      EXPECT_EQ(lp, tessel::normal_logp(0.0, 0.0, tau));
    }
  }
  arma::vec y = {1.0, 1.0};
  double p = 1.0;
  std::unique_ptr<tessel::ObservedBernoulli<arma::vec> > bern(
      factory::bindOne<tessel::ObservedBernoulli, tessel::BernoulliLikelihiood,
                       arma::vec>(y, true, visitor(p)));
  // Both outcomes are 1 and p is 1, so the exact score is 0; the default logarithm would give
  // -Inf, as the table of cases above expects.
  EXPECT_EQ(bern->likelihood_functor->calc(), 0.0);
  // The size check still runs after binding.
  arma::vec too_long = {0.5, 0.5, 0.5};
  // Two outcomes meet three probabilities. The inner parentheses keep the commas of the template
  // arguments from splitting the macro's arguments.
  EXPECT_THROW(
      (factory::bindOne<tessel::ObservedBernoulli, tessel::BernoulliLikelihiood,
                        arma::vec>(y, true, visitor(too_long))),
      std::logic_error);
}

}  // namespace
