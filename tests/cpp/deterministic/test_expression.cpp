// Tests of the expression program: operations, recycling, indexing, fusion,
// aliasing and the messages that name a term.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "deterministic/expression.h"
#include "scripted_rng.h"

namespace {

using tessel::expr::Input;
using tessel::expr::Program;
using tessel::expr::Step;
namespace ex = tessel::expr;

// Only a pointer and a size are handed over, so keep v alive for as long as a program built on it.
// The false flag marks a plain vector, which is not the same shape as a matrix of one column.
Input vec(const std::vector<double>& v) {
  return Input::values(v.data(), v.size(), 1, false);
}
// Values lie column by column and the column count is a quotient, so rows must be a nonzero
// divisor of the size: 6 values with 3 rows give 3 x 2.
Input mat(const std::vector<double>& v, arma::uword rows) {
  return Input::values(v.data(), rows, v.size() / rows, true);
}
// Codes count from 1, as in R: code 3 picks the third element.
Input codes(const std::vector<int>& v) {
  return Input::integer_codes(v.data(), v.size());
}

// A step names its operands by number, the inputs first and then the results of earlier steps.
// With two inputs, 0 and 1 are the inputs, 2 is the first step's result and 3 the second's. The
// last step's result is what lands in the output, and n must match its size.
std::vector<double> run(const std::vector<Input>& inputs,
                        const std::vector<Step>& steps, arma::uword n) {
  // The filler is a value that no test expects, so an element left unwritten shows up as a
  // mismatch.
  std::vector<double> out(n, -99.0);
  Program program(inputs, steps, out.data(), n);
  program.run();
  return out;
}

// Also catches the classes derived from logic_error, such as invalid_argument. An exception of
// another kind passes through and fails the test. The fallback text differs from every expected
// message, so a call that wrongly succeeds fails the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "no error";
}

// The values lie on both sides of 0 and of the 2 in kS, so a minimum or maximum has to take from
// both operands: pmin(kX, 2) is 0.5, 1.5, -2.5, 2.
const std::vector<double> kX = {0.5, 1.5, -2.5, 3.25};
const std::vector<double> kS = {2.0};

TEST(ExpressionProgram, ElementFunctionsMatchTheStandardLibrary) {
  struct Case {
    int op;
    std::function<double(double)> f;
  };
  const std::vector<Case> cases = {
      {ex::kNeg, [](double x) { return -x; }},
      {ex::kExp, [](double x) { return std::exp(x); }},
      {ex::kExpm1, [](double x) { return std::expm1(x); }},
      {ex::kAbs, [](double x) { return std::fabs(x); }},
      {ex::kPlogis, [](double x) { return 1 / (1 + std::exp(-x)); }},
      {ex::kPnorm,
       [](double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }},
      {ex::kLgamma, [](double x) { return std::lgamma(x); }},
      {ex::kCopy, [](double x) { return x; }}};
  for (const Case& c : cases) {
    const std::vector<double> out = run({vec(kX)}, {{c.op, {0}, "f(x)"}}, 4);
    // The tolerance is relative to the expected value: exp(3.25) is about 25.8 and may be off by
    // about 2.6e-14, while an expected 0 would have to match exactly.
    for (std::size_t i = 0; i < kX.size(); ++i)
      EXPECT_NEAR(out[i], c.f(kX[i]), 1e-15 * std::fabs(c.f(kX[i])))
          << "op " << c.op << " at " << i;
  }
  // The logit gets its own points because kX leaves the interval from 0 to 1. At 1 the odds divide
  // by zero, and the result must be plus infinity, not NaN.
  const std::vector<double> p = {0.1, 0.5, 0.9, 1.0};
  const std::vector<double> q = run({vec(p)}, {{ex::kQlogis, {0}, "q"}}, 4);
  EXPECT_DOUBLE_EQ(q[0], std::log(0.1 / 0.9));
  EXPECT_EQ(q[3], HUGE_VAL);
}

