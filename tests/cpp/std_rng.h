// std_rng.h: a real pseudo-random generator behind RngBase, and Monte Carlo
// summaries with their standard errors, for statistical tests.
#ifndef TESSEL_TESTS_STD_RNG_H
#define TESSEL_TESTS_STD_RNG_H

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/rng.h"

namespace tessel_test {

/// std::mt19937_64 with the standard library's normal and uniform laws.
/// Uniforms are on the open interval (0, 1), as RngBase promises.
class StdRng : public tessel::RngBase {
 public:
  explicit StdRng(std::uint64_t seed) : engine_(seed) {}
  double normal() override { return normal_(engine_); }
  double uniform() override {
    double u;
    do u = uniform_(engine_);
    while (u <= 0.0);
    return u;
  }

 private:
  std::mt19937_64 engine_;
  std::normal_distribution<double> normal_;
  std::uniform_real_distribution<double> uniform_;
};

/// Sample mean and variance of independent draws, with the standard error
/// of each (that of the variance from the sample's own fourth moment).
struct Moments {
  double mean, mean_se, variance, variance_se;
};

inline Moments moments(const std::vector<double>& x) {
  const double n = static_cast<double>(x.size());
  double m = 0.0;
  for (double v : x) m += v;
  m /= n;
  double s2 = 0.0, s4 = 0.0;
  for (double v : x) {
    const double d = (v - m) * (v - m);
    s2 += d;
    s4 += d * d;
  }
  const double var = s2 / (n - 1.0);
  const double m4 = s4 / n;
  return {m, std::sqrt(var / n), var,
          std::sqrt(std::fmax(m4 - var * var, 0.0) / n)};
}

/// Mean of a correlated chain with its batch-means standard error.
struct ChainMean {
  double mean, se;
};

inline ChainMean batch_mean(const std::vector<double>& x, int batches = 50) {
  const std::size_t size = x.size() / batches;
  std::vector<double> means(batches, 0.0);
  double total = 0.0;
  for (int k = 0; k < batches; ++k) {
    for (std::size_t i = 0; i < size; ++i) means[k] += x[k * size + i];
    means[k] /= static_cast<double>(size);
    total += means[k];
  }
  const double m = total / batches;
  double s2 = 0.0;
  for (double v : means) s2 += (v - m) * (v - m);
  return {m, std::sqrt(s2 / (batches - 1.0) / batches)};
}

}  // namespace tessel_test

#endif
