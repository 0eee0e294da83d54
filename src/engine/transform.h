// transform.h: maps between a bounded support and the real line, with the
// log-Jacobian that keeps the target right on the free scale.
#ifndef TESSEL_ENGINE_TRANSFORM_H
#define TESSEL_ENGINE_TRANSFORM_H

#include <cmath>

namespace tessel {

/// x = u (identity), x = lower + exp(u) (log) or
/// x = lower + (upper - lower) / (1 + exp(-u)) (logit).
struct Transform {
  enum Kind { kIdentity = 0, kLog = 1, kLogit = 2 };
  Kind kind = kIdentity;
  double lower = 0.0;
  double upper = 1.0;

  double to_free(double x) const {
    switch (kind) {
      case kLog:
        return std::log(x - lower);
      case kLogit: {
        const double p = (x - lower) / (upper - lower);
        return std::log(p) - std::log1p(-p);
      }
      default:
        return x;
    }
  }

  double from_free(double u) const {
    switch (kind) {
      case kLog:
        return lower + std::exp(u);
      case kLogit:
        return lower + (upper - lower) / (1.0 + std::exp(-u));
      default:
        return u;
    }
  }

  /// log |dx/du| at u.
  double log_jacobian(double u) const {
    switch (kind) {
      case kLog:
        return u;
      case kLogit:
        return std::log(upper - lower) - softplus(u) - softplus(-u);
      default:
        return 0.0;
    }
  }

 private:
  // log(1 + exp(v)) without overflow.
  static double softplus(double v) {
    return v > 0 ? v + std::log1p(std::exp(-v)) : std::log1p(std::exp(v));
  }
};

}  // namespace tessel

#endif