TEST(ExpressionProgram, BinaryOperationsRecycleASingleValue) {
  // x op s, s op x and x op x, for every binary operation.
  struct Case {
    int op;
    std::function<double(double, double)> f;
  };
  const std::vector<Case> cases = {
      {ex::kAdd, [](double a, double b) { return a + b; }},
      {ex::kSub, [](double a, double b) { return a - b; }},
      {ex::kMul, [](double a, double b) { return a * b; }},
      {ex::kDiv, [](double a, double b) { return a / b; }},
      {ex::kPow, [](double a, double b) { return std::pow(a, b); }},
      {ex::kPmin, [](double a, double b) { return std::min(a, b); }},
      {ex::kPmax, [](double a, double b) { return std::max(a, b); }}};
  for (const Case& c : cases) {
    const std::vector<double> xs =
        run({vec(kX), vec(kS)}, {{c.op, {0, 1}, "x op s"}}, 4);
    // Swapping the operand numbers puts the single value on the left, which matters where order
    // counts: 0.5 - 2 is -1.5, but 2 - 0.5 is 1.5.
    const std::vector<double> sx =
        run({vec(kX), vec(kS)}, {{c.op, {1, 0}, "s op x"}}, 4);
    const std::vector<double> xx =
        run({vec(kX)}, {{c.op, {0, 0}, "x op x"}}, 4);
    for (std::size_t i = 0; i < kX.size(); ++i) {
      EXPECT_DOUBLE_EQ(xs[i], c.f(kX[i], 2.0)) << "op " << c.op;
      // (-2.5)^(-2.5) is NaN, and NaN never compares equal, so the negative element is left out of
      // these two power checks. The check above still covers it as a base: (-2.5)^2 is 6.25.
      if (c.op != ex::kPow || kX[i] > 0) {
        EXPECT_DOUBLE_EQ(sx[i], c.f(2.0, kX[i])) << "op " << c.op;
        EXPECT_DOUBLE_EQ(xx[i], c.f(kX[i], kX[i])) << "op " << c.op;
      }
    }
  }
}

TEST(ExpressionProgram, PowerFollowsRsSpecialCases) {
  // The vectors pair up by position, one special case to an element: 0^2, 0^-1, 0^0, (-8)^(1/3)
  // and 1^NaN.
  const std::vector<double> x = {0.0, 0.0, 0.0, -8.0, 1.0};
  const std::vector<double> y = {2.0, -1.0, 0.0, 1.0 / 3.0, NAN};
  const std::vector<double> out =
      run({vec(x), vec(y)}, {{ex::kPow, {0, 1}, "x^y"}}, 5);
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[1], HUGE_VAL);
  EXPECT_EQ(out[2], 1.0);
  // A negative base with a fractional exponent gives NaN, even though -8 has the real cube root
  // -2.
  EXPECT_TRUE(std::isnan(out[3]));
  // One raised to anything is 1, so this NaN exponent must not spread to the result.
  EXPECT_EQ(out[4], 1.0);
}

