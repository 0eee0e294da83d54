// Tests of the operation table: one row per code and name, each class's
// kernels, and codes no row has.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/expression.h"

namespace {

namespace ex = tessel::expr;

TEST(ExpressionOps, EveryRowHasItsOwnCodeAndName) {
  std::set<int> codes;
  std::set<std::string> names;
  for (const ex::OpRow& row : ex::kOps) {
    // insert() reports false in second when the value is already there, which is how a duplicate
    // shows.
    EXPECT_TRUE(codes.insert(row.code).second) << "code " << row.code;
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Compares addresses, so the lookup must return this very row of the table and not merely one
    // that looks the same.
    EXPECT_EQ(ex::op_row(row.code), &row) << row.name;
    EXPECT_STRNE(ex::op_class_name(row.cls), "") << row.name;
  }
  EXPECT_EQ(ex::op_row(-1), nullptr);
  // The offset puts the code well past the number of rows, where the lookup must give null.
  EXPECT_EQ(ex::op_row(static_cast<int>(ex::kOpRows) + 100), nullptr);
}

TEST(ExpressionOps, ElementKernelsExistForElementwiseClassesOnly) {
  const ex::Mode modes[3] = {ex::kDense, ex::kScalar, ex::kGather};
  for (const ex::OpRow& row : ex::kOps) {
    const bool elementwise = ex::element_arity(row.cls) > 0;
    // Works in both directions: an elementwise row without a kernel fails, and so does any other
    // row that has one.
    EXPECT_EQ(ex::element_kernel(row.code, modes) != nullptr, elementwise)
        << row.name;
  }
  EXPECT_EQ(ex::element_kernel(-1, modes), nullptr);
}

TEST(ExpressionOps, ACodeNoRowHasIsRefusedNamingTheTerm) {
  const std::vector<double> x = {1, 2};
  std::vector<double> out(2);
  for (int op : {-1, static_cast<int>(ex::kOpRows) + 100}) {
    try {
      ex::Program p({ex::Input::values(x.data(), 2, 1, false)},
                    {{op, {0}, "f(x)"}}, out.data(), 2);
      // Reached only if the constructor does not throw; without it, an accepted code would let the
      // test pass unnoticed.
      ADD_FAILURE() << "op " << op << " was accepted";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(),
                   "ERROR: in expression term 'f(x)', unknown operation.");
    }
  }
}

}  // namespace
