// Benchmarks of expression nodes' updates against hand-written loops.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "deterministic/expression.h"

namespace {

namespace ex = tessel::expr;

// Times the recomputation of two expressions, a grouped growth curve and a logistic predictor,
// once as raw loops and once through an ExpressionDeterministic node. A fixture owns the operands
// and an output buffer; the node gets a matrix or vector view of that buffer, while the loop
// writes to the buffer directly. The node is built before timing starts and its jump is the timed
// work. Since jump takes a generator, a stub with constant results stands in for one, so no time
// goes into random numbers.
class NoRng : public tessel::RngBase {
 public:
  double normal() override { return 0.0; }
  double uniform() override { return 0.5; }
};

// The growth-curve mean alpha[rat] + beta[rat] * x over rows in groups of
// five, as the bridge sets it up: strict views over fixed memory.
struct Growth {
  // Members are initialized in declaration order: groups has to precede alpha and beta, which take
  // their length from it, and memory has to precede value, which wraps its buffer without copying.
  explicit Growth(arma::uword rows)
      : groups(rows / 5),
        alpha(arma::randn<arma::vec>(groups)),
        beta(arma::randn<arma::vec>(groups)),
        x(arma::randn<arma::vec>(rows)),
        rat(rows),
        memory(rows, 0.0),
        value(memory.data(), rows, false, true) {
    // Codes are 1-based as in R: rows 0 to 4 get 1, row 5 gets 2, and the last of 150 rows gets
    // 149 / 5 + 1 = 30.
    for (arma::uword i = 0; i < rows; ++i) rat[i] = static_cast<int>(i / 5) + 1;
  }
  std::vector<ex::Input> inputs() const {
    // The order matters: kGrowthSteps refers to these operands by position, 0 to 3.
    return {ex::Input::values(alpha.memptr(), groups, 1, false),
            ex::Input::integer_codes(rat.data(), rat.size()),
            ex::Input::values(beta.memptr(), groups, 1, false),
            ex::Input::values(x.memptr(), x.n_elem, 1, false)};
  }
  arma::uword groups;
  arma::vec alpha, beta, x;
  std::vector<int> rat;
  std::vector<double> memory;
  arma::vec value;
};

// Operand numbers run on from the inputs to the step results. With four inputs, alpha[rat] becomes
// 4, beta[rat] 5 and the product 6, so {5, 3} multiplies beta[rat] by x and {4, 6} adds
// alpha[rat]. Inserting an input or a step shifts the later numbers.
const std::vector<ex::Step> kGrowthSteps = {
    {ex::kIndex, {0, 1}, "alpha[rat]"},
    {ex::kIndex, {2, 1}, "beta[rat]"},
    {ex::kMul, {5, 3}, "beta[rat] * x"},
    {ex::kAdd, {4, 6}, "alpha[rat] + beta[rat] * x"}};

template <arma::uword Rows>
void GrowthLoop(benchmark::State& state) {
  Growth g(Rows);
  // What one would write by hand: 0-based codes prepared once.
  std::vector<arma::uword> index(g.rat.size());
  for (std::size_t i = 0; i < index.size(); ++i) index[i] = g.rat[i] - 1;
  for (auto _ : state) {
    const double* a = g.alpha.memptr();
    const double* b = g.beta.memptr();
    const double* x = g.x.memptr();
    double* out = g.memory.data();
    for (std::size_t i = 0; i < index.size(); ++i)
      out[i] = a[index[i]] + b[index[i]] * x[i];
    benchmark::DoNotOptimize(g.memory.data());
    // Makes the compiler assume the buffer is read here, so the stores of one iteration cannot be
    // dropped because the next overwrites them.
    benchmark::ClobberMemory();
  }
}

template <arma::uword Rows>
void GrowthNode(benchmark::State& state) {
  Growth g(Rows);
  tessel::ExpressionDeterministic<arma::vec> node(g.value, g.inputs(),
                                                  kGrowthSteps);
  NoRng rng;
  for (auto _ : state) {
    node.jump(rng);
    benchmark::DoNotOptimize(g.memory.data());
    benchmark::ClobberMemory();
  }
}

// A logistic predictor with an offset: plogis(X %*% b + offset).
struct Logistic {
  explicit Logistic(arma::uword rows)
      : X(arma::randn<arma::mat>(rows, 3)),
        b(arma::randn<arma::vec>(3)),
        offset(arma::randn<arma::vec>(rows)),
        memory(rows, 0.0),
        value(memory.data(), rows, 1, false, true) {}
  arma::mat X;
  arma::vec b, offset;
  std::vector<double> memory;
  arma::mat value;
};

template <arma::uword Rows>
void LogisticLoop(benchmark::State& state) {
  Logistic f(Rows);
  const arma::uword n = f.X.n_rows;
  for (auto _ : state) {
    double* out = f.memory.data();
    // The offset initializes the output, so the columns of X can be added to it one after another
    // in storage order without a separate clearing pass.
    for (arma::uword i = 0; i < n; ++i) out[i] = f.offset[i];
    for (arma::uword j = 0; j < f.X.n_cols; ++j) {
      const double* column = f.X.colptr(j);
      for (arma::uword i = 0; i < n; ++i) out[i] += column[i] * f.b[j];
    }
    // The inverse logit waits until the sums are complete, as it replaces each linear predictor in
    // place.
    for (arma::uword i = 0; i < n; ++i) out[i] = 1 / (1 + std::exp(-out[i]));
    benchmark::DoNotOptimize(f.memory.data());
    benchmark::ClobberMemory();
  }
}

template <arma::uword Rows>
void LogisticNode(benchmark::State& state) {
  Logistic f(Rows);
  // Three inputs take the numbers 0 to 2, so the product is operand 3, the sum 4, and plogis reads
  // 4.
  tessel::ExpressionDeterministic<arma::mat> node(
      f.value,
      {ex::Input::values(f.X.memptr(), f.X.n_rows, f.X.n_cols, true),
       ex::Input::values(f.b.memptr(), 3, 1, false),
       ex::Input::values(f.offset.memptr(), f.offset.n_elem, 1, false)},
      {{ex::kMatmul, {0, 1}, "X %*% b"},
       {ex::kAdd, {3, 2}, "X %*% b + offset"},
       {ex::kPlogis, {4}, "plogis(X %*% b + offset)"}});
  NoRng rng;
  for (auto _ : state) {
    node.jump(rng);
    benchmark::DoNotOptimize(f.memory.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK_TEMPLATE(GrowthLoop, 150)
    ->Name("alpha[rat] + beta[rat] * x (150 rows) | reference");
BENCHMARK_TEMPLATE(GrowthNode, 150)
    ->Name("alpha[rat] + beta[rat] * x (150 rows) | expression");
BENCHMARK_TEMPLATE(GrowthLoop, 100000)
    ->Name("alpha[rat] + beta[rat] * x (1e5 rows) | reference");
BENCHMARK_TEMPLATE(GrowthNode, 100000)
    ->Name("alpha[rat] + beta[rat] * x (1e5 rows) | expression");
BENCHMARK_TEMPLATE(LogisticLoop, 10000)
    ->Name("plogis(X %*% b + offset) (1e4 rows) | reference");
BENCHMARK_TEMPLATE(LogisticNode, 10000)
    ->Name("plogis(X %*% b + offset) (1e4 rows) | expression");

BENCHMARK_MAIN();