TEST(ExpressionProgram, GroupedLinearTermIsOneFusedPass) {
  // The groups repeat and are out of order, so each element needs its own lookup. Element 1 has
  // group 3 and gives 30 + 3 * 1 = 33; element 2 has group 1 and gives 10 + 1 * 2 = 12.
  const std::vector<double> alpha = {10, 20, 30};
  const std::vector<double> beta = {1, 2, 3};
  const std::vector<int> g = {3, 1, 1, 2, 3};
  const std::vector<double> x = {1, 2, 3, 4, 5};
  // alpha[g] + beta[g] * x
  const std::vector<Step> steps = {
      {ex::kIndex, {0, 1}, "alpha[g]"},
      {ex::kIndex, {2, 1}, "beta[g]"},
      {ex::kMul, {5, 3}, "beta[g] * x"},
      {ex::kAdd, {4, 6}, "alpha[g] + beta[g] * x"}};
  std::vector<double> out(5);
  Program program({vec(alpha), codes(g), vec(beta), vec(x)}, steps, out.data(),
                  5);
  program.run();
  // Four steps end up as one operation: both lookups and the product are taken into the addition's
  // pass. Correct values alone would not show that this fusion had been lost.
  EXPECT_EQ(program.operations(), 1u);
  EXPECT_EQ(out, (std::vector<double>{33, 12, 13, 28, 45}));

  // a - b * c fuses as well; b * c - a does not, and both stay right.
  const std::vector<double> sub =
      run({vec(x), vec(kS)},
          {{ex::kMul, {0, 1}, "x * s"}, {ex::kSub, {0, 2}, "x - x * s"}}, 5);
  EXPECT_EQ(sub, (std::vector<double>{-1, -2, -3, -4, -5}));
  const std::vector<double> rsub =
      run({vec(x), vec(kS)},
          {{ex::kMul, {0, 1}, "x * s"}, {ex::kSub, {2, 0}, "x * s - x"}}, 5);
  // x * 2 - x gives x back, whereas treating it like the fused form above, with the operands
  // swapped, would give -x.
  EXPECT_EQ(rsub, x);
}

TEST(ExpressionProgram, AProductReadTwiceIsComputedOnce) {
  // Operand 1 is the product, as there is a single input. Both sides of the addition name it, so
  // taking it into the addition for one side must still leave it readable for the other: 3 * 3 = 9
  // and 9 + 9 = 18.
  const std::vector<double> x = {1, 2, 3};
  // (x * x) + (x * x): the second use must see the same product.
  const std::vector<double> out = run(
      {vec(x)}, {{ex::kMul, {0, 0}, "x * x"}, {ex::kAdd, {1, 1}, "p + p"}}, 3);
  EXPECT_EQ(out, (std::vector<double>{2, 8, 18}));
}

TEST(ExpressionProgram, IndexingRowsColumnsAndIndicesOfIndices) {
  // Stored by column, so the rows are (1, 4), (2, 5) and (3, 6).
  const std::vector<double> B = {1, 2, 3, 4, 5, 6};  // 3 x 2
  const std::vector<int> i = {3, 1, 3, 2};
  const std::vector<int> two = {2};
  // B[i, 2], B[, 2], B[2, ], B[i][c(2, 1)]
  EXPECT_EQ(run({mat(B, 3), codes(i), codes(two)},
                {{ex::kIndex2, {0, 1, 2}, "B[i, 2]"}}, 4),
            (std::vector<double>{6, 4, 6, 5}));
  // An operand of -1 marks an index left empty, which takes all rows or, in the next check, all
  // columns.
  EXPECT_EQ(
      run({mat(B, 3), codes(two)}, {{ex::kIndex2, {0, -1, 1}, "B[, 2]"}}, 3),
      (std::vector<double>{4, 5, 6}));
  EXPECT_EQ(
      run({mat(B, 3), codes(two)}, {{ex::kIndex2, {0, 1, -1}, "B[2, ]"}}, 2),
      (std::vector<double>{2, 5}));
  // A single index treats the matrix as one long vector, so B[i] is 3, 1, 3, 2. Taking its
  // elements 2 and 1 leaves 1 and 3, the values that exp receives.
  const std::vector<int> swap = {2, 1};
  EXPECT_EQ(run({mat(B, 3), codes(i), codes(swap)},
                {{ex::kIndex, {0, 1}, "B[i]"},
                 {ex::kIndex, {3, 2}, "B[i][s]"},
                 {ex::kExp, {4}, "exp(B[i][s])"}},
                2),
            (std::vector<double>{std::exp(1.0), std::exp(3.0)}));
  // A gather that a product reads in one block is materialised first.
  const std::vector<double> v = {1, 10};
  // v[s] is 10, 1, so the first row gives 1 * 10 + 4 * 1 = 14. Using v in its stored order would
  // give 1 * 1 + 4 * 10 = 41.
  EXPECT_EQ(
      run({vec(v), codes(swap), mat(B, 3)},
          {{ex::kIndex, {0, 1}, "v[s]"}, {ex::kMatmul, {2, 3}, "B %*% v[s]"}},
          3),
      (std::vector<double>{14, 25, 36}));
}

