// polya_gamma_before.h: the Polya-Gamma draw as it was before the grid of
// proposal shares, kept to time it beside the current one.
#ifndef TESSEL_BENCH_POLYA_GAMMA_BEFORE_H
#define TESSEL_BENCH_POLYA_GAMMA_BEFORE_H

#include <cmath>
#include <stdexcept>

#include "engine/rng.h"
#include "engine/updates/variates.h"

namespace before {
using tessel::exponential_draw;
using tessel::gamma_draw;
using tessel::RngBase;

/// Largest b drawn exactly, as a sum of b PG(1, c) draws; above it the
/// shifted-gamma approximation of polya_gamma_draw is used.
constexpr int kPolyaGammaExactLimit = 64;

/// Beyond this |c| the sd of PG(b, c), mean / sqrt(b |c| / 2), is below
/// 1e-20 of its mean: a draw is its mean b / (2 |c|) to double precision,
/// and is returned as such, drawing nothing (the sampler's own arithmetic
/// would overflow first).
constexpr double kPolyaGammaDegenerate = 1e40;

/// Mean of PG(b, c): b tanh(c / 2) / (2 c), b / 4 at c = 0.
inline double polya_gamma_mean(double b, double c) {
  const double r = 0.5 * std::fabs(c);
  if (r < 1e-8) return 0.25 * b;
  return b * std::tanh(r) / 4.0 / r;  // 4 r would overflow near the top
}

/// Variance of PG(b, c): b (sinh c - c) sech^2(c / 2) / (4 c^3), b / 24 at
/// c = 0 (a series in c^2 near 0, where the closed form cancels).
inline double polya_gamma_variance(double b, double c) {
  const double r = 0.5 * std::fabs(c);
  if (r < 0.05) {
    const double x = r * r;
    return b * (1.0 / 24.0 +
                x * (-1.0 / 30.0 +
                     x * (17.0 / 840.0 +
                          x * (-31.0 / 2835.0 + x * 691.0 / 124740.0))));
  }
  // Past r = 40, tanh r is 1 and r sech^2 r below 1e-32 in double; dividing
  // step by step lets the value underflow rather than overflow to NaN.
  if (r > 40.0) return b / 16.0 / r / r / r;
  const double sech = 1.0 / std::cosh(r);
  return b * (std::tanh(r) - r * sech * sech) / (16.0 * r * r * r);
}

/// Third cumulant of PG(b, c): b (3 tanh r - 3 r sech^2 r
/// - 2 r^2 sech^2 r tanh r) / (64 r^5) with r = c / 2, b / 60 at c = 0 (a
/// series in c^2 near 0, where the closed form cancels).
inline double polya_gamma_third_cumulant(double b, double c) {
  const double r = 0.5 * std::fabs(c);
  if (r < 0.1) {
    const double x = r * r;
    return b * (1.0 / 60.0 +
                x * (-17.0 / 840.0 +
                     x * (31.0 / 1890.0 +
                          x * (-691.0 / 62370.0 + x * 5461.0 / 810810.0))));
  }
  if (r > 40.0) return b * 3.0 / 64.0 / r / r / r / r / r;
  const double t = std::tanh(r);
  const double sech = 1.0 / std::cosh(r);
  const double s2 = sech * sech;
  const double r2 = r * r;
  return b * (3.0 * t - 3.0 * r * s2 - 2.0 * r2 * s2 * t) /
         (64.0 * r2 * r2 * r);
}

namespace detail {

constexpr double kPgPi = 3.14159265358979323846;
// Truncation point of the alternating series; the choice of Polson, Scott
// and Windle, near optimal for every c.
constexpr double kPgTrunc = 0.64;

// log Phi(x), the standard normal distribution function, from erfc so
// that the lower tail keeps its precision.
inline double log_normal_cdf(double x) {
  return std::log(0.5 * std::erfc(-x / std::sqrt(2.0)));
}

// A lower bound of 1 - a_1(x) / a_0(x) over all x: at least 1 - 3 e^(-4 / t)
// left of the truncation point t and 1 - 3 e^(-pi^2 t) right of it, the
// smaller being 0.9942085 (rounded down here).
constexpr double kPgFirstBracket = 0.99420;

// Ratio a_n(x) / a_0(x) of the coefficients of the alternating series of
// the J*(1, 0) density, in its two forms on each side of the truncation
// point: (2n + 1) e^(-n (n + 1) g) with g = 2 / x left of it and
// g = pi^2 x / 2 right of it. Working with ratios saves a_0 and its power.
inline double pg_series_ratio(int n, double g) {
  return (2.0 * n + 1.0) * std::exp(-static_cast<double>(n) * (n + 1) * g);
}

// Inverse Gaussian IG(1 / z, 1) truncated to (0, t).
inline double pg_truncated_inverse_gaussian(RngBase& rng, double z) {
  const double t = kPgTrunc;
  if (z < 1.0 / t) {
    // Mean above t: the z = 0 (Levy) law restricted to (0, t), drawn as
    // 1 / Z^2 for a normal tail Z > 1 / sqrt(t), then thinned by e^(-z^2 x/2).
    for (;;) {
      double e1, e2;
      do {
        e1 = exponential_draw(rng);
        e2 = exponential_draw(rng);
      } while (e1 * e1 > 2.0 * e2 / t);
      const double d = 1.0 + t * e1;
      const double x = t / (d * d);
      if (rng.uniform() <= std::exp(-0.5 * z * z * x)) return x;
    }
  }
  // Mean below t: an inverse Gaussian draw (Michael, Schucany and Haas
  // 1976), kept when it falls below t.
  const double mu = 1.0 / z;
  for (;;) {
    const double n = rng.normal();
    const double y = n * n;
    const double my = mu * y;
    double x = mu + 0.5 * mu * my - 0.5 * mu * std::sqrt(4.0 * my + my * my);
    if (rng.uniform() > mu / (mu + x)) x = mu * mu / x;
    if (x <= t) return x;
  }
}

}  // namespace detail

namespace detail {

// What a PG(1, c) draw needs of c, computed once for all the draws that
// share it.
struct PgSetup {
  double z;          // |c| / 2
  double K;          // pi^2 / 8 + z^2 / 2, the exponential piece's rate
  double exp_share;  // probability of proposing from the exponential piece
};

inline PgSetup pg_setup(double c) {
  const double z = 0.5 * std::fabs(c);
  const double t = kPgTrunc;
  const double K = kPgPi * kPgPi / 8.0 + 0.5 * z * z;
  const double sqrt_t = std::sqrt(t);
  if (z < 30.0) {
    // Masses of the two proposal pieces, directly while nothing can
    // overflow or underflow.
    const double p = kPgPi / (2.0 * K) * std::exp(-K * t);
    const double q =
        std::exp(-z) * std::erfc(-(t * z - 1.0) / (sqrt_t * std::sqrt(2.0))) +
        std::exp(z) * std::erfc((t * z + 1.0) / (sqrt_t * std::sqrt(2.0)));
    return {z, K, p / (p + q)};
  }
  // Beyond, on the log scale: both masses underflow while their ratio stays
  // finite.
  const double log_p = std::log(kPgPi / (2.0 * K)) - K * t;
  const double a = -z + log_normal_cdf((t * z - 1.0) / sqrt_t);
  const double b = z + log_normal_cdf(-(t * z + 1.0) / sqrt_t);
  const double hi = a > b ? a : b;
  const double log_q =
      std::log(2.0) + hi + std::log(std::exp(a - hi) + std::exp(b - hi));
  return {z, K, 1.0 / (1.0 + std::exp(log_q - log_p))};
}

inline double pg_draw(RngBase& rng, const PgSetup& s) {
  const double t = kPgTrunc;
  for (;;) {
    double x;
    if (rng.uniform() < s.exp_share) {
      x = t + exponential_draw(rng) / s.K;
    } else {
      x = pg_truncated_inverse_gaussian(rng, s.z);
    }
    // Partial sums of the series over a_0: they bracket the density ratio,
    // alternately from above and below, so each decides or goes on. The
    // first lower bracket is never below kPgFirstBracket, which settles
    // most draws without an exponential.
    const double u = rng.uniform();
    if (u <= kPgFirstBracket) return 0.25 * x;
    const double g = x <= t ? 2.0 / x : 0.5 * kPgPi * kPgPi * x;
    double sum = 1.0;
    for (int n = 1;; ++n) {
      if (n % 2 == 1) {
        sum -= pg_series_ratio(n, g);
        if (u <= sum) return 0.25 * x;
      } else {
        sum += pg_series_ratio(n, g);
        if (u > sum) break;
      }
    }
  }
}

[[noreturn]] inline void throw_pg_not_finite() {
  throw std::logic_error(
      "ERROR: Polya-Gamma draw, the linear predictor is not finite.");
}

}  // namespace detail

/// Exact PG(1, c) draw by the alternating-series method of Polson, Scott and
/// Windle (2013, JASA 108, "Bayesian inference for logistic models using
/// Polya-Gamma latent variables", section 4): J*(1, |c| / 2) / 4, proposed
/// from a mixture of a truncated exponential (right of 0.64) and a truncated
/// inverse Gaussian (left of it) and accepted by the partial sums of the
/// density's series. Acceptance is above 0.999 for every c.
/// @throws std::logic_error when c is not finite.
inline double polya_gamma_draw_one(RngBase& rng, double c) {
  if (!std::isfinite(c)) detail::throw_pg_not_finite();
  if (std::fabs(c) > kPolyaGammaDegenerate) return 0.5 / std::fabs(c);
  return detail::pg_draw(rng, detail::pg_setup(c));
}

/// PG(b, c) draw for an integer b >= 0 (PG(0, c) is 0).
/// b <= kPolyaGammaExactLimit: exact, the sum of b PG(1, c) draws.
/// b above it: approximate, shift + theta G with G ~ Gamma(k, 1) and shift,
/// theta, k chosen so that the mean, variance and third cumulant are those
/// of PG(b, c) exactly. The fourth cumulant is then 3 k3^2 / k2 instead of
/// the exact one; its error, relative to the squared variance, is at most
/// 6 / b over all c (below 0.1 at the threshold), and it shrinks as the
/// law of the sum nears the normal.
/// |c| above kPolyaGammaDegenerate: the mean, drawing nothing.
/// @throws std::logic_error when b is negative or c is not finite.
inline double polya_gamma_draw(RngBase& rng, int b, double c) {
  if (b < 0)
    throw std::logic_error(
        "ERROR: Polya-Gamma draw, the number of trials is negative.");
  if (!std::isfinite(c)) detail::throw_pg_not_finite();
  if (b == 0) return 0.0;
  if (std::fabs(c) > kPolyaGammaDegenerate)
    return 0.5 * static_cast<double>(b) / std::fabs(c);
  if (b <= kPolyaGammaExactLimit) {
    const detail::PgSetup setup = detail::pg_setup(c);
    double sum = 0.0;
    for (int k = 0; k < b; ++k) sum += detail::pg_draw(rng, setup);
    return sum;
  }
  const double bb = static_cast<double>(b);
  const double k1 = polya_gamma_mean(bb, c);
  const double k2 = polya_gamma_variance(bb, c);
  const double k3 = polya_gamma_third_cumulant(bb, c);
  const double theta = k3 / (2.0 * k2);
  const double shape = k2 / (theta * theta);
  return (k1 - shape * theta) + theta * gamma_draw(rng, shape, 1.0);
}

}  // namespace before

#endif
