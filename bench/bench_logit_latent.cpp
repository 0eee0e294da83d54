// Whether the Polya-Gamma update through an affine logit should draw its
// latent variables once per step for all the nodes it covers, or again
// before each node: min effective draws per second of both over a model
// shaped as cbpp (56 rows of binomial counts, 4 coefficients as a block,
// 15 group effects element by element, their precision fixed).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "engine/updates/polya_gamma_affine.h"

namespace {

// Simulates one data set, runs a sampler over it in three configurations and prints time and
// effective draws for each. Model holds the data and the current state; the update changes its
// coefficient vectors b and u in place, and run copies them out after every step. The copied
// chains go through ess, and the smallest value in each block counts, because the slowest element
// limits how useful a chain is. Data and sampler seeds are fixed, so the configurations start from
// the same conditions.
class BenchRng : public tessel::RngBase {
 public:
  double normal() override { return normal_(engine_); }
  double uniform() override {
    double u;
    // Zero is drawn again, so callers get a value strictly above 0 and may take its logarithm.
    do u = uniform_(engine_);
    while (u <= 0.0);
    return u;
  }

 private:
  std::mt19937_64 engine_{42};
  std::normal_distribution<double> normal_;
  std::uniform_real_distribution<double> uniform_;
};

// Effective size of a chain by batch means.
double ess(const std::vector<double>& x) {
  // For 200000 draws a batch holds 2000. A chain needs at least 100 values, and a remainder that
  // does not fill a batch is left out of the batch means only.
  const std::size_t batches = 100, size = x.size() / batches;
  double mean = 0.0, var = 0.0;
  for (double v : x) mean += v;
  mean /= x.size();
  for (double v : x) var += (v - mean) * (v - mean);
  var /= x.size() - 1.0;
  double between = 0.0;
  for (std::size_t k = 0; k < batches; ++k) {
    double m = 0.0;
    for (std::size_t i = 0; i < size; ++i) m += x[k * size + i];
    m /= size;
    between += (m - mean) * (m - mean);
  }
  between /= batches - 1.0;
  // Independent draws have batch means with variance near var / size, so the result is close to
  // the chain length. Autocorrelation makes the batch means vary more and lowers it: four times
  // that variance leaves a quarter of the draws.
  return x.size() * var / (size * between);
}

struct Model {
  arma::uword rows = 56, groups = 15;
  arma::mat y, trials;
  arma::uvec period, herd;
  arma::vec b = arma::vec(4, arma::fill::zeros);
  arma::vec u = arma::vec(15, arma::fill::zeros);
  double zero = 0.0, b_tau = 0.01, u_tau = 2.0;
  Model() : y(56, 1), trials(56, 1), period(56), herd(56) {
    std::mt19937_64 engine(3);
    std::normal_distribution<double> effect(0.0, 0.7);
    std::vector<double> truth(groups);
    for (double& v : truth) v = effect(engine);
    const double beta[] = {-1.4, -1.0, -1.1, -1.6};
    for (arma::uword k = 0; k < rows; ++k) {
      // Row 17 belongs to herd 2 and period 1.
      herd[k] = k % groups;
      period[k] = k % 4;
      // From 2 to 34 trials, never zero.
      trials(k, 0) = 2 + static_cast<double>(engine() % 33);
      // Period 0 is the baseline and has the intercept alone. A row of period 2 has -1.4 - 1.1 =
      // -2.5 plus the effect of its herd.
      const double eta =
          beta[0] + (period[k] > 0 ? beta[period[k]] : 0.0) + truth[herd[k]];
      std::binomial_distribution<int> draw(static_cast<int>(trials(k, 0)),
                                           1.0 / (1.0 + std::exp(-eta)));
      y(k, 0) = draw(engine);
    }
  }
  // elements: b[0..3], then u[0..14]
  tessel::AffineMap map() const {
    tessel::AffineMap m;
    m.rows = rows;
    for (arma::uword k = 0; k < rows; ++k) {
      // The three vectors grow in step, one entry per nonzero coefficient. Row 17 adds elements 0,
      // 1 and 4 + 2 = 6; row 16, in period 0, adds only 0 and 4 + 1 = 5.
      m.output.push_back(k);
      m.element.push_back(0);
      m.coef.push_back(1.0);
      if (period[k] > 0) {
        m.output.push_back(k);
        m.element.push_back(period[k]);
        m.coef.push_back(1.0);
      }
      m.output.push_back(k);
      m.element.push_back(4 + herd[k]);
      m.coef.push_back(1.0);
    }
    return m;
  }
};

void run(bool fresh, bool joint = false) {
  Model m;
  tessel::DynamicStochastic<arma::vec> b_node(m.b), u_node(m.u);
  tessel::Blanket blanket(&b_node, {}, {});
  blanket.add_moved(&u_node);
  using tessel::LiveOperand;
  // The members must be listed as b, then u, to agree with the element numbers in map(). They
  // point into m, which therefore has to outlive the update.
  tessel::PolyaGammaAffine update(
      blanket,
      {tessel::BlockMember{m.b.memptr(), 4,
                           tessel::NormalPrior{LiveOperand::of(m.zero),
                                               LiveOperand::of(m.b_tau)}},
       tessel::BlockMember{m.u.memptr(), 15,
                           tessel::NormalPrior{LiveOperand::of(m.zero),
                                               LiveOperand::of(m.u_tau)}}},
      {false, !joint}, m.map(), arma::vec(m.rows, arma::fill::zeros), m.y,
      LiveOperand::of(m.trials), fresh);
  BenchRng rng;
  // Warm-up steps, neither recorded nor timed, to move the chain away from its start at zero.
  for (int t = 0; t < 2000; ++t) update.step(rng, false);
  const int n = 200000;
  // One chain for each of the 4 + 15 elements, allocated before the clock starts. Copying the
  // draws into them is timed, equally in each configuration.
  std::vector<std::vector<double>> draws(19, std::vector<double>(n));
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < n; ++t) {
    update.step(rng, false);
    for (int e = 0; e < 4; ++e) draws[e][t] = m.b[e];
    for (int e = 0; e < 15; ++e) draws[4 + e][t] = m.u[e];
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  double min_b = 1e300, min_u = 1e300;
  for (int e = 0; e < 19; ++e) {
    const double s = ess(draws[e]);
    if (e < 4)
      min_b = std::min(min_b, s);
    else
      min_u = std::min(min_u, s);
  }
  std::printf(
      "%-28s %6.2f us a step; min ess per draw b %.3f, u %.3f; min ess/s "
      "%.0f\n",
      joint   ? "b and u as one block"
      : fresh ? "latent drawn before each"
              : "latent drawn once a step",
      1e6 * seconds / n, min_b / n, min_u / n,
      std::min(min_b, min_u) / seconds);
}

}  // namespace

int main() {
  run(false);
  run(true);
  run(false, true);
  return 0;
}