TEST(ExpressionProgram, ReductionsProductsAndCombinations) {
  const std::vector<double> A = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const std::vector<double> b = {1, 0.5, -1};
  std::vector<double> out(2);
  Program product({mat(A, 2), vec(b)}, {{ex::kMatmul, {0, 1}, "A %*% b"}},
                  out.data(), 2);
  product.run();
  EXPECT_EQ(out, (std::vector<double>{1 + 1.5 - 5, 2 + 2 - 6}));
  // As in R, a matrix times a vector is a matrix of one column, not a plain vector.
  EXPECT_TRUE(product.shape().matrix);
  EXPECT_EQ(product.shape().cols, 1u);

  EXPECT_EQ(run({vec(b)}, {{ex::kSum, {0}, "sum(b)"}}, 1),
            (std::vector<double>{0.5}));
  EXPECT_DOUBLE_EQ(run({vec(b)}, {{ex::kMean, {0}, "mean(b)"}}, 1)[0], 0.5 / 3);
  // One input may appear several times in a step, and the operand order sets the order of the
  // result.
  EXPECT_EQ(run({vec(b), vec(kS)}, {{ex::kConcat, {1, 0, 1}, "c(s, b, s)"}}, 5),
            (std::vector<double>{2, 1, 0.5, -1, 2}));

  std::vector<double> bound(9);
  // The single 2 is recycled to fill a column of three rows. No step reads the third input, and n
  // covers only the first 6 of the buffer's 9 places.
  Program cbind({vec(b), vec(kS), mat(A, 2)},
                {{ex::kCbind, {0, 1}, "cbind(b, s)"}}, bound.data(), 6);
  cbind.run();
  EXPECT_EQ(cbind.shape().rows, 3u);
  EXPECT_EQ(cbind.shape().cols, 2u);
  EXPECT_EQ(std::vector<double>(bound.begin(), bound.begin() + 6),
            (std::vector<double>{1, 0.5, -1, 2, 2, 2}));
}

TEST(ExpressionProgram, ShapesFollowRsArithmetic) {
  const std::vector<double> A = {1, 2, 3, 4};
  struct Case {
    std::vector<Input> inputs;
    int op;
    bool matrix;
  };
  // In arithmetic a matrix on either side makes the result a matrix. The parallel minimum and
  // maximum take their shape from the first operand instead, so swapping the operands of kPmin
  // turns a matrix result into a plain one.
  const std::vector<Case> cases = {{{mat(A, 2), vec(kS)}, ex::kAdd, true},
                                   {{vec(kS), mat(A, 2)}, ex::kAdd, true},
                                   {{vec(A), mat(A, 2)}, ex::kMul, true},
                                   {{mat(A, 2), vec(A)}, ex::kPmin, true},
                                   {{vec(A), mat(A, 2)}, ex::kPmin, false},
                                   {{vec(kS), mat(A, 2)}, ex::kPmax, false}};
  for (const Case& c : cases) {
    std::vector<double> out(4);
    // The shape is settled by the constructor, so it can be read without a run.
    Program p(c.inputs, {{c.op, {0, 1}, "a op b"}}, out.data(), 4);
    EXPECT_EQ(p.shape().matrix, c.matrix) << "op " << c.op;
  }
}

