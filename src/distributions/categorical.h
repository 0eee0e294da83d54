// categorical.h: categorical nodes (values 1..K, probabilities p), the
// proposal on the categories, functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_CATEGORICAL_H
#define TESSEL_DISTRIBUTIONS_CATEGORICAL_H

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "distributions/stochastic.h"

namespace tessel {

namespace kernel {

/// Terms of the categorical log-density, L(p[x]) - L(sum p), element by
/// element: p is one vector of K weights shared by every element, or a
/// matrix with one row of K weights per element. Weights need not sum to
/// 1 (they are normalised), but must be 0 or more with a positive sum.
template <typename X, typename P, typename Log>
struct CategoricalTerms {
  static constexpr bool shared = std::is_same<P, arma::Col<double> >::value;

  CategoricalTerms(const X& x, const P& p)
      : xs(x),
        w(p.memptr()),
        k(shared ? p.n_elem : p.n_cols),
        stride(shared ? 0 : p.n_rows),
        shared_bad(shared ? weights_outside(0) : 0.0),
        shared_log_sum(shared && shared_bad == 0.0 ? Log::log(row_sum(0))
                                                   : 0.0),
        cached(shared && shared_bad == 0.0 && k <= kCached) {
    // Shared weights: each logarithm once per evaluation, not per element.
    if (cached)
      for (arma::uword c = 0; c < k; ++c)
        log_w[c] = Log::log(w[c]) - shared_log_sum;
  }

  double weight(arma::uword i, arma::uword c) const {
    return shared ? w[c] : w[i + c * stride];
  }
  double row_sum(arma::uword i) const {
    double s = 0.0;
    for (arma::uword c = 0; c < k; ++c) s += weight(i, c);
    return s;
  }
  double weights_outside(arma::uword i) const {
    for (arma::uword c = 0; c < k; ++c) {
      const double v = weight(i, c);
      if (!(v >= 0.0)) return rejected(v);
    }
    const double s = row_sum(i);
    return (s > 0.0 && std::isfinite(s)) ? 0.0 : kNegInf;
  }
  double outside(arma::uword i) const {
    const double x = xs[i];
    if (x != x) return rejected(x);
    if (const double bad = shared ? shared_bad : weights_outside(i)) return bad;
    return (x >= 1.0 && x <= static_cast<double>(k) && x == std::floor(x))
               ? 0.0
               : kNegInf;
  }
  double term(arma::uword i) const {
    const arma::uword c = static_cast<arma::uword>(xs[i]) - 1;
    if (cached) return log_w[c];
    return Log::log(weight(i, c)) -
           (shared ? shared_log_sum : Log::log(row_sum(i)));
  }

  const Operand<X> xs;
  const double* w;
  const arma::uword k;
  const arma::uword stride;
  const double shared_bad;
  const double shared_log_sum;
  static constexpr arma::uword kCached = 32;
  const bool cached;
  double log_w[kCached];
};

}  // namespace kernel

/// -Inf unless every x is one of 1..K and every row of weights is valid;
/// otherwise the sum of log p[x] / sum(p). A matrix p needs one row per
/// element of x (the factory checks it).
template <typename X, typename P, typename Log = FastLog>
double categorical_logp(const X& x, const P& p) {
  using namespace kernel;
  const CategoricalTerms<X, P, Log> k(x, p);
  const arma::uword n = shape_of(x).n();
  for (arma::uword i = 0; i < n; ++i)
    if (const double bad = k.outside(i)) return bad;
  return sum_terms(k, n);
}

template <typename X, typename P, typename Log = FastLog>
void categorical_elements(const X& x, const P& p, double* out) {
  using namespace kernel;
  const arma::uword n = shape_of(x).n();
  scatter_terms(CategoricalTerms<X, P, Log>(x, p), n, n, out);
}

template <typename T, typename P, typename Log = FastLog>
class CategoricalLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  CategoricalLikelihood(const T& x, const P& p) : x_(x), p_(p) {}
  double calc() const override { return categorical_logp<T, P, Log>(x_, p_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    categorical_elements<T, P, Log>(x_, p_, out);
  }

 private:
  const T& x_;
  const P& p_;
};

/// Probability that an element moves at scale s: 1 - 0.5^s, at most
/// (K - 1) / K, where a move is a fresh uniform draw over all K categories;
/// beyond it a two-category chain would alternate between its states.
inline double category_move_probability(double scale, arma::uword k) {
  const double cap = (static_cast<double>(k) - 1.0) / static_cast<double>(k);
  return std::min(1.0 - std::pow(0.5, scale), cap);
}

/// One element's move: with probability q, to one of the other K - 1
/// categories chosen uniformly (two uniform draws); else one draw and no
/// move. Symmetric between any two categories, so no Hastings term.
inline void category_jump_impl(RngBase& rng, double& x, double q,
                               arma::uword k) {
  if (!(rng.uniform() < q)) return;
  const double others = static_cast<double>(k) - 1.0;
  double c = std::floor(rng.uniform() * others) + 1.0;  // 1..K-1
  if (c > others) c = others;
  x = c >= x ? c + 1.0 : c;
}

/// A free categorical node over K categories.
template <typename T>
class CategoricalStochastic : public DynamicStochastic<T> {
 public:
  CategoricalStochastic(T& value, arma::uword categories)
      : DynamicStochastic<T>(value), k(categories) {}

  void jump(RngBase& rng) override {
    if (k < 2) return;
    const double q = category_move_probability(this->scale, k);
    for_each_element(this->value,
                     [&](double& x) { category_jump_impl(rng, x, q, k); });
  }

  const arma::uword k;
};

}  // namespace tessel

#endif
