// probability.h: log p and log(1 - p) of a success probability, given as p or
// as a logit.
#ifndef TESSEL_DISTRIBUTIONS_PROBABILITY_H
#define TESSEL_DISTRIBUTIONS_PROBABILITY_H

#include <cmath>

#include "distributions/stochastic.h"

namespace tessel {

/// log(1 / (1 + exp(-eta))) without overflow: -log1p(exp(-eta)) where that
/// exponential is at most 1, eta - log1p(exp(eta)) elsewhere. -Inf at
/// eta = -Inf, 0 at +Inf, NaN for NaN.
inline double log_sigmoid(double eta) {
  if (eta >= 0) return -std::log1p(std::exp(-eta));
  return eta - std::log1p(std::exp(eta));
}

namespace kernel {

/// The logarithms of a probability operand p under Log; the logarithms of a
/// scalar p are taken once.
template <typename P, typename Log>
struct ProbabilityLogs {
  explicit ProbabilityLogs(const P& p)
      : ps(p),
        log_p(is_array ? 0.0 : Log::log(ps[0])),
        log_q(is_array ? 0.0 : Log::log1m(ps[0])) {}

  static constexpr bool is_array = Operand<P>::is_array;
  /// 0 where element i is a probability the policy scores.
  double outside(arma::uword i) const {
    return probability_ok<Log>(ps[i]) ? 0.0 : rejected(ps[i]);
  }
  double logp(arma::uword i) const {
    return is_array ? Log::log(ps[i]) : log_p;
  }
  double logq(arma::uword i) const {
    return is_array ? Log::log1m(ps[i]) : log_q;
  }

  const Operand<P> ps;
  const double log_p;
  const double log_q;
};

/// The same for p = 1 / (1 + exp(-eta)) taken from the linear predictor
/// eta, so that p near 0 or 1 keeps the digits its rounding would lose.
/// Every eta is a probability; a NaN eta gives NaN terms.
template <typename E>
struct LogitLogs {
  explicit LogitLogs(const E& eta)
      : es(eta),
        log_p(is_array ? 0.0 : log_sigmoid(es[0])),
        log_q(is_array ? 0.0 : log_sigmoid(-es[0])) {}

  static constexpr bool is_array = Operand<E>::is_array;
  double outside(arma::uword) const { return 0.0; }
  double logp(arma::uword i) const {
    return is_array ? log_sigmoid(es[i]) : log_p;
  }
  double logq(arma::uword i) const {
    return is_array ? log_sigmoid(-es[i]) : log_q;
  }

  const Operand<E> es;
  const double log_p;
  const double log_q;
};

}  // namespace kernel
}  // namespace tessel

#endif
