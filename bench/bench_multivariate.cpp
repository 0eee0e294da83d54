// Multivariate kernels against the obvious Armadillo formulations: the
// precision kernel over rows of draws against the covariance kernel row by
// row, and the categorical kernel against an indexed sum of logarithms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "distributions/categorical.h"
#include "distributions/mvnorm.h"
#include "distributions/mvnormal.h"

namespace {

// Compares two multivariate kernels with direct formulations, registering the closures during
// static initialization. Draws holds rows of normal values with a precision matrix and its
// inverse, so the precision kernel can take all rows at once while the reference passes them
// singly to the covariance kernel. Categories holds the same category codes counted from 1 for the
// kernel and from 0 for Armadillo's indexing. Both are shared with the closures that use them.
struct Draws {
  Draws(arma::uword n, arma::uword k)
      : x(n, k), mu(k, arma::fill::zeros), tau(k, k), factor(k, k) {
    arma::arma_rng::set_seed(42);
    x.randn();
    const arma::mat a = arma::randn<arma::mat>(k, k);
    // Adding k to the diagonal of a * a.t() makes the precision positive definite, which inv_sympd
    // below relies on.
    tau = a * a.t() + k * arma::eye(k, k);
    sigma = arma::inv_sympd(tau);
  }
  arma::mat x;
  arma::vec mu;
  arma::mat tau, sigma, factor;
};

struct Categories {
  explicit Categories(arma::uword n) : x(n), p(5) {
    arma::arma_rng::set_seed(7);
    // The 0.1 keeps each weight above zero before normalization, so the logarithms stay finite.
    p = 0.1 + arma::randu<arma::vec>(5);
    p /= arma::accu(p);
    // A draw of 0.5 gives floor(2.5) + 1 = 3, stored as index 2 below.
    x = arma::floor(5.0 * arma::randu<arma::vec>(n)) + 1.0;
    index = arma::conv_to<arma::uvec>::from(x - 1.0);
  }
  arma::vec x, p;
  arma::uvec index;
};

void register_all() {
  for (arma::uword k : {arma::uword(3), arma::uword(10)}) {
    const arma::uword n = 10000;
    const std::string name =
        "mvnormal rows n=" + std::to_string(n) + " K=" + std::to_string(k);
    auto in = std::make_shared<Draws>(n, k);
    benchmark::RegisterBenchmark(
        (name + " | kernel").c_str(), [in](benchmark::State& st) {
          for (auto _ : st)
            benchmark::DoNotOptimize(
                tessel::mvnormal_logp<arma::mat, arma::vec, tessel::ExactLog>(
                    in->x, in->mu, in->tau, in->factor));
        });
    // The covariance kernel, given the covariance, one row at a time.
    benchmark::RegisterBenchmark(
        (name + " | reference").c_str(), [in](benchmark::State& st) {
          for (auto _ : st) {
            double s = 0.0;
            // Transposed once per pass, since the rows handed to the kernel are row vectors too.
            const arma::rowvec m = in->mu.t();
            for (arma::uword r = 0; r < in->x.n_rows; ++r)
              s += tessel::multivariate_normal_sigma_logp(
                  arma::rowvec(in->x.row(r)), m, in->sigma);
            benchmark::DoNotOptimize(s);
          }
        });
  }
  const arma::uword n = 100000;
  auto cat = std::make_shared<Categories>(n);
  const std::string name = "categorical n=" + std::to_string(n) + " K=5";
  benchmark::RegisterBenchmark(
      (name + " | kernel").c_str(), [cat](benchmark::State& st) {
        for (auto _ : st)
          benchmark::DoNotOptimize(
              tessel::categorical_logp<arma::vec, arma::vec, tessel::ExactLog>(
                  cat->x, cat->p));
      });
  benchmark::RegisterBenchmark(
      (name + " | reference").c_str(), [cat](benchmark::State& st) {
        // Subtracting n times the log of the total normalizes the weights. They already sum to 1
        // up to rounding, so the term is close to zero, but its cost is still timed.
        for (auto _ : st)
          benchmark::DoNotOptimize(
              arma::accu(arma::log(cat->p.elem(cat->index))) -
              static_cast<double>(cat->x.n_elem) *
                  std::log(arma::accu(cat->p)));
      });
}

const int registered = (register_all(), 0);

}  // namespace
