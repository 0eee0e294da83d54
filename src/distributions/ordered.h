// ordered.h: ordered categorical nodes (values 1..K from a linear predictor
// eta and K - 1 increasing cutpoints, logit or probit link), functor and
// kernel.
#ifndef TESSEL_DISTRIBUTIONS_ORDERED_H
#define TESSEL_DISTRIBUTIONS_ORDERED_H

#include <cmath>

#include "distributions/categorical.h"
#include "distributions/probability.h"
#include "distributions/stochastic.h"

namespace tessel {

namespace ordered {

/// log(1 - exp(-d)) for d > 0, accurate at both ends.
inline double log1mexp(double d) {
  return d < 0.6931471805599453 ? std::log(-std::expm1(-d))
                                : std::log1p(-std::exp(-d));
}

/// The logistic link: F(z) = 1 / (1 + exp(-z)).
struct Logit {
  static double log_cdf(double z) { return log_sigmoid(z); }
  /// log(F(a) - F(b)), b < a finite: F(a) (1 - F(b)) (1 - exp(b - a)),
  /// each factor without cancellation.
  static double log_interval(double a, double b) {
    return log_sigmoid(a) + log_sigmoid(-b) + log1mexp(a - b);
  }
};

/// The normal link: F(z) = Phi(z).
struct Probit {
  /// log Phi(z): erfc down to z = -20, below it the asymptotic series of
  /// Mills' ratio (eight terms, relative error under 1e-14 there).
  static double log_cdf(double z) {
    if (z > -20.0) return std::log(0.5 * std::erfc(-z * M_SQRT1_2));
    const double r = 1.0 / (z * z);
    double term = 1.0, sum = 1.0;
    for (int k = 1; k <= 8; ++k) {
      term *= -(2.0 * k - 1.0) * r;
      sum += term;
    }
    return -0.5 * z * z - std::log(-z) - 0.91893853320467274178 + std::log(sum);
  }
  /// log(Phi(a) - Phi(b)), b < a: in the upper tail by symmetry, so the
  /// difference is taken between the smaller tail areas.
  static double log_interval(double a, double b) {
    if (b > 0.0) return log_interval(-b, -a);
    if (a > 0.0)  // straddles 0: both areas are at least of moderate size
      return std::log(0.5 *
                      (std::erfc(-a * M_SQRT1_2) - std::erfc(-b * M_SQRT1_2)));
    const double la = log_cdf(a);
    return la + log1mexp(la - log_cdf(b));
  }
};

}  // namespace ordered

namespace kernel {

/// Terms of the ordered categorical log-density, element by element:
/// log(F(c[x] - eta) - F(c[x - 1] - eta)), c[0] = -Inf and c[K] = Inf.
/// Cutpoints that are not finite and strictly increasing score -Inf for
/// every element (NaN when one is NaN). The result is the same under both
/// logarithm policies: the tails need the standard functions.
/// Weights w (one per element, or null for none) multiply each term: a
/// row of data standing for w identical rows.
template <typename X, typename E, typename Link>
struct OrderedTerms {
  OrderedTerms(const X& x, const E& eta, const double* cut, arma::uword m,
               const double* weights = nullptr)
      : xs(x),
        es(eta),
        c(cut),
        w(weights),
        k(m + 1),
        bad_cuts(cuts_outside(cut, m)) {}

  static double cuts_outside(const double* c, arma::uword m) {
    for (arma::uword j = 0; j < m; ++j)
      if (c[j] != c[j]) return rejected(c[j]);
    for (arma::uword j = 0; j < m; ++j) {
      if (!std::isfinite(c[j])) return kNegInf;
      if (j > 0 && !(c[j] > c[j - 1])) return kNegInf;
    }
    return 0.0;
  }

  double outside(arma::uword i) const {
    const double x = xs[i];
    if (x != x) return rejected(x);
    if (bad_cuts != 0.0) return bad_cuts;
    const double e = es[i];
    if (e != e) return rejected(e);
    if (!std::isfinite(e)) return kNegInf;
    return (x >= 1.0 && x <= static_cast<double>(k) && x == std::floor(x))
               ? 0.0
               : kNegInf;
  }

  double term(arma::uword i) const {
    if (w == nullptr) return unweighted(i);
    return w[i] == 0.0 ? 0.0 : w[i] * unweighted(i);
  }
  double unweighted(arma::uword i) const {
    const arma::uword x = static_cast<arma::uword>(xs[i]);
    const double e = es[i];
    if (k == 1) return 0.0;
    if (x == 1) return Link::log_cdf(c[0] - e);
    if (x == k) return Link::log_cdf(e - c[k - 2]);
    return Link::log_interval(c[x - 1] - e, c[x - 2] - e);
  }

  const Operand<X> xs;
  const Operand<E> es;
  const double* c;
  const double* w;
  const arma::uword k;
  const double bad_cuts;
};

}  // namespace kernel

/// -Inf unless every x is one of 1..K, every eta finite and the K - 1
/// cutpoints finite and increasing; otherwise the sum of the terms.
template <typename X, typename E, typename Link>
double ordered_logp(const X& x, const E& eta, const double* cut, arma::uword m,
                    const double* w = nullptr) {
  using namespace kernel;
  const OrderedTerms<X, E, Link> k(x, eta, cut, m, w);
  const arma::uword n = shape_of(x).n();
  for (arma::uword i = 0; i < n; ++i)
    if (const double bad = k.outside(i)) return bad;
  return sum_terms(k, n);
}

template <typename X, typename E, typename Link>
void ordered_elements(const X& x, const E& eta, const double* cut,
                      arma::uword m, double* out, const double* w = nullptr) {
  using namespace kernel;
  const arma::uword n = shape_of(x).n();
  scatter_terms(OrderedTerms<X, E, Link>(x, eta, cut, m, w), n, n, out);
}

/// The cutpoints (and weights, when given) are read through pointers into
/// storage that never moves during a run.
template <typename T, typename E, typename Link>
class OrderedLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  OrderedLikelihood(const T& x, const E& eta, const double* cut, arma::uword m,
                    const double* w = nullptr)
      : x_(x), eta_(eta), cut_(cut), m_(m), w_(w) {}
  double calc() const override {
    return ordered_logp<T, E, Link>(x_, eta_, cut_, m_, w_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    ordered_elements<T, E, Link>(x_, eta_, cut_, m_, out, w_);
  }

 private:
  const T& x_;
  const E& eta_;
  const double* cut_;
  const arma::uword m_;
  const double* w_;
};

}  // namespace tessel

#endif
