// Tests of the Polya-Gamma logistic step: the system it assembles from the
// latent draws, Gibbs chains against posterior means by numerical
// integration (plain and grouped, uncentred and binomial data), refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/updates/polya_gamma_logistic.h"
#include "scripted_rng.h"
#include "std_rng.h"

using tessel_test::ScriptedRng;
using tessel_test::StdRng;

namespace {

// One row of X, y, trials and offset per observation, with y[i] successes out of trials[i]. The
// tests index these members in parallel, so any reordering must hit all four alike.
struct Data {
  arma::mat X;
  arma::vec y, trials, offset;
};

// Intercept and one predictor; y ~ Binomial(trials, logistic(X beta + off)).
Data logistic_data(arma::uword n, double x_mean, double x_sd,
                   const arma::vec& beta, int max_trials, bool offset,
                   unsigned seed) {
  // Seeds Armadillo's global generator, which the calls below share, so the data depend on the
  // order of the draws. Adding or moving a randn or randu call changes each later value.
  arma::arma_rng::set_seed(seed);
  Data d;
  d.X.ones(n, 2);
  d.X.col(1) = x_mean + x_sd * arma::randn(n);
  d.offset = offset ? arma::vec(0.5 * arma::randn(n))
                    : arma::vec(n, arma::fill::zeros);
  // Whole counts from 1 up to max_trials: with max_trials 4, a uniform draw of 0.6 gives
  // floor(2.4) + 1 = 3. With max_trials 1 the data are Bernoulli.
  d.trials = arma::floor(arma::randu(n) * max_trials) + 1.0;
  const arma::vec p = 1.0 / (1.0 + arma::exp(-(d.X * beta + d.offset)));
  d.y.zeros(n);
  // Sums one Bernoulli draw per trial, which keeps 0 <= y[i] <= trials[i].
  for (arma::uword i = 0; i < n; ++i)
    for (int t = 0; t < d.trials[i]; ++t)
      if (arma::randu() < p[i]) d.y[i] += 1.0;
  return d;
}

// Leaves out the binomial coefficient, which does not depend on b and cancels when posterior_mean
// divides by its total weight. It reads exactly two columns of X.
double log_likelihood(const Data& d, const arma::vec& b) {
  double s = 0.0;
  for (arma::uword i = 0; i < d.X.n_rows; ++i) {
    const double eta = d.X(i, 0) * b[0] + d.X(i, 1) * b[1] + d.offset[i];
    // log(1 + e^eta) without overflow
    const double softplus = eta > 0.0 ? eta + std::log1p(std::exp(-eta))
                                      : std::log1p(std::exp(eta));
    // At eta = 0 with one success in one trial this adds 0 - log 2, about -0.693, the log of
    // probability one half.
    s += d.y[i] * eta - d.trials[i] * softplus;
  }
  return s;
}

// Posterior mean of the two coefficients under a normal prior (mean mu0,
// precision Q0), by integration on a grid of +-8 sd around the mode (step
// sd / 8), the
// mode and sd from Newton's method.
arma::vec posterior_mean(const Data& d, const arma::vec& mu0,
                         const arma::mat& Q0) {
  // Newton starts at the prior mean and runs a fixed 50 steps without a convergence test; the grid
  // below relies on b having reached the mode by then.
  arma::vec b = mu0;
  arma::mat H;
  for (int it = 0; it < 50; ++it) {
    const arma::vec p = 1.0 / (1.0 + arma::exp(-(d.X * b + d.offset)));
    const arma::vec g = d.X.t() * (d.y - d.trials % p) - Q0 * (b - mu0);
    // H is the negative Hessian of the log posterior, so adding solve(H, g) climbs. A positive
    // definite Q0 keeps H invertible even where p nears 0 or 1 and the data term vanishes.
    H = d.X.t() * arma::diagmat(d.trials % p % (1.0 - p)) * d.X + Q0;
    b += arma::solve(H, g);
  }
  // Marginal sds, from the diagonal of the inverse and not from 1 / H(j, j), so the grid spans the
  // full spread of each coefficient even when the two are strongly correlated.
  const arma::vec sd = arma::sqrt(arma::diagvec(arma::inv_sympd(H)));
  const int m = 128;  // a uniform grid is spectrally accurate here
  double z = 0.0;
  arma::vec mean(2, arma::fill::zeros);
  // The log posterior at the mode, subtracted from each grid value before exponentiating. Weights
  // then peak near 1, where the raw exponentials could all underflow to 0 and leave z = 0.
  const double top = log_likelihood(d, b) -
                     0.5 * arma::as_scalar((b - mu0).t() * Q0 * (b - mu0));
  arma::vec c(2);
  for (int i = 0; i <= m; ++i) {
    // i = 0 gives -8 sd, i = 64 the mode itself and i = 128 gives +8 sd, so both ends are included
    // and the step is 16 / 128 = 1/8 sd.
    c[0] = b[0] + sd[0] * (-8.0 + 16.0 * i / m);
    for (int j = 0; j <= m; ++j) {
      c[1] = b[1] + sd[1] * (-8.0 + 16.0 * j / m);
      const double lp = log_likelihood(d, c) -
                        0.5 * arma::as_scalar((c - mu0).t() * Q0 * (c - mu0));
      const double w = std::exp(lp - top);
      z += w;
      mean += w * c;
    }
  }
  // The area of a grid cell and the constants dropped from the density appear in both sums and
  // cancel here.
  return mean / z;
}

}  // namespace

