// binomial.h: binomial nodes (trials n, probability p), their functor and
// kernel.
#ifndef TESSEL_DISTRIBUTIONS_BINOMIAL_H
#define TESSEL_DISTRIBUTIONS_BINOMIAL_H

#include "distributions/factln.h"
#include "distributions/probability.h"
#include "distributions/stochastic.h"
#include "engine/logit_link.h"

namespace tessel {

namespace kernel {

/// Terms of the binomial log-density, x log p + (n - x) log(1 - p)
/// + factln(n) - factln(x) - factln(n - x), the factln arguments truncated
/// toward zero, for 0 <= x <= n. Probs supplies the logarithms of p
/// (ProbabilityLogs or LogitLogs). Terms of scalar operands alone are
/// computed once.
template <typename X, typename N, typename Probs, typename Log>
struct BinomialTerms {
  BinomialTerms(const X& x, const N& n, const Probs& probs)
      : xs(x),
        ns(n),
        pr(probs),
        fact_n(n_array ? 0.0 : truncated_factln(ns[0])),
        fact_x(x_array ? 0.0 : truncated_factln(xs[0])),
        fact_rest((x_array || n_array) ? 0.0
                                       : truncated_factln(ns[0] - xs[0])) {}

  static constexpr bool x_array = Operand<X>::is_array;
  static constexpr bool n_array = Operand<N>::is_array;
  static double count(double x) { return x >= 0.0 ? 0.0 : rejected(x); }
  double trials(arma::uword i) const {
    return xs[i] <= ns[i] ? 0.0 : rejected(xs[i], ns[i]);
  }
  double outside(arma::uword i) const {
    if (const double bad = pr.outside(i)) return bad;
    if (const double bad = count(xs[i])) return bad;
    return trials(i);
  }
  double term(arma::uword i) const {
    const double xi = xs[i];
    const double ni = ns[i];
    const double fn = n_array ? truncated_factln(ni) : fact_n;
    const double fx = x_array ? truncated_factln(xi) : fact_x;
    const double fr =
        (x_array || n_array) ? truncated_factln(ni - xi) : fact_rest;
    return Log::times(xi, pr.logp(i)) + Log::times(ni - xi, pr.logq(i)) + fn -
           fx - fr;
  }

  const Operand<X> xs;
  const Operand<N> ns;
  const Probs pr;
  const double fact_n;
  const double fact_x;
  const double fact_rest;
};

/// The probabilities' support first, then the counts', then the shapes.
template <typename Log, typename X, typename N, typename P, typename Probs>
double binomial_sum(const X& x, const N& n, const P& p, const Probs& probs) {
  const BinomialTerms<X, N, Probs, Log> k(x, n, probs);
  for (arma::uword i = 0; i < shape_of(p).n(); ++i)
    if (const double bad = probs.outside(i)) return bad;
  for (arma::uword i = 0; i < shape_of(x).n(); ++i)
    if (const double bad = k.count(k.xs[i])) return bad;
  const Shape counts = combine(shape_of(x), shape_of(n), "operator>");
  for (arma::uword i = 0; i < counts.n(); ++i)
    if (const double bad = k.trials(i)) return bad;
  const Shape all = combine(counts, shape_of(p), "element-wise multiplication");
  return sum_terms(k, all.n());
}

template <typename Log, typename X, typename N, typename P, typename Probs>
void binomial_scatter(const X& x, const N& n, const P& p, const Probs& probs,
                      double* out) {
  const Shape counts = combine(shape_of(x), shape_of(n), "operator>");
  const Shape all = combine(counts, shape_of(p), "element-wise multiplication");
  scatter_terms(BinomialTerms<X, N, Probs, Log>(x, n, probs), all.n(),
                shape_of(x).n(), out);
}

}  // namespace kernel

/// Sum over elements of x L(p) + (n - x) L(1 - p) + factln(n) - factln(x)
/// - factln(n - x). -Inf unless p is a probability (strictly inside (0, 1)
/// for the table logarithm, in [0, 1] for the exact one) and 0 <= x <= n
/// everywhere; NaN for a NaN p, x or n.
template <typename X, typename N, typename P, typename Log = FastLog>
double binom_logp(const X& x, const N& n, const P& p) {
  return kernel::binomial_sum<Log>(x, n, p, kernel::ProbabilityLogs<P, Log>(p));
}

template <typename X, typename N, typename P, typename Log = FastLog>
void binom_elements(const X& x, const N& n, const P& p, double* out) {
  kernel::binomial_scatter<Log>(x, n, p, kernel::ProbabilityLogs<P, Log>(p),
                                out);
}

/// The binomial log-density with p = 1 / (1 + exp(-eta)), from eta.
template <typename X, typename N, typename E>
double binom_logit_logp(const X& x, const N& n, const E& eta) {
  return kernel::binomial_sum<ExactLog>(x, n, eta, kernel::LogitLogs<E>(eta));
}

template <typename X, typename N, typename E>
void binom_logit_elements(const X& x, const N& n, const E& eta, double* out) {
  kernel::binomial_scatter<ExactLog>(x, n, eta, kernel::LogitLogs<E>(eta), out);
}

/// Binomial counts scored from a logistic node's linear predictor.
template <typename T, typename N, typename E>
class BinomialLogitLikelihood : public Likelihiood,
                                public ElementwiseLikelihood {
 public:
  BinomialLogitLikelihood(const T& x, const N& n, const E& eta)
      : x_(x), n_(n), eta_(eta) {}
  double calc() const override { return binom_logit_logp(x_, n_, eta_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    binom_logit_elements(x_, n_, eta_, out);
  }

 private:
  const T& x_;
  const N& n_;
  const E& eta_;
};

template <typename T, typename N, typename P, typename Log = FastLog>
class BinomialLikelihiood : public Likelihiood,
                            public ElementwiseLikelihood,
                            public ProbabilityReader {
 public:
  BinomialLikelihiood(const T& x, const N& n, const P& p)
      : x_(x), n_(n), p_(p) {}
  double calc() const override { return binom_logp<T, N, P, Log>(x_, n_, p_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    binom_elements<T, N, P, Log>(x_, n_, p_, out);
  }
  const void* probability_operand() const override { return &p_; }
  Likelihiood* from_predictor(const arma::Mat<double>& eta) const override {
    return new BinomialLogitLikelihood<T, N, arma::Mat<double> >(x_, n_, eta);
  }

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
