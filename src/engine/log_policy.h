// log_policy.h: the logarithm a kernel is compiled with, the table one or the standard one.
#ifndef TESSEL_ENGINE_LOG_POLICY_H
#define TESSEL_ENGINE_LOG_POLICY_H

#include <cmath>
#include <limits>

#include "engine/fast_log.h"

namespace tessel {

/// The table logarithm of the native entry points: fast, absolute error
/// below 5e-4, piecewise constant.
struct FastLog {
  static double log(double x) { return log_approx(x); }
};

/// The standard logarithm, with the same conventions at and below zero:
/// -Inf for x <= 0, NaN for NaN.
struct ExactLog {
  static double log(double x) {
    if (x <= 0) return -std::numeric_limits<double>::infinity();
    return std::log(x);
  }
};

}  // namespace tessel

#endif
