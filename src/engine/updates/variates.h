// variates.h: gamma, beta and exponential variates drawn from an RngBase.
#ifndef TESSEL_ENGINE_UPDATES_VARIATES_H
#define TESSEL_ENGINE_UPDATES_VARIATES_H

#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/rng.h"

namespace tessel {

/// Standard exponential: -log(U), U on (0, 1). One uniform.
inline double exponential_draw(RngBase& rng) {
  return -std::log(rng.uniform());
}

namespace detail {

// Marsaglia and Tsang (2000, ACM TOMS 26, "A simple method for generating
// gamma variables"), shape >= 1, unit rate: a normal and a uniform per try,
// the squeeze saving the logarithm on most tries.
inline double gamma_draw_mt(RngBase& rng, double shape) {
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double x = rng.normal();
    double v = 1.0 + c * x;
    if (v <= 0.0) continue;
    v = v * v * v;
    const double u = rng.uniform();
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

inline void check_gamma_shape(double shape) {
  if (!(shape > 0.0) || !std::isfinite(shape))
    throw std::logic_error(
        "ERROR: gamma draw, shape must be positive and finite.");
}

inline void check_gamma_rate(double rate) {
  if (!(rate > 0.0) || !std::isfinite(rate))
    throw std::logic_error(
        "ERROR: gamma draw, rate must be positive and finite.");
}

inline void check_beta_parameter(double a) {
  if (!(a > 0.0) || !std::isfinite(a))
    throw std::logic_error(
        "ERROR: beta draw, a and b must be positive and finite.");
}

}  // namespace detail

/// Log of a Gamma(shape, 1) draw. For shape < 1 it uses the boost
/// G(shape) = G(shape + 1) * U^(1 / shape) on the log scale, so that small
/// shapes give a finite log where the draw itself would underflow.
/// Draws: shape >= 1, one normal and one uniform per try; shape < 1, the
/// same for shape + 1 and then one uniform.
/// @throws std::logic_error when shape is not positive and finite.
inline double log_gamma_draw(RngBase& rng, double shape) {
  detail::check_gamma_shape(shape);
  if (shape >= 1.0) return std::log(detail::gamma_draw_mt(rng, shape));
  const double g = detail::gamma_draw_mt(rng, shape + 1.0);
  return std::log(g) + std::log(rng.uniform()) / shape;
}

/// Gamma(shape, rate) draw, density proportional to x^(shape-1) e^(-rate x).
/// @throws std::logic_error when shape or rate is not positive and finite.
inline double gamma_draw(RngBase& rng, double shape, double rate) {
  detail::check_gamma_shape(shape);
  detail::check_gamma_rate(rate);
  if (shape >= 1.0) return detail::gamma_draw_mt(rng, shape) / rate;
  return std::exp(log_gamma_draw(rng, shape)) / rate;
}

/// Beta(a, b) draw as G_a / (G_a + G_b), formed from the logs so that small
/// shapes neither underflow nor give 0 / 0. The a-gamma is drawn first.
/// @throws std::logic_error when a or b is not positive and finite.
inline double beta_draw(RngBase& rng, double a, double b) {
  detail::check_beta_parameter(a);
  detail::check_beta_parameter(b);
  const double log_ga = log_gamma_draw(rng, a);
  const double log_gb = log_gamma_draw(rng, b);
  const double d = log_gb - log_ga;
  // 1 / (1 + e^d), evaluated on the side that cannot overflow. A draw that
  // rounds to 0 or 1 (tiny shapes put much of their mass there) is moved to
  // the nearest double inside the open interval, where the node's beta
  // density and its parents' updates stay finite.
  double x;
  if (d > 0.0) {
    const double e = std::exp(-d);
    x = e / (1.0 + e);
  } else {
    x = 1.0 / (1.0 + std::exp(d));
  }
  const double lowest = std::numeric_limits<double>::denorm_min();
  const double highest = 1.0 - std::numeric_limits<double>::epsilon() / 2.0;
  return x < lowest ? lowest : (x > highest ? highest : x);
}

}  // namespace tessel

#endif
