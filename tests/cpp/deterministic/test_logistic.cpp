// Tests of the logistic node: values at the extremes, integer design, shapes.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/logistic.h"
#include "scripted_rng.h"

namespace {

using IntCol = arma::Col<int>;
using IntMat = arma::Mat<int>;

using tessel::LogisticDeterministic;
using tessel_test::ScriptedRng;

// Vector memory with a strict view over it; data comes first because view is built from its
// pointer. The fill of 0.25 matches none of the values expected at the extremes, so an element
// left unwritten is noticed.
struct Storage {
  Storage(arma::uword rows, arma::uword cols)
      : data(rows * cols, 0.25), view(data.data(), rows, cols, false, true) {}
  std::vector<double> data;
  arma::mat view;
};

TEST(LogisticDeterministic, ValuesFromZeroToTheOverflowOfExp) {
  // Rows give predictors 0, 800, -800, 1, -2 and a missing value.
  const arma::mat X = {{0, 0}, {800, 0}, {-800, 0}, {1, 0}, {0, 2}, {NAN, 1}};
  // The second coefficient is -1, which turns row (0, 2) into the predictor -2.
  const arma::vec b = {1.0, -1.0};
  Storage out(6, 1);
  LogisticDeterministic<arma::mat> node(out.view, X, b);
  ScriptedRng rng;
  node.jump(rng);
  EXPECT_EQ(out.data[0], 0.5);
  // exp(800) overflows to infinity, so a form that divides exp(x) by 1 + exp(x) would give NaN
  // here. The result has to be exactly 1, and exactly 0 for -800.
  EXPECT_EQ(out.data[1], 1.0);
  EXPECT_EQ(out.data[2], 0.0);
  EXPECT_DOUBLE_EQ(out.data[3], 1.0 / (1.0 + std::exp(-1.0)));
  EXPECT_DOUBLE_EQ(out.data[4], 1.0 / (1.0 + std::exp(2.0)));
  // A missing predictor must stay missing and not be drawn to 0 or 1 by the handling of extremes.
  EXPECT_TRUE(std::isnan(out.data[5]));
}

TEST(LogisticDeterministic, IntegerDesignMatchesTheSameDesignInDoubles) {
  const IntMat Xi = {{1, -3}, {0, 2}, {7, 1}, {-4, -4}};
  const arma::mat X = arma::conv_to<arma::mat>::from(Xi);
  const arma::vec b = {0.3, -0.7};
  // The integer node gets a 1x4 value on purpose: four elements match the four rows, so the view
  // is reshaped to 4x1 while its memory stays.
  Storage real(4, 1), integer(1, 4);
  LogisticDeterministic<arma::mat> a(real.view, X, b);
  LogisticDeterministic<IntMat> c(integer.view, Xi, b);
  ScriptedRng rng;
  a.jump(rng);
  c.jump(rng);
  EXPECT_EQ(integer.view.n_rows, 4u);
  // Compares within a few units in the last place, because the two designs may round their sums
  // differently. The first row, for example, has predictor 0.3 + 2.1 = 2.4.
  for (int i = 0; i < 4; ++i) EXPECT_DOUBLE_EQ(integer.data[i], real.data[i]);
}

TEST(LogisticDeterministic, SizeErrorsAreArmadillos) {
  const arma::mat X = {{1, 4}, {2, 5}, {3, 6}};
  struct Case {
    arma::uword rows;
    arma::vec b;
    const char* message;
  };
  // Each case breaks one rule: three coefficients against two columns with a value that fits, then
  // matching coefficients with a value of two elements for three rows.
  const Case cases[] = {
      {3,
       {1, 2, 3},
       "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x1"},
      {2,
       {1, 2},
       "Mat::init(): mismatch between size of auxiliary memory and requested "
       "size"},
  };
  for (const Case& c : cases) {
    Storage out(c.rows, 1);
    // The constructor must accept both mismatches, as only jump is inside the try block.
    LogisticDeterministic<arma::mat> node(out.view, X, c.b);
    ScriptedRng rng;
    try {
      node.jump(rng);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
