// Time of one Polya-Gamma draw, the current method beside the one it
// replaced (bench/polya_gamma_before.h), each over a stream of predictors
// as a regression's rows give them (so nothing is shared between draws).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/updates/polya_gamma.h"
#include "polya_gamma_before.h"

namespace {

// Registers matching pairs of benchmarks, before::polya_gamma_draw and tessel::polya_gamma_draw,
// over a grid of b and c, plus one normal draw as a yardstick. Both sides of a pair go through the
// same timing loop with equally seeded generators and equal predictors, so they differ only in the
// draw called.
class BenchRng : public tessel::RngBase {
 public:
  double normal() override { return normal_(engine_); }
  double uniform() override {
    double u;
    // The distribution covers [0, 1), so zero is redrawn to keep a logarithm of the result finite.
    do u = uniform_(engine_);
    while (u <= 0.0);
    return u;
  }

 private:
  std::mt19937_64 engine_{42};
  std::normal_distribution<double> normal_;
  std::uniform_real_distribution<double> uniform_;
};

// 1024 predictors spread around c.
std::vector<double> predictors(double c) {
  std::mt19937_64 engine(7);
  std::normal_distribution<double> jitter(0.0, 0.1);
  std::vector<double> out(1024);
  // At c = 0 there is no jitter, so the draws see exactly zero.
  for (double& v : out) v = c + (c == 0.0 ? 0.0 : jitter(engine));
  return out;
}

template <typename Draw>
void run(benchmark::State& st, int b, double c, Draw draw) {
  BenchRng rng;
  const std::vector<double> cs = predictors(c);
  std::size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(draw(rng, b, cs[i]));
    // The mask wraps 1023 to 0 and works only while the table holds 1024 entries, a power of two.
    i = (i + 1) & 1023;
  }
}

void register_all() {
  benchmark::RegisterBenchmark("pg draw | reference", [](benchmark::State& st) {
    BenchRng rng;
    for (auto _ : st) benchmark::DoNotOptimize(rng.normal());
  });
  // Every b here is within the earlier method's exact limit of 64, so its gamma approximation is
  // not timed.
  for (int b : {1, 2, 5, 50}) {
    for (double c : {0.0, 0.1, 2.0, 20.0}) {
      const std::string name =
          "pg b=" + std::to_string(b) + " c=" + std::to_string(c).substr(0, 4);
      benchmark::RegisterBenchmark(
          (name + " | before").c_str(), [b, c](benchmark::State& st) {
            run(st, b, c, [](BenchRng& rng, int bb, double cc) {
              return before::polya_gamma_draw(rng, bb, cc);
            });
          });
      benchmark::RegisterBenchmark(
          (name + " | now").c_str(), [b, c](benchmark::State& st) {
            run(st, b, c, [](BenchRng& rng, int bb, double cc) {
              return tessel::polya_gamma_draw(rng, bb, cc);
            });
          });
    }
  }
}

const int registered = (register_all(), 0);

}  // namespace
