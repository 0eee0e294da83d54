// Costs of the exact-conditional updates beside the cost of one evaluation
// of the likelihood they replace ("reference"), and of the variates alone.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "engine/updates/conjugate_gamma.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/polya_gamma_logistic.h"

namespace {

// A Mersenne twister with the standard library's laws, close in cost to
// R's own generator.
class BenchRng : public tessel::RngBase {
 public:
  double normal() override { return normal_(engine_); }
  double uniform() override {
    double u;
    // The distribution can return exactly 0, which is redrawn so that callers may take a
    // logarithm.
    do u = uniform_(engine_);
    while (u <= 0.0);
    return u;
  }

 private:
  // A fixed seed gives each benchmark function the same stream from its start, since each builds
  // its own generator.
  std::mt19937_64 engine_{42};
  std::normal_distribution<double> normal_;
  std::uniform_real_distribution<double> uniform_;
};

// Simulated data shared by the benchmarks: one design matrix with a continuous response, a binary
// response and a group index for its rows. Nothing changes it after construction, so one object
// can serve several benchmarks.
struct Regression {
  Regression(arma::uword n, arma::uword p, arma::uword groups)
      : X(n, p), y(n), bern(n), b(p, arma::fill::zeros), group(n) {
    arma::arma_rng::set_seed(1);
    X.randn();
    // Makes the first column an intercept. With p = 1 it is the only column, which is what the
    // random intercept and gamma cases use.
    X.col(0).ones();
    // The true coefficients run evenly from 1 to -1, so p = 5 gives 1, 0.5, 0, -0.5, -1, and the
    // noise has unit variance.
    y = X * arma::linspace(1.0, -1.0, p) + arma::randn(n);
    // The comparison gives 0 or 1 per row, converted to double so that it can enter the logistic
    // sum directly.
    bern = arma::conv_to<arma::vec>::from(y > 0.0);
    // Deals rows out in turn. With 1000 rows and 100 groups, group 0 gets rows 0, 100, ..., 900,
    // so a group's rows are not adjacent in memory. groups must not be zero.
    for (arma::uword i = 0; i < n; ++i) group[i] = i % groups;
  }
  arma::mat X;
  arma::vec y, bern, b;
  arma::uvec group;
};

// One evaluation of the normal children's log-density at the current b:
// what a Metropolis move on b pays per proposal.
double normal_loglik(const Regression& d, const arma::vec& b, double tau,
                     arma::vec& eta) {
  const arma::uword n = d.X.n_rows;
  // The caller owns eta and must size it to n. Reusing it keeps allocation out of the timing, but
  // it must be cleared because the products are accumulated into it.
  eta.zeros();
  // Goes column by column because Armadillo stores matrices by column, so the inner loop reads
  // consecutive memory.
  for (arma::uword j = 0; j < d.X.n_cols; ++j) {
    const double* x = d.X.colptr(j);
    for (arma::uword i = 0; i < n; ++i) eta[i] += x[i] * b[j];
  }
  double ss = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double r = d.y[i] - eta[i];
    ss += r * r;
  }
  // Leaves out the term in log(2 pi), which does not depend on b or tau and would cancel in a
  // Metropolis ratio. For n = 1000 and tau = 2 the result is about 346.6 - ss.
  return 0.5 * n * std::log(tau) - 0.5 * tau * ss;
}

double logistic_loglik(const Regression& d, const arma::vec& b,
                       arma::vec& eta) {
  const arma::uword n = d.X.n_rows;
  eta.zeros();
  for (arma::uword j = 0; j < d.X.n_cols; ++j) {
    const double* x = d.X.colptr(j);
    for (arma::uword i = 0; i < n; ++i) eta[i] += x[i] * b[j];
  }
  // Each row adds y eta - log(1 + e^eta), the Bernoulli log-likelihood under a logit link. At b =
  // 0 every eta is 0, so 1000 rows give about -693.1 whatever the responses are.
  double s = 0.0;
  for (arma::uword i = 0; i < n; ++i)
    s += d.bern[i] * eta[i] - std::log1p(std::exp(eta[i]));
  return s;
}

