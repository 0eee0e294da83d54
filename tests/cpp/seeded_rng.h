// seeded_rng.h: a reproducible pseudo-random source for statistical tests
// of updates, where scripting every draw is impractical.
#ifndef TESSEL_TESTS_SEEDED_RNG_H
#define TESSEL_TESTS_SEEDED_RNG_H

#include <cmath>
#include <random>
#include <vector>

#include "engine/rng.h"

namespace tessel_test {

class SeededRng : public tessel::RngBase {
 public:
  explicit SeededRng(unsigned seed) : engine_(seed) {}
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

/// Mean and Monte Carlo standard error of a chain by batch means.
struct ChainSummary {
  double mean;
  double mcse;
};

inline ChainSummary summarise(const std::vector<double>& x, int batches = 50) {
  const std::size_t size = x.size() / batches;
  double total = 0.0;
  std::vector<double> means(batches, 0.0);
  for (int b = 0; b < batches; ++b) {
    for (std::size_t i = 0; i < size; ++i) means[b] += x[b * size + i];
    means[b] /= size;
    total += means[b];
  }
  const double mean = total / batches;
  double ss = 0.0;
  for (double m : means) ss += (m - mean) * (m - mean);
  return ChainSummary{mean, std::sqrt(ss / (batches - 1) / batches)};
}

}  // namespace tessel_test

#endif
