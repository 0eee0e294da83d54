// Tests of the grouped linear node: group numbers, gathers and size errors.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/linear_grouped.h"
#include "scripted_rng.h"

namespace {

using IntCol = arma::Col<int>;
using IntMat = arma::Mat<int>;

using Grouped = tessel::LinearGroupedDeterministic<arma::mat>;
using tessel_test::ScriptedRng;

// Owns the numbers and a strict view over them, standing in for caller memory. The view takes its
// pointer from data, so data has to stay the first member, and it must not be reallocated while
// the view is in use.
struct Storage {
  Storage(arma::uword rows, arma::uword cols)
      : data(rows * cols, 0.0), view(data.data(), rows, cols, false, true) {}
  std::vector<double> data;
  arma::mat view;
};

const arma::mat kX = {{1, 4}, {2, 5}, {3, 6}};
const arma::mat kB = {{1, 3}, {2, 4}};  // one row per group

TEST(LinearGroupedDeterministic, EachRowUsesItsGroupsCoefficients) {
  Storage out(3, 1);
  // Groups count from 1, as in R, and the node stores them from 0, so {1, 2, 2} becomes {0, 1, 1}.
  Grouped node(out.view, kX, kB, IntCol{1, 2, 2});
  EXPECT_EQ(arma::conv_to<std::vector<arma::uword> >::from(node.groupIndex),
            (std::vector<arma::uword>{0, 1, 1}));
  ScriptedRng rng;
  node.jump(rng);
  // Row i of X meets the row of b that its group names: row 1 uses (1, 3) and gives 13, rows 2 and
  // 3 use (2, 4) and give 24 and 30.
  EXPECT_EQ(out.data,
            (std::vector<double>{1 * 1 + 4 * 3, 2 * 2 + 5 * 4, 3 * 2 + 6 * 4}));

  // A 1 x n value takes the column shape in the view only.
  Storage row(1, 3);
  Grouped again(row.view, kX, kB, IntCol{2, 1, 2});
  again.jump(rng);
  EXPECT_EQ(row.view.n_rows, 3u);
  EXPECT_EQ(row.data,
            (std::vector<double>{1 * 2 + 4 * 4, 2 * 1 + 5 * 3, 3 * 2 + 6 * 4}));
}

TEST(LinearGroupedDeterministic, ConstructorRefusesBadGroups) {
  const char* range =
      "ERROR: createLinearGroupedDeterministic, group index is out of range of "
      "rows of matrix b.";
  const char* length =
      "ERROR: createLinearGroupedDeterministic, group index does not match "
      "number of rows of X.";
  // R's missing integer is the smallest int, so the range rule catches it along with 0 and -1.
  const int na = std::numeric_limits<int>::min();
  struct Case {
    IntCol group;
    const char* message;
  };
  // kB has two rows, so valid groups are 1 and 2, and kX needs three of them. The empty group
  // fails even earlier, when its maximum is taken. The groups {1, 2} and {1, 2, 2, 1} are in range
  // and fail on length alone.
  const Case cases[] = {
      {IntCol(), "max(): given object has no elements"},
      {{1, 0, 2}, range},
      {{1, -1, 2}, range},
      {{1, 3, 2}, range},
      {{1, na, 2}, range},
      {{1, 2}, length},
      {{1, 2, 2, 1}, length},
      {{0, 2}, range},  // the range comes before the length
  };
  for (const Case& c : cases) {
    Storage out(3, 1);
    try {
      Grouped node(out.view, kX, kB, c.group);
      // Reached only if the constructor did not throw; without it a wrongly accepted group would
      // pass unnoticed.
      ADD_FAILURE() << "accepted a group of " << c.group.n_elem;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(LinearGroupedDeterministic, SizeErrorsSurfaceAtTheUpdate) {
  struct Case {
    arma::uword rows, cols;
    arma::mat b;
    const char* message;
  };
  // In the first case b has a row for each group, so the constructor accepts it. Gathering one row
  // of b per row of X then gives a 3x3 matrix, which cannot be multiplied element by element with
  // the 3x2 design. In the second, three results do not fit a view of four elements.
  const Case cases[] = {
      {3, 1, arma::mat(2, 3, arma::fill::ones),
       "element-wise multiplication: incompatible matrix dimensions: 3x2 and "
       "3x3"},
      {2, 2, kB,
       "Mat::init(): mismatch between size of auxiliary memory and requested "
       "size"},
  };
  for (const Case& c : cases) {
    Storage out(c.rows, c.cols);
    // Built outside the try block, since these sizes must get through construction and fail only
    // in jump.
    Grouped node(out.view, kX, c.b, IntCol{1, 2, 2});
    ScriptedRng rng;
    try {
      node.jump(rng);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(LinearGroupedDeterministic, AValueFeedingItsOwnUpdateIsReadFirst) {
  // b is the value itself: every element must use the old values.
  Storage out(3, 1);
  // Assigning the same number of elements reuses the vector's buffer, so the view stays valid; a
  // longer list could reallocate it.
  out.data = {1.0, 2.0, 3.0};
  const arma::mat X(std::vector<double>{10, 100, 1000});
  Grouped node(out.view, X, out.view, IntCol{3, 1, 2});
  ScriptedRng rng;
  node.jump(rng);
  // From the old values: 10*3 = 30, 100*1 = 100, 1000*2 = 2000. Writing each result before reading
  // the next would feed the new 30 into element 2 and give 3000.
  EXPECT_EQ(out.data, (std::vector<double>{30, 100, 2000}));
}

}  // namespace