// Rebuilds Q and r independently from the omega that update leaves behind. The comparison is exact
// up to rounding, not statistical, because given omega the system holds no further randomness.
TEST(PolyaGammaLogistic, AssemblesTheAugmentedSystemFromItsLatentDraws) {
  const Data d = logistic_data(50, 0.0, 1.0, {0.3, -0.8}, 4, true, 1);
  const arma::vec mu0 = {0.5, -0.5};
  const double tau0 = 0.2;
  tessel::PolyaGammaLogistic step(50, 2);
  arma::vec b = {0.1, 0.2};
  StdRng rng(3);
  step.update(
      rng, d.X, d.y, d.trials, &d.offset,
      [&](tessel::GaussianSystem& s) {
        tessel::add_independent_normal_prior(s, mu0, tau0);
      },
      b.memptr());
  const arma::vec w = step.omega();
  EXPECT_TRUE(arma::all(w > 0.0));
  // With 3 successes in 4 trials kappa is 3 - 2 = 1; it is 0 when exactly half the trials succeed.
  const arma::vec kappa = d.y - 0.5 * d.trials;
  const arma::mat Q = d.X.t() * arma::diagmat(w) * d.X + tau0 * arma::eye(2, 2);
  // The offset is part of the linear predictor but not of the coefficients, so its share w *
  // offset is taken off kappa before projecting on X. The prior adds its precision times its mean.
  const arma::vec r = d.X.t() * (kappa - w % d.offset) + tau0 * mu0;
  EXPECT_TRUE(arma::approx_equal(step.system().Q, Q, "reldiff", 1e-12));
  EXPECT_TRUE(arma::approx_equal(step.system().r, r, "reldiff", 1e-12));

  // The latent draws see x_i'b + offset_i: the same predictor put all in the
  // offset gives the same draws from the same stream.
  const arma::vec b0 = {0.7, -1.1};
  const arma::mat zeros(50, 2, arma::fill::zeros);
  const arma::vec eta = d.X * b0 + d.offset;
  tessel::PolyaGammaLogistic other(50, 2);
  // Equal seeds give both steps the same stream, so a difference in omega can only come from the
  // linear predictor.
  StdRng r1(9), r2(9);
  step.draw_latent(r1, d.X, d.trials, &d.offset, b0.memptr());
  other.draw_latent(r2, zeros, d.trials, &eta, b0.memptr());
  // Looser than the 1e-12 above, since the two routes may round the predictor differently before
  // the draw.
  EXPECT_TRUE(arma::approx_equal(step.omega(), other.omega(), "reldiff", 1e-9));
}

