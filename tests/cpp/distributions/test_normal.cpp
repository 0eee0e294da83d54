// Tests of the normal kernel over every operand combination, its edge values,
// the scalar-precision shortcut and Armadillo's size errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <regex>
#include <string>
#include <typeinfo>

#include "distributions/normal.h"

using tessel::log_approx;
using tessel::normal_logp;

namespace {

// Compares normal_logp with a plain loop over elements, for each mix of scalar, vector and matrix
// operands. Nested templates choose one type per operand, Make builds the operands from value(),
// and expect_matches_direct_sum() computes a sum with log_approx and one with std::log. Separate
// tests cover edge precisions, exact results at the mean, shape errors, and a functor that must
// see changes to its operands.
constexpr double kPi = 3.141592653589793;
const double kInf = std::numeric_limits<double>::infinity();

// Operands of n elements (n x 1 for matrices, so vectors and matrices meet);
// element i of operand k is value(k, i), a scalar holds element 0.
double value(int k, arma::uword i) {
  // Element 2 of x is -0.7 + 2 * 0.31 = -0.08. The tau row starts at 0.5 and rises, so the
  // precisions stay positive.
  const double base[] = {-0.7, 0.2, 0.5};  // x, mu, tau
  const double step[] = {0.31, -0.05, 0.25};
  return base[k] + step[k] * static_cast<double>(i);
}

template <typename T>
struct Make;
template <>
struct Make<double> {
  // The index is fixed at 0 so that a scalar stands for one value shared by the elements.
  static double of(int k, arma::uword) { return value(k, 0); }
};
template <>
struct Make<arma::vec> {
  static arma::vec of(int k, arma::uword n) {
    arma::vec v(n);
    for (arma::uword i = 0; i < n; ++i) v[i] = value(k, i);
    return v;
  }
};
template <>
struct Make<arma::mat> {
  static arma::mat of(int k, arma::uword n) {
    arma::mat m(n, 1);
    for (arma::uword i = 0; i < n; ++i) m[i] = value(k, i);
    return m;
  }
};

// Ignoring the index repeats a scalar for every element, which lets the loop below treat the
// operand kinds alike.
double at(double s, arma::uword) { return s; }
// arma::vec derives from arma::mat, so this overload serves vectors as well.
double at(const arma::mat& m, arma::uword i) { return m[i]; }
arma::uword count(double) { return 1; }
arma::uword count(const arma::mat& m) { return m.n_elem; }

// Element by element with the terms in the documented order, and the exact
// normal log-density, which the fast logarithm may miss by 2.5e-4 a term.
template <typename X, typename M, typename T>
void expect_matches_direct_sum(const X& x, const M& mu, const T& tau,
                               const std::string& what) {
  // A scalar counts as 1, so the maximum is the length of the array operands, or 1 when there are
  // none.
  const arma::uword n = std::max(count(x), std::max(count(mu), count(tau)));
  double fast = 0.0, exact = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double t = at(tau, i), d = at(x, i) - at(mu, i);
    // Halving and then dividing by pi fixes the rounding of the argument handed to log_approx;
    // another order could change the last digits.
    double a = t * 0.5;
    a = a / kPi;
    const double first = log_approx(a) * 0.5;
    const double second = ((d * d) * t) * 0.5;
    fast += first - second;
    exact += 0.5 * std::log(t / (2 * kPi)) - 0.5 * t * d * d;
  }
  const double got = normal_logp(x, mu, tau);
  // Only rounding separates these two sums. The next check is far looser and grows with n, since
  // each element brings its own logarithm error.
  EXPECT_NEAR(got, fast, 1e-13 * (1.0 + std::fabs(fast))) << what;
  EXPECT_NEAR(got, exact, 2.5e-4 * static_cast<double>(n)) << what;
}

// An empty type that only carries a list of types, so that function arguments can deduce the pack.
template <typename... Ts>
struct Types {};
using Kinds = Types<double, arma::vec, arma::mat>;

// Returns an int only so that the calls can be expanded inside an array initializer.
template <typename X, typename M, typename T>
int check_combination() {
  const arma::uword n = 6;
  // The type names depend on the implementation and serve only to label failures.
  const std::string what = std::string(typeid(X).name()) + " " +
                           typeid(M).name() + " " + typeid(T).name();
  expect_matches_direct_sum(Make<X>::of(0, n), Make<M>::of(1, n),
                            Make<T>::of(2, n), what);
  return 0;
}

template <typename X, typename M, typename... Ts>
void over_tau(Types<Ts...>) {
  // The braced initializer expands the pack into one call per type, run from left to right.
  const int done[] = {check_combination<X, M, Ts>()...};
  (void)done;
}

template <typename X, typename... Ms>
void over_mu(Types<Ms...>) {
  // over_tau() returns void, so the comma operator supplies the 0 stored in the array.
  const int done[] = {(over_tau<X, Ms>(Kinds()), 0)...};
  (void)done;
}

template <typename... Xs>
void over_x(Types<Xs...>) {
  const int done[] = {(over_mu<Xs>(Kinds()), 0)...};
  (void)done;
}

}  // namespace

TEST(NormalLogp, EveryOperandCombinationMatchesTheDirectSum) {
  over_x(Kinds());  // all 27
}

