// log_policy.h: the logarithm a kernel is compiled with, the table one or the
// standard one.
#ifndef TESSEL_ENGINE_LOG_POLICY_H
#define TESSEL_ENGINE_LOG_POLICY_H

#include <cmath>
#include <limits>

#include "engine/fast_log.h"

namespace tessel {

/// The table logarithm of the native entry points: fast, absolute error
/// below 5e-4, piecewise constant. Probabilities must lie strictly inside
/// (0, 1), where every logarithm a kernel takes is finite.
struct FastLog {
  static double log(double x) { return log_approx(x); }
  /// log(1 - p).
  static double log1m(double p) { return log_approx(1.0 - p); }
  /// w log(y) given log(y).
  static double times(double w, double log_y) { return w * log_y; }
  static constexpr bool kClosedUnit = false;
  /// A uniform with scalar bounds counts -log(upper - lower) once, however
  /// many elements its node has (the native kernels' convention).
  static constexpr bool kWidthPerElement = false;
};

/// The standard logarithm, with the same conventions at and below zero:
/// -Inf for x <= 0, NaN for NaN. 0 log 0 is 0, so probabilities 0 and 1
/// are in the support and score exactly where the data allow them.
struct ExactLog {
  static double log(double x) {
    if (x <= 0) return -std::numeric_limits<double>::infinity();
    return std::log(x);
  }
  /// log(1 - p), accurate for small p.
  static double log1m(double p) {
    if (p >= 1) return -std::numeric_limits<double>::infinity();
    return std::log1p(-p);
  }
  /// w log(y) given log(y), with a zero weight giving 0 even at y = 0.
  static double times(double w, double log_y) {
    return w == 0.0 ? 0.0 : w * log_y;
  }
  static constexpr bool kClosedUnit = true;
  /// Every element of a uniform node carries -log(upper - lower): the
  /// density of independent elements, so data bound a free upper limit.
  static constexpr bool kWidthPerElement = true;
};

/// Whether p is a probability the policy's kernels score; never for NaN.
template <typename Log>
inline bool probability_ok(double p) {
  return Log::kClosedUnit ? (p >= 0.0 && p <= 1.0) : (p > 0.0 && p < 1.0);
}

}  // namespace tessel

#endif