TEST(PolyaGammaLogistic, GibbsChainMatchesThePosteriorMean) {
  struct Case {
    const char* name;
    arma::uword n;
    double x_mean, x_sd;
    arma::vec beta;
    int max_trials;
    bool offset, correlated_prior;
    int sweeps;
  };
  // clang-format off
  const Case cases[] = {
      {"Bernoulli, 40 rows", 40, 0.0, 1.0, {0.5, -1.0}, 1, false, false, 10000},
      {"binomial, offset, correlated prior", 30, 1.0, 0.5, {-0.2, 0.6}, 6, true, true, 10000},
      {"uncentred predictor (mean 66, sd 4)", 100, 66.0, 4.0, {-13.0, 0.2}, 1, false, false, 10000},
      {"trials above the exact limit", 20, 0.0, 1.0, {0.4, 0.7}, 400, false, false, 10000},
  };
  // clang-format on
  for (const Case& k : cases) {
    const Data d =
        logistic_data(k.n, k.x_mean, k.x_sd, k.beta, k.max_trials, k.offset, 5);
    const arma::vec mu0 = {0.0, 0.0};
    // The correlated matrix has determinant 0.5 * 0.3 - 0.2 * 0.2 = 0.11, so it is a valid
    // precision. The other is nearly flat, with prior sd 100, yet still proper.
    const arma::mat Q0 = k.correlated_prior ? arma::mat{{0.5, 0.2}, {0.2, 0.3}}
                                            : arma::mat(1e-4 * arma::eye(2, 2));
    const arma::vec exact = posterior_mean(d, mu0, Q0);

    tessel::PolyaGammaLogistic step(k.n, 2);
    StdRng rng(77);
    arma::vec b = {0.0, 0.0};
    std::vector<std::vector<double>> trace(2, std::vector<double>(k.sweeps));
    // The first 200 sweeps are dropped so that the start at zero does not weigh on the mean. b is
    // both the state the latent draws read and the place the new draw lands, which is what links
    // the sweeps into a chain.
    for (int s = 0; s < 200 + k.sweeps; ++s) {
      step.update(
          rng, d.X, d.y, d.trials, k.offset ? &d.offset : nullptr,
          [&](tessel::GaussianSystem& sys) {
            tessel::add_correlated_normal_prior(sys, mu0, Q0);
          },
          b.memptr());
      if (s >= 200)
        for (int j = 0; j < 2; ++j) trace[j][s - 200] = b[j];
    }
    for (int j = 0; j < 2; ++j) {
      const tessel_test::ChainMean m = tessel_test::batch_mean(trace[j]);
      // The tolerance scales with the chain's own standard error, so a slowly mixing case gets a
      // wider band than a fast one.
      EXPECT_NEAR(m.mean, exact[j], 4.0 * m.se) << k.name << ", b" << j;
    }
  }
}