void register_all() {
  for (arma::uword n : {arma::uword(1000), arma::uword(100000)}) {
    const std::string name = "linear normal n=" + std::to_string(n) + " p=5";
    auto d = std::make_shared<Regression>(n, 5, 1);
    benchmark::RegisterBenchmark(
        (name + " | reference").c_str(), [d](benchmark::State& st) {
          // Allocated once per run, outside the timed loop.
          arma::vec eta(d->X.n_rows);
          for (auto _ : st)
            benchmark::DoNotOptimize(normal_loglik(*d, d->b, 2.0, eta));
        });
    benchmark::RegisterBenchmark(
        (name + " | cached").c_str(), [d](benchmark::State& st) {
          BenchRng rng;
          tessel::LinearCrossProducts cache(5);
          // The cross products are formed before timing starts, so the figure covers the repeated
          // update without this first pass over the data.
          cache.compute(d->X, d->y, nullptr);
          tessel::GaussianSystem sys(5);
          arma::vec b(5);
          for (auto _ : st) {
            // The timed step is reset, prior, children, draw. The per-row variant below keeps the
            // same order and values and differs only in how the children are added.
            sys.reset();
            tessel::add_independent_normal_prior(sys, 0.0, 0.01);
            cache.add_to(sys, 2.0);
            sys.draw(rng, b.memptr());
            benchmark::DoNotOptimize(b.memptr());
          }
        });
    benchmark::RegisterBenchmark(
        (name + " | per-row").c_str(), [d](benchmark::State& st) {
          BenchRng rng;
          tessel::GaussianSystem sys(5);
          arma::vec b(5);
          for (auto _ : st) {
            sys.reset();
            tessel::add_independent_normal_prior(sys, 0.0, 0.01);
            // Takes X and y again in each iteration, where the cached variant uses the products
            // formed beforehand.
            tessel::add_linear_normal_children(sys, d->X, d->y, nullptr, 2.0);
            sys.draw(rng, b.memptr());
            benchmark::DoNotOptimize(b.memptr());
          }
        });
  }

  {
    const std::string name = "logistic n=1000 p=5";
    auto d = std::make_shared<Regression>(1000, 5, 1);
    benchmark::RegisterBenchmark(
        (name + " | reference").c_str(), [d](benchmark::State& st) {
          arma::vec eta(d->X.n_rows);
          for (auto _ : st)
            benchmark::DoNotOptimize(logistic_loglik(*d, d->b, eta));
        });
    benchmark::RegisterBenchmark(
        (name + " | polya-gamma").c_str(), [d](benchmark::State& st) {
          BenchRng rng;
          // Built once, so its construction is not timed.
          tessel::PolyaGammaLogistic step(1000, 5);
          // Starts at zero and is carried from one update to the next, unlike the reference, which
          // stays at b = 0.
          arma::vec b(5, arma::fill::zeros);
          for (auto _ : st) {
            step.update(
                rng, d->X, d->bern, 1.0, nullptr,
                [](tessel::GaussianSystem& s) {
                  tessel::add_independent_normal_prior(s, 0.0, 0.01);
                },
                b.memptr());
            benchmark::DoNotOptimize(b.memptr());
          }
        });
  }

  for (arma::uword groups : {arma::uword(100), arma::uword(10000)}) {
    // Ten rows per group gives 1000 and 100000 rows, the same sizes as the linear case.
    const arma::uword n = 10 * groups;
    const std::string name =
        "random intercept " + std::to_string(groups) + " groups x 10";
    auto d = std::make_shared<Regression>(n, 1, groups);
    benchmark::RegisterBenchmark(
        (name + " | reference").c_str(), [d](benchmark::State& st) {
          arma::vec eta(d->X.n_rows);
          // The reference has a single coefficient, not one per group, so it costs one pass over a
          // one-column design whatever the number of groups.
          for (auto _ : st)
            benchmark::DoNotOptimize(normal_loglik(*d, d->b, 2.0, eta));
        });
    benchmark::RegisterBenchmark(
        (name + " | cached").c_str(), [d, groups](benchmark::State& st) {
          BenchRng rng;
          tessel::GroupedCrossProducts cache(groups, 1);
          // Grouped cross products are also formed before timing. The group index built by the
          // data object sends each row to its system.
          cache.compute(d->X, d->y, nullptr, d->group);
          tessel::GroupedGaussianSystems sys(groups, 1);
          // One row per group and one column per coefficient, matching the dimensions given to the
          // systems.
          arma::mat b(groups, 1);
          for (auto _ : st) {
            sys.reset();
            tessel::add_independent_normal_prior(sys, 0.0, 1.0);
            cache.add_to(sys, 2.0);
            sys.draw(rng, b);
            benchmark::DoNotOptimize(b.memptr());
          }
        });
    benchmark::RegisterBenchmark(
        (name + " | per-row").c_str(), [d, groups](benchmark::State& st) {
          BenchRng rng;
          tessel::GroupedGaussianSystems sys(groups, 1);
          arma::mat b(groups, 1);
          for (auto _ : st) {
            sys.reset();
            tessel::add_independent_normal_prior(sys, 0.0, 1.0);
            tessel::add_grouped_normal_children(sys, d->X, d->y, nullptr,
                                                d->group, 2.0);
            sys.draw(rng, b);
            benchmark::DoNotOptimize(b.memptr());
          }
        });
  }

  {
    const std::string name = "gamma precision n=100000";
    auto d = std::make_shared<Regression>(100000, 1, 1);
    benchmark::RegisterBenchmark(
        (name + " | reference").c_str(), [d](benchmark::State& st) {
          arma::vec eta(d->X.n_rows);
          for (auto _ : st)
            benchmark::DoNotOptimize(normal_loglik(*d, d->b, 2.0, eta));
        });
    benchmark::RegisterBenchmark((name + " | conjugate").c_str(),
                                 [d](benchmark::State& st) {
                                   BenchRng rng;
                                   tessel::ElementwiseGamma cond(1);
                                   // Lives outside the loop and is overwritten by each draw
                                   // through its address. Passing it to DoNotOptimize keeps the
                                   // draw observable.
                                   double tau = 1.0;
                                   for (auto _ : st) {
                                     cond.reset();
                                     cond.add_prior(0.01, 0.01);
                                     cond.add_shared_normal_children(d->y, 0.5);
                                     cond.draw(rng, &tau);
                                     benchmark::DoNotOptimize(tau);
                                   }
                                 });
  }

  // One variate each, beside one standard normal draw (names without
  // commas: bench/run.sh reads the CSV report).
  benchmark::RegisterBenchmark("variate | reference", [](benchmark::State& st) {
    BenchRng rng;
    for (auto _ : st) benchmark::DoNotOptimize(rng.normal());
  });
  // The cast to int shortens the name, so values of c must be whole numbers to stay distinct: 0.5
  // would be labelled c0.
  for (double c : {0.0, 1.0, 5.0, 20.0}) {
    benchmark::RegisterBenchmark(
        ("variate | pg-b1-c" + std::to_string(static_cast<int>(c))).c_str(),
        [c](benchmark::State& st) {
          // Here c is the same for every draw, so these figures describe repeated draws at one
          // fixed predictor.
          BenchRng rng;
          for (auto _ : st)
            benchmark::DoNotOptimize(tessel::polya_gamma_draw(rng, 1, c));
        });
  }
  for (int b :
       {2, 5, 50}) {
    benchmark::RegisterBenchmark(
        ("variate | pg-b" + std::to_string(b) + "-c1").c_str(),
        [b](benchmark::State& st) {
          BenchRng rng;
          for (auto _ : st)
            benchmark::DoNotOptimize(tessel::polya_gamma_draw(rng, b, 1.0));
        });
  }
  // Three characters of the printed value are kept, so 0.5 is labelled 0.5 and 5 is labelled 5.0.
  // A shape of 10 would lose its decimal digit and end in a bare point.
  for (double shape : {0.5, 5.0}) {
    benchmark::RegisterBenchmark(
        ("variate | gamma-" + std::to_string(shape).substr(0, 3)).c_str(),
        [shape](benchmark::State& st) {
          BenchRng rng;
          for (auto _ : st)
            benchmark::DoNotOptimize(tessel::gamma_draw(rng, shape, 1.0));
        });
  }
  benchmark::RegisterBenchmark("variate | beta-2-3", [](benchmark::State& st) {
    BenchRng rng;
    for (auto _ : st)
      benchmark::DoNotOptimize(tessel::beta_draw(rng, 2.0, 3.0));
  });
}

// Runs the registration during static initialization. The value 0 serves only to give the constant
// something to hold.
const int registered = (register_all(), 0);

}  // namespace
