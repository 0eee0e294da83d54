// Normal kernel against a hand-written loop, and the fast logarithm against
// std::log, over the same inputs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "distributions/normal.h"

namespace {

// Times tessel::normal_logp for three combinations of scalar and vector parameters against plain
// loops over the same memory, then tessel::log_approx against std::log. Initializing a constant at
// namespace scope runs the registration, so the benchmarks are in place before the runner looks
// for them. For each size one set of random inputs is built, and its eight benchmarks hold it
// through a shared pointer and only read it. Kernel and reference therefore work on identical
// numbers, whatever order or filter they run under.
constexpr double kPi = 3.141592653589793;

struct Inputs {
  explicit Inputs(arma::uword n) : x(n), mu(n), tau(n) {
    // Reseeding Armadillo's global generator here makes the inputs depend only on n, not on what
    // was built earlier.
    arma::arma_rng::set_seed(42);
    x.randn();
    mu.randn();
    // Keeps tau between 0.1 and 2.1, strictly positive, because it is both a precision and the
    // argument of the logarithm benchmarks.
    tau = 0.1 + 2.0 * arma::randu<arma::vec>(n);
  }
  arma::vec x, mu, tau;
};

// The same sums written as plain loops over raw memory, with the scalar
// precision term taken out of the loop as anyone would.
double loop_scalar(const double* x, arma::uword n, double mu, double tau) {
  // Half the log of tau / (2 pi), the constant each element contributes. For tau = 1.7 the ratio
  // is about 0.2706 and the result about -0.654.
  const double first = tessel::log_approx((tau * 0.5) / kPi) * 0.5;
  double squares = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double d = x[i] - mu;
    squares += d * d;
  }
  // The constant is counted n times and the squares are scaled once. With tau = 1.7, mu = 0.3 and
  // x = {1.3, -0.7}, squares is 2 and the result about -1.307 - 1.7 = -3.007.
  return static_cast<double>(n) * first - 0.5 * tau * squares;
}

// Only the residual changes with a vector mean. The precision is still shared, so one logarithm
// serves the whole sum.
double loop_vector_mu(const double* x, const double* mu, arma::uword n,
                      double tau) {
  const double first = tessel::log_approx((tau * 0.5) / kPi) * 0.5;
  double squares = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double d = x[i] - mu[i];
    squares += d * d;
  }
  return static_cast<double>(n) * first - 0.5 * tau * squares;
}

// With a precision per element nothing can be factored out, so this form pays one logarithm per
// row.
double loop_vector(const double* x, const double* mu, const double* tau,
                   arma::uword n) {
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double first = tessel::log_approx((tau[i] * 0.5) / kPi) * 0.5;
    const double d = x[i] - mu[i];
    sum += first - ((d * d) * tau[i]) * 0.5;
  }
  return sum;
}

void register_all() {
  // Each vector takes 8 kB at the small size and 800 kB at the large one, so cache effects can
  // differ between the two.
  for (arma::uword n : {arma::uword(1000), arma::uword(100000)}) {
    const std::string size = " n=" + std::to_string(n);
    // The lambdas capture this pointer by value, which keeps the inputs alive after this function
    // has returned and until the benchmarks run.
    auto in = std::make_shared<Inputs>(n);
    const double mu = 0.3, tau = 1.7;

    benchmark::RegisterBenchmark(
        ("normal scalar mu tau" + size + " | kernel").c_str(),
        [in, mu, tau](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(tessel::normal_logp(in->x, mu, tau));
        });
    benchmark::RegisterBenchmark(
        ("normal scalar mu tau" + size + " | reference").c_str(),
        [in, mu, tau](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(
                loop_scalar(in->x.memptr(), in->x.n_elem, mu, tau));
        });
    benchmark::RegisterBenchmark(
        ("normal vector mu scalar tau" + size + " | kernel").c_str(),
        [in, tau](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(tessel::normal_logp(in->x, in->mu, tau));
        });
    benchmark::RegisterBenchmark(
        ("normal vector mu scalar tau" + size + " | reference").c_str(),
        [in, tau](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(loop_vector_mu(
                in->x.memptr(), in->mu.memptr(), in->x.n_elem, tau));
        });
    benchmark::RegisterBenchmark(
        ("normal vector mu tau" + size + " | kernel").c_str(),
        [in](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(
                tessel::normal_logp(in->x, in->mu, in->tau));
        });
    benchmark::RegisterBenchmark(
        ("normal vector mu tau" + size + " | reference").c_str(),
        [in](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(
                loop_vector(in->x.memptr(), in->mu.memptr(), in->tau.memptr(),
                            in->x.n_elem));
        });

    // Positive arguments spread over several binades.
    benchmark::RegisterBenchmark(("log" + size + " | log_approx").c_str(),
                                 [in](benchmark::State& st) {
                                   const double* v = in->tau.memptr();
                                   const arma::uword m = in->tau.n_elem;
                                   for (auto _ : st) {
                                     // One iteration sums m logarithms, so the reported time is
                                     // for the whole vector. Handing the sum to DoNotOptimize
                                     // keeps the loop from being removed.
                                     double s = 0.0;
                                     for (arma::uword i = 0; i < m; ++i)
                                       s += tessel::log_approx(v[i]);
                                     benchmark::DoNotOptimize(s);
                                   }
                                 });
    benchmark::RegisterBenchmark(("log" + size + " | reference").c_str(),
                                 [in](benchmark::State& st) {
                                   const double* v = in->tau.memptr();
                                   const arma::uword m = in->tau.n_elem;
                                   for (auto _ : st) {
                                     double s = 0.0;
                                     for (arma::uword i = 0; i < m; ++i)
                                       s += std::log(v[i]);
                                     benchmark::DoNotOptimize(s);
                                   }
                                 });
  }
}

// The comma expression drops the void result and yields 0, which lets a void function run as an
// initializer.
const int registered = (register_all(), 0);

}  // namespace
