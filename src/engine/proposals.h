// proposals.h: random-walk steps for unrestricted, non-negative and interval
// supports.
#ifndef TESSEL_ENGINE_PROPOSALS_H
#define TESSEL_ENGINE_PROPOSALS_H

#include <cmath>
#include <limits>

#include "engine/armadillo.h"
#include "engine/rng.h"

namespace tessel {

/// Redraws a restricted step may take before it gives up and keeps the
/// element. With the element inside its support this is never reached in
/// practice; it only guarantees that a jump terminates.
constexpr long kMaxRedraws = 100000;

/// Unrestricted step: x += z * scale.
inline void jump_impl(RngBase& rng, double& x, double scale) {
  x = x + rng.normal() * scale;
}

/// Unrestricted step for an integer element, rounded to nearest (ties to even).
inline void jump_impl(RngBase& rng, int& x, double scale) {
  x = x + static_cast<int>(std::nearbyint(rng.normal() * scale));
}

/// Step restricted to x >= 0: redraws from the unchanged x until inside.
inline void positive_jump_impl(RngBase& rng, double& x, double scale) {
  for (long k = 0; k < kMaxRedraws; ++k) {
    const double candidate = x + rng.normal() * scale;
    if (!(candidate < 0.0)) {  // NaN ends the loop too
      x = candidate;
      return;
    }
  }
}

/// Step restricted to lower < x < upper: redraws until strictly inside.
inline void bounded_jump_impl(RngBase& rng, double& x, double scale,
                              double lower, double upper) {
  for (long k = 0; k < kMaxRedraws; ++k) {
    const double candidate = x + rng.normal() * scale;
    if (!(candidate <= lower || candidate >= upper)) {
      x = candidate;
      return;
    }
  }
}

namespace detail {

// Upper tail of the standard normal, 1 - Phi(z), without cancellation.
inline double normal_upper_tail(double z) {
  return 0.5 * std::erfc(z / std::sqrt(2.0));
}

}  // namespace detail

/// Log of the standard normal mass on (a, b), a <= b, computed from the tails
/// so that intervals covering almost all the mass give log1p of a tiny
/// number (0, never NaN) rather than the log of a difference of near-ones.
inline double log_normal_mass(double a, double b) {
  // A NaN element or scale would otherwise recurse without end below.
  if (std::isnan(a) || std::isnan(b))
    return std::numeric_limits<double>::quiet_NaN();
  if (a < 0.0 && b > 0.0) {
    return std::log1p(
        -(detail::normal_upper_tail(-a) + detail::normal_upper_tail(b)));
  }
  if (a >= 0.0) {  // both in the upper half: Q(a) - Q(b)
    const double qa = detail::normal_upper_tail(a);
    const double qb = detail::normal_upper_tail(b);
    return std::log(qa) + std::log1p(-qb / qa);
  }
  // both in the lower half: Phi(b) - Phi(a) = Q(-b) - Q(-a)
  return log_normal_mass(-b, -a);
}

/// Log of the probability that one step from x lands in [0, inf), which is
/// the normaliser of the truncated proposal of positive_jump_impl.
inline double log_positive_mass(double x, double scale) {
  return log_normal_mass(-x / scale, std::numeric_limits<double>::infinity());
}

/// Log of the probability that one step from x lands in (lower, upper).
inline double log_bounded_mass(double x, double scale, double lower,
                               double upper) {
  return log_normal_mass((lower - x) / scale, (upper - x) / scale);
}

/// Hastings term of a non-negative step from x_old to x_new:
/// log Z(x_old) - log Z(x_new); 0 when the element did not move.
inline double positive_hastings(double x_old, double x_new, double scale) {
  if (x_old == x_new) return 0.0;
  return log_positive_mass(x_old, scale) - log_positive_mass(x_new, scale);
}

/// Hastings term of an interval step from x_old to x_new.
inline double bounded_hastings(double x_old, double x_new, double scale,
                               double lower, double upper) {
  if (x_old == x_new) return 0.0;
  return log_bounded_mass(x_old, scale, lower, upper) -
         log_bounded_mass(x_new, scale, lower, upper);
}

/// Applies a step to every element in storage order.
template <typename Step>
inline void for_each_element(double& x, Step&& step) {
  step(x);
}

template <typename Step>
inline void for_each_element(arma::Mat<double>& x, Step&& step) {
  double* p = x.memptr();
  for (arma::uword i = 0; i < x.n_elem; ++i) step(p[i]);
}

}  // namespace tessel

#endif