TEST(GroupedPolyaGammaLogistic, EachGroupsRowsDrawTheirOwnCoefficients) {
  // Three groups with their own intercept and slope and a fixed prior: the
  // groups' posteriors are independent, each a two-coefficient logistic
  // regression on its own rows.
  const arma::uword G = 3;
  const arma::vec betas[] = {{0.5, -1.0}, {-1.0, 0.3}, {1.5, 0.8}};
  const arma::uword sizes[] = {25, 15, 30};
  std::vector<Data> parts;
  // A different seed for each group; with a shared seed the groups would repeat the same
  // underlying random numbers.
  for (arma::uword g = 0; g < G; ++g)
    parts.push_back(
        logistic_data(sizes[g], 0.0, 1.0, betas[g], 3, true, 10 + g));
  Data all;
  arma::uvec group;
  // Stacks the groups and labels each row with its group's index; parts is kept because the exact
  // posteriors are computed from it later.
  for (arma::uword g = 0; g < G; ++g) {
    all.X = arma::join_cols(all.X, parts[g].X);
    all.y = arma::join_cols(all.y, parts[g].y);
    all.trials = arma::join_cols(all.trials, parts[g].trials);
    all.offset = arma::join_cols(all.offset, parts[g].offset);
    group = arma::join_cols(group, arma::uvec(sizes[g], arma::fill::value(g)));
  }
  // Interleave the rows: groups need not be contiguous.
  const arma::uvec order = arma::sort_index(arma::randu(all.X.n_rows));
  all.X = arma::mat(all.X.rows(order));
  all.y = arma::vec(all.y(order));
  all.trials = arma::vec(all.trials(order));
  all.offset = arma::vec(all.offset(order));
  group = arma::uvec(group(order));
  const arma::uword n = all.X.n_rows;

  const double tau0 = 0.3;
  tessel::GroupedPolyaGammaLogistic step(n, G, 2);
  // One row per group and one column per coefficient, the shape the grouped update needs.
  arma::mat b(G, 2, arma::fill::zeros);
  StdRng rng(123);
  const auto prior = [&](tessel::GroupedGaussianSystems& sys) {
    tessel::add_independent_normal_prior(sys, 0.0, tau0);
  };

  // The assembled systems are each group's X' Omega X + prior.
  step.update(rng, all.X, all.y, all.trials, &all.offset, group, prior, b);
  // Must run before the next update, which draws a new omega. find returns a group's rows in
  // ascending order, and the same index picks X, omega and kappa, so they stay aligned.
  for (arma::uword g = 0; g < G; ++g) {
    const arma::uvec rows = arma::find(group == g);
    const arma::mat Xg = all.X.rows(rows);
    const arma::vec wg = step.omega()(rows);
    const arma::vec kg = all.y(rows) - 0.5 * all.trials(rows);
    EXPECT_TRUE(arma::approx_equal(
        arma::mat(step.systems().Q.slice(g)),
        arma::mat(Xg.t() * arma::diagmat(wg) * Xg + tau0 * arma::eye(2, 2)),
        "reldiff", 1e-12));
    // No prior term here: the prior mean is 0, so tau0 times the mean adds nothing to r.
    EXPECT_TRUE(arma::approx_equal(
        arma::vec(step.systems().r.col(g)),
        arma::vec(Xg.t() * (kg - wg % all.offset(rows))), "reldiff", 1e-12));
  }

  const int sweeps = 10000;
  // Chains are laid out by group, then coefficient: the slope of group 2 is at 2 * 2 + 1 = 5.
  std::vector<std::vector<double>> trace(2 * G, std::vector<double>(sweeps));
  for (int s = 0; s < 200 + sweeps; ++s) {
    step.update(rng, all.X, all.y, all.trials, &all.offset, group, prior, b);
    if (s >= 200)
      for (arma::uword g = 0; g < G; ++g)
        for (int j = 0; j < 2; ++j) trace[2 * g + j][s - 200] = b(g, j);
  }
  for (arma::uword g = 0; g < G; ++g) {
    // Uses the unshuffled rows of the group: the likelihood is a sum over rows, so their order
    // does not matter.
    const arma::vec exact = posterior_mean(
        parts[g], arma::vec(2, arma::fill::zeros), tau0 * arma::eye(2, 2));
    for (int j = 0; j < 2; ++j) {
      const tessel_test::ChainMean m =
          tessel_test::batch_mean(trace[2 * g + j]);
      EXPECT_NEAR(m.mean, exact[j], 4.0 * m.se) << "group " << g << ", b" << j;
    }
  }
}

