// The cost of the standard logarithm against the table one, kernel by
// kernel: each case runs the same kernel with FastLog ("reference") and
// ExactLog ("exact") over the same inputs.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "distributions/bernoulli.h"
#include "distributions/beta.h"
#include "distributions/binomial.h"
#include "distributions/gamma.h"
#include "distributions/normal.h"
#include "distributions/uniform.h"

namespace {

using tessel::ExactLog;
using tessel::FastLog;

// Static initialization drives the program: the initializer of registered calls register_all,
// which builds one seeded set of inputs per size and hands it, with a generic lambda for each
// kernel, to both(). That registers the lambda twice, and the type of its first argument selects
// the logarithm through decltype. The benchmark library runs the registered closures later, so
// they hold the inputs by shared pointer and only read them. The draws keep the arguments inside
// the kernels' ranges.
struct Inputs {
  explicit Inputs(arma::uword n)
      : real(n), positive(n), unit(n), prob(n), counts(n), flags(n), trials(n) {
    // The fixed seed repeats the data from run to run; the order of the draws below is part of it,
    // so swapping two of them changes the values.
    arma::arma_rng::set_seed(42);
    real.randn();
    positive = 0.1 + 2.0 * arma::randu<arma::vec>(n);
    unit = 0.01 + 0.98 * arma::randu<arma::vec>(n);
    prob = 0.05 + 0.9 * arma::randu<arma::vec>(n);
    trials.fill(20.0);
    // Whole counts that cannot exceed the 20 trials: a draw of 0.57 gives floor(11.4) = 11.
    counts = arma::floor(20.0 * arma::randu<arma::vec>(n));
    flags = arma::round(arma::randu<arma::vec>(n));
  }
  arma::vec real, positive, unit, prob, counts, flags, trials;
};

// Registers one case with both logarithms; f<Log>(inputs) is the kernel call.
template <typename Call>
void both(const std::string& name, std::shared_ptr<Inputs> in, Call call) {
  benchmark::RegisterBenchmark(
      (name + " | reference").c_str(), [in, call](benchmark::State& st) {
        // The tag object carries nothing but its type; DoNotOptimize keeps the otherwise discarded
        // sum from being optimized away.
        for (auto _ : st) benchmark::DoNotOptimize(call(FastLog(), *in));
      });
  benchmark::RegisterBenchmark(
      (name + " | exact").c_str(), [in, call](benchmark::State& st) {
        for (auto _ : st) benchmark::DoNotOptimize(call(ExactLog(), *in));
      });
}

void register_all() {
  using arma::vec;
  for (arma::uword n : {arma::uword(1000), arma::uword(100000)}) {
    const std::string size = " n=" + std::to_string(n);
    auto in = std::make_shared<Inputs>(n);
    // One logarithm in all: the scalar precision's.
    both("normal scalar tau" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      return tessel::normal_logp<vec, double, double, Log>(d.real, 0.3, 1.7);
    });
    both("normal vector tau" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      return tessel::normal_logp<vec, double, vec, Log>(d.real, 0.3,
                                                        d.positive);
    });
    both("uniform vector bounds" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      // The bounds are computed inside the timed call, for both logarithms alike. They bracket
      // unit: at 0.4 the lower bound is -0.6, and the upper one is at least 1.1.
      return tessel::uniform_logp<vec, vec, vec, Log>(d.unit, d.unit - 1.0,
                                                      d.positive + 1.0);
    });
    both("gamma scalar shape rate" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      return tessel::gamma_logp<vec, double, double, Log>(d.positive, 2.0, 1.5);
    });
    both("beta scalar shapes" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      return tessel::beta_logp<vec, double, double, Log>(d.unit, 2.0, 3.0);
    });
    both("binomial vector p" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      return tessel::binom_logp<vec, vec, vec, Log>(d.counts, d.trials, d.prob);
    });
    both("bernoulli vector p" + size, in, [](auto log, const Inputs& d) {
      using Log = decltype(log);
      return tessel::bernoulli_logp<vec, vec, Log>(d.flags, d.prob);
    });
  }
}

// register_all returns void, so the comma expression supplies the 0 that initializes the constant.
const int registered = (register_all(), 0);

}  // namespace
