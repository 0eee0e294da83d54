// Tests of the linear node over strict views, as the bridge builds them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/linear.h"
#include "engine/sampler.h"
#include "scripted_rng.h"

namespace {

using IntCol = arma::Col<int>;
using IntMat = arma::Mat<int>;

using tessel::LinearDeterministic;
using tessel_test::ScriptedRng;

// Memory standing in for an R vector, with a strict view over it.
struct Storage {
  // The strict, non-copying view points straight at the buffer of data, so data must be declared,
  // and thus built, before view.
  Storage(arma::uword rows, arma::uword cols, double fill = 0.0)
      : data(rows * cols, fill), view(data.data(), rows, cols, false, true) {}
  std::vector<double> data;
  arma::mat view;
};

// Runs one update and hands back the message of a std::logic_error, the type Armadillo uses for
// size errors. Any other exception type passes through and fails the calling test.
std::string error_of(tessel::MCMCObject& node) {
  ScriptedRng rng;
  try {
    node.jump(rng);
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "";
}

// With kB the rows give 1*0.5 - 4 = -3.5, 2*0.5 - 5 = -4 and 3*0.5 - 6 = -4.5. All are exact in
// binary, so tests may compare them with EXPECT_EQ.
const arma::mat kX = {{1, 4}, {2, 5}, {3, 6}};
const arma::vec kB = {0.5, -1.0};

TEST(LinearDeterministic, RealAndIntegerDesignGiveTheProductInPlace) {
  // The fill of 99 differs from every expected result, so an element the update skipped would
  // show.
  Storage out(3, 1, 99.0);
  LinearDeterministic<arma::mat> real(out.view, kX, kB);
  ScriptedRng rng;
  real.jump(rng);
  EXPECT_EQ(out.data, (std::vector<double>{-3.5, -4.0, -4.5}));
  // The result has to land in the caller's own memory; a view moved to a new buffer would leave
  // the vector stale.
  EXPECT_EQ(out.view.memptr(), out.data.data());
  EXPECT_EQ(rng.normal_draws + rng.uniform_draws, 0);

  const IntMat Xi = arma::conv_to<IntMat>::from(kX);
  Storage out_i(3, 1, 99.0);
  LinearDeterministic<IntMat> integer(out_i.view, Xi, kB);
  integer.jump(rng);
  EXPECT_EQ(out_i.data, out.data);
}

TEST(LinearDeterministic, IntegerMissingValueGivesNaNNotAHugeNumber) {
  // The smallest int is how R stores a missing integer. Taken as a plain number, row 2 would give
  // -2147483648*0.5 - 5, about -1.07e9, instead of NaN.
  const int na = std::numeric_limits<int>::min();
  const IntMat Xi = {{1, 4}, {na, 5}, {3, 6}};
  Storage out(3, 1);
  LinearDeterministic<IntMat> node(out.view, Xi, kB);
  ScriptedRng rng;
  node.jump(rng);
  EXPECT_DOUBLE_EQ(out.data[0], -3.5);
  EXPECT_TRUE(std::isnan(out.data[1]));
  EXPECT_DOUBLE_EQ(out.data[2], -4.5);
}

TEST(LinearDeterministic, ShapeRulesOfStrictViews) {
  // Same count in another shape: reshaped in the view, memory kept.
  Storage row(1, 3);
  LinearDeterministic<arma::mat> reshaped(row.view, kX, kB);
  EXPECT_EQ(error_of(reshaped), "");
  EXPECT_EQ(row.view.n_rows, 3u);
  EXPECT_EQ(row.view.n_cols, 1u);
  EXPECT_EQ(row.data, (std::vector<double>{-3.5, -4.0, -4.5}));

  struct Case {
    arma::uword rows, cols;  // of the value
    arma::vec b;
    const char* message;
  };
  // The first case has a value of the right size but three coefficients for two columns, so the
  // product itself fails. In the other two the product is fine, but its 3 elements cannot go into
  // a strict view of 4, whether that is 4x1 or 2x2.
  const Case cases[] = {
      {3,
       1,
       {1, 2, 3},
       "matrix multiplication: incompatible matrix dimensions: 3x2 and 3x1"},
      {4, 1, kB,
       "Mat::init(): mismatch between size of auxiliary memory and requested "
       "size"},
      {2, 2, kB,
       "Mat::init(): mismatch between size of auxiliary memory and requested "
       "size"},
  };
  for (const Case& c : cases) {
    Storage out(c.rows, c.cols, 7.0);
    // Construction stands outside error_of, so a mismatch must not throw here; it surfaces only
    // when jump runs.
    LinearDeterministic<arma::mat> real(out.view, kX, c.b);
    EXPECT_EQ(error_of(real), c.message);
    Storage out_i(c.rows, c.cols, 7.0);
    const IntMat Xi = arma::conv_to<IntMat>::from(kX);
    LinearDeterministic<IntMat> integer(out_i.view, Xi, c.b);
    EXPECT_EQ(error_of(integer), c.message);
    // A failed update leaves the old values in place: each element still holds the fill of 7.
    EXPECT_EQ(out_i.data, std::vector<double>(c.rows * c.cols, 7.0));
  }
}

TEST(LinearDeterministic, IsADeterministicNodeWithoutScale) {
  Storage out(3, 1);
  LinearDeterministic<arma::mat> node(out.view, kX, kB);
  EXPECT_TRUE(node.isDeterministc());
  EXPECT_FALSE(node.isStochastic());
  EXPECT_FALSE(node.isObserved());
  // The scale is ignored by this node: after passing 3, getScale still gives 0.
  node.setScale(3.0);
  EXPECT_EQ(node.getScale(), 0.0);
  EXPECT_EQ(node.size(), 3.0);
}

// Rejects every state whose first coefficient is positive.
class NegativeFirst : public tessel::Likelihiood {
 public:
  // Keeps a reference, not a copy, so calc sees each proposal written into b. The vector must
  // outlive this object.
  explicit NegativeFirst(const arma::vec& b) : b_(b) {}
  double calc() const override {
    // Minus infinity can never win an acceptance test. The other states all score 0, so moves
    // between them have ratio 1 and pass with the scripted uniform of 0.5; b[0] = 0 counts as
    // allowed.
    return b_[0] > 0 ? -std::numeric_limits<double>::infinity() : 0.0;
  }

 private:
  const arma::vec& b_;
};

TEST(LinearDeterministic, FollowsTheSamplerThroughMovesAndRejections) {
  std::vector<double> b_memory = {-1.0, 0.0};
  arma::vec b(b_memory.data(), 2, false, true);
  tessel::DynamicStochastic<arma::vec> coefs(b);
  coefs.likelihood_functor = new NegativeFirst(b);
  // At scale 1 the scripted normals are the steps themselves: -1 + 0.5 = -0.5 and 0 + 1 = 1 for
  // the first move.
  coefs.setScale(1.0);
  Storage out(3, 1);
  LinearDeterministic<arma::mat> linear(out.view, kX, b);

  // Three joint moves: accepted, rejected (b[0] turns positive), accepted.
  ScriptedRng rng({0.5, 1.0, 2.0, 1.0, -0.25, -1.0}, {0.5, 0.5, 0.5});
  tessel::MCModel<ScriptedRng> model({&coefs, &linear}, rng);
  // Each iteration uses two normals and one uniform. The expected states hold only while the scale
  // stays at 1, hence no adaptation here.
  model.sample(3, 0, 0, 1);

  ASSERT_EQ(linear.history.size(), 3u);
  // The second move proposes (1.5, 2) and is rejected, so the first state is recorded again. The
  // third starts from that restored state: -0.5 - 0.25 = -0.75 and 1 - 1 = 0.
  const std::vector<arma::vec> expected_b = {
      {-0.5, 1.0}, {-0.5, 1.0}, {-0.75, 0.0}};
  auto b_it = coefs.history.begin();
  auto x_it = linear.history.begin();
  for (const arma::vec& eb : expected_b) {
    EXPECT_TRUE(arma::approx_equal(*b_it++, eb, "absdiff", 1e-15));
    // Checks that the product follows the coefficients back after a rejection. Left at the refused
    // proposal, its first row would be 1.5 + 4*2 = 9.5 instead of -0.5 + 4 = 3.5.
    EXPECT_TRUE(
        arma::approx_equal(*x_it++, arma::mat(kX * eb), "absdiff", 1e-15));
  }
  EXPECT_TRUE(arma::approx_equal(out.view, arma::mat(kX * expected_b.back()),
                                 "absdiff", 1e-15));
  EXPECT_EQ(model.accepted, 2.0);
  EXPECT_EQ(model.rejected, 1.0);
}

}  // namespace