TEST(PolyaGammaLogistic, RefusesBadInputAndLeavesTheCoefficients) {
  const Data d = logistic_data(10, 0.0, 1.0, {0.0, 1.0}, 1, false, 2);
  const auto prior = [](tessel::GaussianSystem& s) {
    tessel::add_independent_normal_prior(s, 0.0, 1.0);
  };
  // Each case makes one bad call on a step, generator and coefficients handed to it, so the loop
  // below can check the throw and the coefficients in the same way for all.
  struct Case {
    const char* name;
    std::function<void(tessel::PolyaGammaLogistic&, StdRng&, arma::vec&)> run;
  };
  // Constant 1.5, positive but not whole, so only the integer check can reject it.
  const arma::vec half = arma::vec(10, arma::fill::value(1.5));
  const arma::vec negative = arma::vec(10, arma::fill::value(-1.0));
  const arma::vec short_y(9, arma::fill::zeros);
  const arma::vec short_offset(3, arma::fill::zeros);
  const arma::mat wide(10, 3, arma::fill::zeros);
  // Where trials are not the subject, the scalar 1.0 stands for one trial in every row.
  const std::vector<Case> cases = {
      {"non-integer trials",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         s.update(r, d.X, d.y, half, nullptr, prior, b.memptr());
       }},
      {"negative trials",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         s.update(r, d.X, d.y, negative, nullptr, prior, b.memptr());
       }},
      {"short responses",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         s.update(r, d.X, short_y, 1.0, nullptr, prior, b.memptr());
       }},
      {"short offset",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         s.update(r, d.X, d.y, 1.0, &short_offset, prior, b.memptr());
       }},
      {"X with another width",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         s.update(r, wide, d.y, 1.0, nullptr, prior, b.memptr());
       }},
      {"NaN coefficient",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         // The bad value has to be in b itself, which is why the loop skips the unchanged check
         // for this case; NaN would not compare equal to anything anyway.
         b[1] = std::numeric_limits<double>::quiet_NaN();
         s.update(r, d.X, d.y, 1.0, nullptr, prior, b.memptr());
       }},
      {"improper posterior (no prior, no rows)",
       [&](tessel::PolyaGammaLogistic& s, StdRng& r, arma::vec& b) {
         // Serves as both responses and trials: zero trials carry no information, and the empty
         // prior callback adds no precision, so there is no proper normal to draw from.
         const arma::vec none(10, arma::fill::zeros);
         s.update(
             r, d.X, none, none, nullptr, [](tessel::GaussianSystem&) {},
             b.memptr());
       }},
  };
  for (const Case& k : cases) {
    // A fresh step and generator for each case, so state left by one refused call cannot affect
    // the next.
    tessel::PolyaGammaLogistic step(10, 2);
    StdRng rng(1);
    // Nonzero starting values, so a refused call that cleared the coefficients would be noticed.
    arma::vec b = {0.25, -0.5};
    const arma::vec before = b;
    EXPECT_THROW(k.run(step, rng, b), std::logic_error) << k.name;
    if (std::string(k.name) != "NaN coefficient") {
      // Tolerance 0 demands that the coefficients are untouched, not merely close.
      EXPECT_TRUE(arma::approx_equal(b, before, "absdiff", 0.0)) << k.name;
    }
  }

  tessel::GroupedPolyaGammaLogistic grouped(10, 2, 2);
  arma::uvec group(10, arma::fill::zeros);
  group[4] = 2;  // outside the two rows of b
  arma::mat b(2, 2, arma::fill::zeros);
  StdRng rng(1);
  EXPECT_THROW(grouped.update(
                   rng, d.X, d.y, 1.0, nullptr, group,
                   [](tessel::GroupedGaussianSystems&) {}, b),
               std::logic_error);
  // Makes the labels valid again, so the next refusal can only come from the shape of wrong_b,
  // three rows for two groups.
  group[4] = 1;
  arma::mat wrong_b(3, 2, arma::fill::zeros);
  EXPECT_THROW(grouped.update(
                   rng, d.X, d.y, 1.0, nullptr, group,
                   [](tessel::GroupedGaussianSystems&) {}, wrong_b),
               std::logic_error);
}