TEST(NormalLogp, ArrayShapesThatCombine) {
  const arma::mat x32 = {{0.1, -0.4}, {1.2, 0.0}, {-2.0, 0.3}};
  const arma::mat mu32 = {{0.0, 0.5}, {1.0, -0.2}, {0.1, 0.2}};
  const arma::mat tau32 = {{1.0, 2.0}, {0.5, 4.0}, {3.0, 0.25}};
  expect_matches_direct_sum(x32, mu32, 2.0, "3x2 x and mu, scalar tau");
  expect_matches_direct_sum(x32, mu32, tau32, "all 3x2");
  expect_matches_direct_sum(x32, 0.3, tau32, "3x2, scalar mu");
  const arma::mat x41 = arma::vec{1.0, 2.0, 3.0, 4.0};  // 4 x 1
  expect_matches_direct_sum(x41, arma::vec{1.5, 2.0, 2.0, 5.0}, 1.0,
                            "4x1 matrix with a vector");
  // With one-element arrays the sizes still agree with the scalar, and n is 1.
  const arma::mat one(1, 1, arma::fill::ones);
  expect_matches_direct_sum(0.4, arma::vec{0.1}, one,
                            "scalar with one-element arrays");
}

TEST(NormalLogp, EdgeValues) {
  // The standard normal at its mean: log(1 / sqrt(2 pi)) to fast-log accuracy.
  EXPECT_NEAR(normal_logp(0.0, 0.0, 1.0), -0.9189385332046727, 2.5e-4);
  // With x equal to mu the quadratic term is 0, so the result must be exactly the logarithm part.
  EXPECT_EQ(normal_logp(0.0, 0.0, 1.0), 0.5 * log_approx(0.5 / kPi));

  const arma::vec x = {0.5, 1.0, -1.0};
  struct Case {
    const char* name;
    double scalar_tau;
    arma::vec vector_tau;
  };
  // Each vector has a single bad entry among positive ones, which must be enough to make the whole
  // sum -Inf.
  const Case cases[] = {{"tau 0", 0.0, {1.0, 0.0, 2.0}},
                        {"tau negative", -1.0, {1.0, 2.0, -0.5}}};
  for (const Case& c : cases) {
    EXPECT_EQ(normal_logp(x, 0.0, c.scalar_tau), -kInf) << c.name;
    EXPECT_EQ(normal_logp(0.5, 0.0, c.scalar_tau), -kInf) << c.name;
    EXPECT_EQ(normal_logp(x, 0.0, c.vector_tau), -kInf) << c.name;
  }
}

TEST(NormalLogp, ScalarPrecisionGivesNTimesTheFirstPartAtTheMean) {
  // x == mu everywhere: exactly n times 0.5 L(0.5 tau / pi), for vectors and
  // matrices. (That it is computed once is a matter of speed: see bench/.)
  const arma::uword n = 1000;
  const arma::vec x = arma::linspace(-3.0, 3.0, n);
  const double tau = 0.7;
  const double first = log_approx((tau * 0.5) / kPi) * 0.5;
  // The exact comparison needs the term multiplied by n; adding it 1000 times could round
  // differently.
  EXPECT_EQ(normal_logp(x, x, tau), static_cast<double>(n) * first);
  // The same 1000 values copied into a 10 x 100 matrix.
  const arma::mat xm(x.memptr(), 10, 100);
  EXPECT_EQ(normal_logp(xm, xm, tau), static_cast<double>(n) * first);
}

TEST(NormalLogp, ArraysOfOtherShapesRaiseArmadillosSizeError) {
  struct Case {
    const char* name;
    // Wrapped in a function so that the exception is raised inside the try block, not while the
    // table is built.
    std::function<double()> eval;
    const char* pattern;
  };
  const arma::vec x3 = {1.0, 2.0, 3.0}, mu2 = {0.0, 1.0};
  const arma::vec x6(6, arma::fill::ones);
  // Has six elements like x6 but another shape, so an equal element count must not be enough.
  const arma::mat mu23(2, 3, arma::fill::zeros);
  const Case cases[] = {
      {"vector 3, mu 2", [&] { return normal_logp(x3, mu2, 1.0); },
       "subtraction.*3x1.*2x1"},
      {"vector 6, mu 2x3", [&] { return normal_logp(x6, mu23, 1.0); },
       "subtraction.*6x1.*2x3"},
      {"vector 3, tau 2", [&] { return normal_logp(x3, 0.0, mu2); },
       "multiplication"},
  };
  for (const Case& c : cases) {
    try {
      c.eval();
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::logic_error& e) {
      EXPECT_TRUE(std::regex_search(e.what(), std::regex(c.pattern)))
          << c.name << ": " << e.what();
    }
  }
}

// The functor refers to its operands and holds no copies, so changing mu and tau[1] after
// construction must change the next calc().
TEST(NormalLikelihiood, ReadsTheCurrentValuesAtEveryCall) {
  arma::vec x = {0.5, -0.5};
  double mu = 0.0;
  arma::vec tau = {1.0, 2.0};
  tessel::NormalLikelihiood<arma::vec, double, arma::vec> f(x, mu, tau);
  const double before = f.calc();
  EXPECT_EQ(before, normal_logp(x, mu, tau));
  mu = 0.5;
  tau[1] = 4.0;
  EXPECT_EQ(f.calc(), normal_logp(x, mu, tau));
  EXPECT_NE(f.calc(), before);
}
