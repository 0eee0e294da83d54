// Benchmarks of the product nodes' updates against bare Armadillo products.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "deterministic/linear.h"
#include "deterministic/linear_grouped.h"
#include "deterministic/logistic.h"

namespace {

// Measures the update of three node types against the Armadillo expression with the same result,
// then prints the ratio of the two times. Each benchmark builds its own Fixture, whose value view
// sends the node's output into a fixed buffer; the bare versions create a new result in every
// iteration. RatioReporter collects times while the library reports runs and divides them once
// everything has finished. The program has its own main because that reporter must be passed to
// the runner.
constexpr arma::uword kRows = 10000;
constexpr arma::uword kCols = 10;

// The updates draw nothing.
class NoRng : public tessel::RngBase {
 public:
  double normal() override { return 0.0; }
  double uniform() override { return 0.5; }
};

// Design, coefficients and a strict value view, as the bridge sets them up.
struct Fixture {
  // Xi is drawn as whole doubles from -5 to 5 and then converted to int. The declaration order of
  // the members matters: value wraps the buffer of memory, which must exist first.
  Fixture()
      : X(arma::randn<arma::mat>(kRows, kCols)),
        Xi(arma::conv_to<arma::Mat<int> >::from(
            arma::randi<arma::mat>(kRows, kCols, arma::distr_param(-5, 5)))),
        b(arma::randn<arma::vec>(kCols)),
        memory(kRows, 0.0),
        value(memory.data(), kRows, 1, false, true) {}
  arma::mat X;
  arma::Mat<int> Xi;
  arma::vec b;
  std::vector<double> memory;
  arma::mat value;
};

void BareProduct(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    arma::vec y = f.X * f.b;
    benchmark::DoNotOptimize(y.memptr());
  }
}

void LinearNode(benchmark::State& state) {
  Fixture f;
  tessel::LinearDeterministic<arma::mat> node(f.value, f.X, f.b);
  NoRng rng;
  for (auto _ : state) {
    node.jump(rng);
    benchmark::DoNotOptimize(f.memory.data());
  }
}

void BareIntegerProduct(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    arma::vec y = f.Xi * f.b;
    benchmark::DoNotOptimize(y.memptr());
  }
}

void LinearNodeIntegerX(benchmark::State& state) {
  Fixture f;
  // The node is instantiated for an integer design, while the coefficients stay double.
  tessel::LinearDeterministic<arma::Mat<int> > node(f.value, f.Xi, f.b);
  NoRng rng;
  for (auto _ : state) {
    node.jump(rng);
    benchmark::DoNotOptimize(f.memory.data());
  }
}

void BareLogistic(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // Negating X before the product yields exp(-(X b)), the term the inverse logit needs.
    arma::vec p = 1.0 / (1.0 + arma::exp((-f.X) * f.b));
    benchmark::DoNotOptimize(p.memptr());
  }
}

void LogisticNode(benchmark::State& state) {
  Fixture f;
  tessel::LogisticDeterministic<arma::mat> node(f.value, f.X, f.b);
  NoRng rng;
  for (auto _ : state) {
    node.jump(rng);
    benchmark::DoNotOptimize(f.memory.data());
  }
}

// Ten groups, rows assigned in turn.
arma::Col<int> groups() {
  arma::Col<int> g(kRows);
  for (arma::uword i = 0; i < kRows; ++i) g[i] = static_cast<int>(i % 10) + 1;
  return g;
}

void BareGrouped(benchmark::State& state) {
  Fixture f;
  const arma::mat B = arma::randn<arma::mat>(10, kCols);
  // Armadillo indexes from 0, so the 1-based codes are shifted once, before timing starts.
  const arma::uvec index = arma::conv_to<arma::uvec>::from(groups() - 1);
  for (auto _ : state) {
    // B.rows(index) repeats the coefficients of each row's group, giving a 10000 x 10 matrix;
    // summing the elementwise product over dimension 1 leaves one value per row.
    arma::mat y = arma::sum(f.X % B.rows(index), 1);
    benchmark::DoNotOptimize(y.memptr());
  }
}

void GroupedNode(benchmark::State& state) {
  Fixture f;
  const arma::mat B = arma::randn<arma::mat>(10, kCols);
  tessel::LinearGroupedDeterministic<arma::mat> node(f.value, f.X, B, groups());
  NoRng rng;
  for (auto _ : state) {
    node.jump(rng);
    benchmark::DoNotOptimize(f.memory.data());
  }
}

// Prints each node's time over its bare counterpart's, measured in this run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregates such as means over repetitions are left out. Repetitions share a name, so the
    // last one reported is the one kept.
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Iteration)
        seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    // The base class still prints the usual table; without this call the individual results would
    // not appear.
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char* pairs[][2] = {{"LinearNode", "BareProduct"},
                              {"LinearNodeIntegerX", "BareIntegerProduct"},
                              {"LogisticNode", "BareLogistic"},
                              {"GroupedNode", "BareGrouped"}};
    std::printf(
        "\nX of %u x %u; time of the node's update / time of the bare "
        "expression:\n",
        static_cast<unsigned>(kRows), static_cast<unsigned>(kCols));
    // A command-line filter may leave out either partner. Checking both names first skips such a
    // pair rather than dividing by an entry that operator[] would create as 0. Times of 30 and 25
    // print as 1.200.
    for (const auto& p : pairs)
      if (seconds_.count(p[0]) && seconds_.count(p[1]))
        std::printf("  %-20s / %-20s = %.3f\n", p[0], p[1],
                    seconds_[p[0]] / seconds_[p[1]]);
  }

 private:
  // Real time per iteration by benchmark name, in the time unit of the run, which is nanoseconds
  // by default. Only ratios are formed from it, so the unit cancels as long as both partners use
  // the same one.
  std::map<std::string, double> seconds_;
};

}  // namespace

BENCHMARK(BareProduct);
BENCHMARK(LinearNode);
BENCHMARK(BareIntegerProduct);
BENCHMARK(LinearNodeIntegerX);
BENCHMARK(BareLogistic);
BENCHMARK(LogisticNode);
BENCHMARK(BareGrouped);
BENCHMARK(GroupedNode);

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so it has to come before the benchmarks are run.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