TEST(ExpressionProgram, MismatchesAreRefusedNamingTheTerm) {
  const std::vector<double> three = {1, 2, 3};
  const std::vector<double> two = {1, 2};
  const std::vector<double> A = {1, 2, 3, 4, 5, 6};
  // The 4 is one past the three elements it indexes. It sits second in this vector, so the 1 in
  // the expected message is not the position of the bad code.
  const std::vector<int> bad = {1, 4};
  const std::vector<int> both = {1, 2};
  struct Case {
    std::vector<Input> inputs;
    std::vector<Step> steps;
    arma::uword n;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{vec(three), vec(two)},
       {{ex::kAdd, {0, 1}, "a + b"}},
       3,
       "ERROR: in expression term 'a + b', operands of 3 elements and 2 "
       "elements: only a single value is recycled."},
      {{mat(A, 2), mat(A, 3)},
       {{ex::kMul, {0, 1}, "A * B"}},
       6,
       "ERROR: in expression term 'A * B', matrices of 2 x 3 and 3 x 2 are "
       "not conformable."},
      {{vec(three), codes(bad)},
       {{ex::kIndex, {0, 1}, "a[g]"}},
       2,
       "ERROR: in expression term 'a[g]', index 1 holds 4, outside 1..3."},
      {{mat(A, 2), codes(both)},
       {{ex::kIndex2, {0, 1, 1}, "A[g, g]"}},
       2,
       "ERROR: in expression term 'A[g, g]', only one of the two indices may "
       "pick several rows or columns."},
      {{vec(three), codes(both)},
       {{ex::kIndex2, {0, 1, 1}, "a[g, g]"}},
       2,
       "ERROR: in expression term 'a[g, g]', rows and columns index a value "
       "that is not a matrix."},
      {{mat(A, 2), vec(two)},
       {{ex::kMatmul, {0, 1}, "A %*% b"}},
       2,
       "ERROR: in expression term 'A %*% b', a product of 2 x 3 and 2 "
       "elements (the left must be a matrix with as many columns as the "
       "right has rows)."},
      {{vec(three), mat(A, 2)},
       {{ex::kCbind, {0, 1}, "cbind(a, A)"}},
       9,
       "ERROR: in expression term 'cbind(a, A)', columns of 3 and 2 rows."},
      {{vec(three), vec(two)},
       {{ex::kAdd, {0, 0}, "a + a"}},
       2,
       "ERROR: the expression gives 3 elements but its node holds 2 "
       "elements."},
      {{vec(three), codes(both)},
       {{ex::kExp, {1}, "exp(g)"}},
       2,
       "ERROR: in expression term 'exp(g)', an operand is missing or holds "
       "integer codes."}};
  for (const Case& c : cases) {
    std::vector<double> out(c.n);
    // The program is built but never run, so each refusal has to come from the constructor.
    EXPECT_EQ(error_of([&] { Program(c.inputs, c.steps, out.data(), c.n); }),
              c.message);
  }
}

TEST(ExpressionProgram, CodesOfRsMissingValueAreOutOfRange) {
  const std::vector<double> a = {1, 2};
  // R stores a missing integer as the smallest int. The message must print it as NA, not as a
  // large negative number.
  const std::vector<int> na = {std::numeric_limits<int>::min()};
  std::vector<double> out(1);
  EXPECT_EQ(
      error_of([&] {
        Program({vec(a), codes(na)}, {{ex::kIndex, {0, 1}, "a[g]"}}, out.data(),
                1);
      }),
      "ERROR: in expression term 'a[g]', index 1 holds NA, outside 1..2.");
}

TEST(ExpressionProgram, ANodeReadingItselfSeesItsOldValue) {
  // value = value[c(2, 1)] + value: written only once everything is read.
  std::vector<double> value = {1, 10};
  const std::vector<int> swap = {2, 1};
  Program p({vec(value), codes(swap)},
            {{ex::kIndex, {0, 1}, "v[s]"}, {ex::kAdd, {2, 0}, "v[s] + v"}},
            value.data(), 2);
  p.run();
  EXPECT_EQ(value, (std::vector<double>{11, 11}));
}

