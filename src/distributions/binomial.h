// binomial.h: binomial nodes (trials n, probability p), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_BINOMIAL_H
#define TESSEL_DISTRIBUTIONS_BINOMIAL_H

#include "distributions/factln.h"
#include "distributions/stochastic.h"

namespace tessel {

/// Sum over elements of x L(p) + (n - x) L(1 - p) + factln(n) - factln(x)
/// - factln(n - x), L the fast logarithm, the factln arguments truncated
/// toward zero. -Inf unless 0 < p < 1 and 0 <= x <= n everywhere. Terms of
/// scalar operands alone are computed once.
template <typename X, typename N, typename P>
double binom_logp(const X& x, const N& n, const P& p) {
  using namespace kernel;
  const Operand<X> xs(x);
  const Operand<N> ns(n);
  const Operand<P> ps(p);
  const Shape px = shape_of(p);
  for (arma::uword i = 0; i < px.n(); ++i)
    if (ps[i] <= 0.0 || ps[i] >= 1.0) return kNegInf;
  const Shape sx = shape_of(x);
  for (arma::uword i = 0; i < sx.n(); ++i)
    if (xs[i] < 0.0) return kNegInf;
  const Shape counts = combine(sx, shape_of(n), "operator>");
  for (arma::uword i = 0; i < counts.n(); ++i)
    if (xs[i] > ns[i]) return kNegInf;
  const Shape all = combine(counts, px, "element-wise multiplication");

  constexpr bool x_array = Operand<X>::is_array;
  constexpr bool n_array = Operand<N>::is_array;
  constexpr bool p_array = Operand<P>::is_array;
  const double log_p = p_array ? 0.0 : log_approx(ps[0]);
  const double log_q = p_array ? 0.0 : log_approx(1.0 - ps[0]);
  const double fact_n = n_array ? 0.0 : truncated_factln(ns[0]);
  const double fact_x = x_array ? 0.0 : truncated_factln(xs[0]);
  const double fact_rest =
      (x_array || n_array) ? 0.0 : truncated_factln(ns[0] - xs[0]);
  double sum = 0.0;
  for (arma::uword i = 0; i < all.n(); ++i) {
    const double xi = xs[i];
    const double ni = ns[i];
    const double lp = p_array ? log_approx(ps[i]) : log_p;
    const double lq = p_array ? log_approx(1.0 - ps[i]) : log_q;
    const double fn = n_array ? truncated_factln(ni) : fact_n;
    const double fx = x_array ? truncated_factln(xi) : fact_x;
    const double fr = (x_array || n_array) ? truncated_factln(ni - xi) : fact_rest;
    sum += xi * lp + (ni - xi) * lq + fn - fx - fr;
  }
  return sum;
}

template <typename T, typename N, typename P>
class BinomialLikelihiood : public Likelihiood {
 public:
  BinomialLikelihiood(const T& x, const N& n, const P& p) : x_(x), n_(n), p_(p) {}
  double calc() const override { return binom_logp(x_, n_, p_); }

 private:
  const T& x_;
  const N& n_;
  const P& p_;
};

/// Free binomial node: moves by the generic random walk, unrounded; moves
/// outside [0, n] are refused by the density.
template <typename T>
class Binomial : public DynamicStochastic<T> {
 public:
  explicit Binomial(T& value) : DynamicStochastic<T>(value) {}
  ~Binomial() override {}
};

template <typename T>
class ObservedBinomial : public Observed<T> {
 public:
  explicit ObservedBinomial(const T& value) : Observed<T>(value) {}
  ~ObservedBinomial() override {}
};

}  // namespace tessel

#endif
