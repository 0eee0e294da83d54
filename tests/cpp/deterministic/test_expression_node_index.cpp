// Indexes that a node holds: read at every run, checked for range every
// time, never a read outside the target.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "deterministic/expression.h"
#include "scripted_rng.h"

namespace {

using tessel::expr::Input;
using tessel::expr::Program;
namespace ex = tessel::expr;

Input vec(const std::vector<double>& v) {
  return Input::values(v.data(), v.size(), 1, false);
}
Input mat(const std::vector<double>& v, arma::uword rows) {
  return Input::values(v.data(), rows, v.size() / rows, true);
}
// The codes are doubles in storage that a node keeps changing. Each run reads them through this
// pointer, so v must not be resized or destroyed while the program is in use.
Input moving(const std::vector<double>& v) {
  return Input::moving_codes(v.data(), v.size());
}

TEST(ExpressionNodeIndex, CodesAreReadAgainAtEveryRun) {
  const std::vector<double> mu = {-1.5, 2.5, 7.0};
  std::vector<double> z = {1, 3, 3, 2};
  std::vector<double> out(4, 0.0);
  Program p({vec(mu), moving(z)}, {{ex::kIndex, {0, 1}, "mu[z]"}}, out.data(),
            4);
  p.run();
  EXPECT_FALSE(p.out_of_range());
  EXPECT_EQ(out, (std::vector<double>{-1.5, 7.0, 7.0, 2.5}));
  // The codes change in place to 2, 3, 3, 1 and the program is not rebuilt, so the next run must
  // look them up afresh.
  z[0] = 2;
  z[3] = 1;
  p.run();
  EXPECT_EQ(out, (std::vector<double>{2.5, 7.0, 7.0, -1.5}));
}

TEST(ExpressionNodeIndex, RowsColumnsAndLaterOperations) {
  const std::vector<double> B = {1, 2, 3, 4, 5, 6};  // 3 x 2
  const std::vector<int> two = {2};
  std::vector<double> z = {3};
  std::vector<double> zs = {3, 1};
  const std::vector<double> x = {10, 20};
  std::vector<double> row(2), col(2);
  // B[z, ] + x and B[zs, 2] * x
  Program a({mat(B, 3), moving(z), vec(x)},
            {{ex::kIndex2, {0, 1, -1}, "B[z, ]"}, {ex::kAdd, {3, 2}, "+"}},
            row.data(), 2);
  // Row 3 of B is 3, 6, and adding 10, 20 gives 13, 26.
  a.run();
  EXPECT_EQ(row, (std::vector<double>{13, 26}));
  Program b(
      {mat(B, 3), moving(zs), Input::integer_codes(two.data(), 1), vec(x)},
      {{ex::kIndex2, {0, 1, 2}, "B[zs, 2]"}, {ex::kMul, {4, 3}, "*"}},
      col.data(), 2);
  // Rows 3 and 1 of column 2 hold 6 and 4, which times 10 and 20 give 60 and 80.
  b.run();
  EXPECT_EQ(col, (std::vector<double>{60, 80}));
  // the target itself a pending gather: (B[c(3, 1)])[z]
  const std::vector<int> pick = {3, 1};
  std::vector<double> one(1);
  Program c({mat(B, 3), Input::integer_codes(pick.data(), 2), moving(z)},
            {{ex::kIndex, {0, 1}, "B[p]"}, {ex::kIndex, {3, 2}, "B[p][z]"}},
            one.data(), 1);
  // While c is built z holds 3, too large for the two values of B[p]; the codes' range matters
  // only at a run. B[p] is 3, 1, so code 2 picks 1.
  z[0] = 2;
  c.run();
  EXPECT_EQ(one[0], 1.0);
}

TEST(ExpressionNodeIndex, ACodeOutOfRangeGivesNoValueAndIsReported) {
  const std::vector<double> mu = {-1.5, 2.5};
  std::vector<double> z = {1, 2};
  std::vector<double> memory(2, 0.0);
  arma::vec value(memory.data(), 2, false, true);
  tessel::ExpressionDeterministic<arma::vec> node(
      value, {vec(mu), moving(z)}, {{ex::kIndex, {0, 1}, "mu[z]"}});
  node.checked = true;  // out of range is a rejected state, not an error
  tessel_test::ScriptedRng rng;
  const double nan = std::nan("");
  // Covers codes below and above the range, a fraction, NaN, and sizes no integer type could hold,
  // which must be refused before any conversion to an index.
  for (double bad : {0.0, 3.0, -1.0, 1.5, nan, 1e300, -1e300}) {
    z[1] = bad;
    EXPECT_NO_THROW(node.jump(rng));
    EXPECT_TRUE(node.program.out_of_range());
    // The first code is still valid, yet its element is NaN too: one bad code voids the whole
    // result.
    EXPECT_TRUE(std::isnan(memory[0]));
    EXPECT_TRUE(std::isnan(memory[1]));
  }
  // The flag describes the latest run only, so a valid code clears it and values return without
  // rebuilding the node.
  z[1] = 2;
  node.jump(rng);
  EXPECT_FALSE(node.program.out_of_range());
  EXPECT_EQ(memory, (std::vector<double>{-1.5, 2.5}));
}

TEST(ExpressionNodeIndex, ShapesAreCheckedWhenBuilt) {
  const std::vector<double> B = {1, 2, 3, 4, 5, 6};
  std::vector<double> zs = {1, 2};
  std::vector<double> out(4);
  const std::vector<int> cols = {1, 2};
  // Two moving rows and two fixed columns would pick a block, and only one index may pick several.
  EXPECT_THROW(
      Program({mat(B, 3), moving(zs), Input::integer_codes(cols.data(), 2)},
              {{ex::kIndex2, {0, 1, 2}, "B[zs, c]"}}, out.data(), 2),
      std::logic_error);
  // The number of codes is fixed even though their values move, so two codes cannot fill three
  // places.
  EXPECT_THROW(Program({vec(B), moving(zs)}, {{ex::kIndex, {0, 1}, "B[zs]"}},
                       out.data(), 3),
               std::logic_error);
  // codes cannot be computed with
  EXPECT_THROW(Program({vec(B), moving(zs)}, {{ex::kExp, {1}, "exp(zs)"}},
                       out.data(), 2),
               std::logic_error);
}

}  // namespace