TEST(ExpressionDeterministic, JumpComputesAndRevertRestores) {
  std::vector<double> memory(3, 0.0);
  // The flags make the vector use memory's own storage, without a copy and at a fixed size, so
  // what the node writes can be read from memory.
  arma::vec value(memory.data(), 3, false, true);
  std::vector<double> x = {1, 2, 3};
  tessel::ExpressionDeterministic<arma::vec> node(value, {vec(x), vec(kS)},
                                                  {{ex::kPow, {0, 1}, "x^2"}});
  tessel_test::ScriptedRng rng;
  // The values must be saved before the jump overwrites them, since revert() goes back to what was
  // saved here.
  node.preserve();
  node.jump(rng);
  EXPECT_EQ(memory, (std::vector<double>{1, 4, 9}));
  node.revert();
  EXPECT_EQ(memory, (std::vector<double>{0, 0, 0}));
  EXPECT_TRUE(node.isDeterministc());
  // A deterministic node must draw nothing, or it would shift the random numbers that later nodes
  // receive.
  EXPECT_EQ(rng.normal_draws + rng.uniform_draws, 0);

  double scalar = 0.0;
  tessel::ExpressionDeterministic<double> total(scalar, {vec(x)},
                                                {{ex::kSum, {0}, "sum(x)"}});
  total.jump(rng);
  EXPECT_EQ(scalar, 6.0);
}

TEST(ExpressionDeterministic, CheckedJumpRefusesNonFiniteValuesNamingThem) {
  // log(x - s) for each case: where it stops, and in which words.
  struct Case {
    std::vector<double> x;
    arma::uword rows;
    std::string where;
  };
  // With s = 2, the first case stops at log(-0.5), which is NaN, and the second at log(0), which
  // is -Inf. There the third value of a 2-row matrix is row 1, column 2. The last case has five
  // inputs, so the message lists four and gives the count.
  const std::vector<Case> cases = {
      {{3, 1.5, 2.5}, 3, "NaN at element 2 of 3 with x = 3 1.5 2.5"},
      {{3, 4, 2, 5}, 2, "-Inf at row 1, column 2 of 4 with x = 3 4 2 5"},
      {{3, 4, 5, 6, std::numeric_limits<double>::infinity()},
       5,
       "Inf at element 5 of 5 with x = 3 4 5 6 ... (5 values)"}};
  for (const Case& c : cases) {
    // The first and last cases have as many rows as values and so a single column; their messages
    // count by element, not by row and column.
    arma::mat value(c.rows, c.x.size() / c.rows, arma::fill::zeros);
    tessel::ExpressionDeterministic<arma::mat> node(
        value, {mat(c.x, c.rows), vec(kS)},
        {{ex::kSub, {0, 1}, "x - s"}, {ex::kLog, {2}, "log(x - s)"}});
    tessel_test::ScriptedRng rng;
    node.jump(rng);  // unchecked, as the native entry points build it
    node.checked = true;
    node.name = "d";
    node.formula = "~ log(x - s)";
    node.labels = {"x", ""};  // the constant is not shown
    EXPECT_EQ(error_of([&] { node.jump(rng); }),
              "run_model: deterministic node 'd' (~ log(x - s)) computed " +
                  c.where +
                  "; it must compute finite values for every value its "
                  "inputs can take: restrict the inputs' priors, or guard "
                  "the expression.")
        << c.where;
  }
  // finite values pass
  double scalar = 0.0;
  std::vector<double> x = {3};
  tessel::ExpressionDeterministic<double> fine(
      scalar, {vec(x), vec(kS)},
      {{ex::kSub, {0, 1}, "x - s"}, {ex::kLog, {2}, "log(x - s)"}});
  // With checking on, a finite result must pass without an exception: log(3 - 2) is 0.
  fine.checked = true;
  tessel_test::ScriptedRng rng;
  fine.jump(rng);
  EXPECT_EQ(scalar, 0.0);
}

}  // namespace
