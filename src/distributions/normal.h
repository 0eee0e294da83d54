// normal.h: normal nodes (mean mu, precision tau), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_NORMAL_H
#define TESSEL_DISTRIBUTIONS_NORMAL_H

#include "distributions/stochastic.h"

namespace tessel {

namespace kernel {

/// Terms of the normal log-density, 0.5 L(0.5 tau / pi) - 0.5 tau (x - mu)^2;
/// with a scalar tau the first part is computed once.
template <typename X, typename M, typename Tau, typename Log>
struct NormalTerms {
  NormalTerms(const X& x, const M& mu, const Tau& tau)
      : xs(x), ms(mu), ts(tau), first(tau_array ? 0.0 : log_norm(ts[0])) {}

  static constexpr bool tau_array = Operand<Tau>::is_array;
  static double log_norm(double t) {
    constexpr double pi = 3.141592653589793;
    return Log::log((t * 0.5) / pi) * 0.5;
  }
  double deviation(arma::uword i) const { return xs[i] - ms[i]; }
  double outside(arma::uword) const { return 0.0; }
  double term(arma::uword i) const {
    const double t = ts[i];
    const double d = deviation(i);
    return (tau_array ? log_norm(t) : first) - ((d * d) * t) * 0.5;
  }

  const Operand<X> xs;
  const Operand<M> ms;
  const Operand<Tau> ts;
  const double first;
};

template <typename X, typename M, typename Tau>
Shape normal_shape(const X& x, const M& mu, const Tau& tau) {
  const Shape dev = combine(shape_of(x), shape_of(mu), "subtraction");
  return combine(shape_of(tau), dev, "element-wise multiplication");
}

}  // namespace kernel

/// Sum over elements of 0.5 L(0.5 tau / pi) - 0.5 tau (x - mu)^2. With a
/// scalar tau: n times the first part minus 0.5 tau times the squares.
template <typename X, typename M, typename Tau, typename Log = FastLog>
double normal_logp(const X& x, const M& mu, const Tau& tau) {
  using namespace kernel;
  const arma::uword n = normal_shape(x, mu, tau).n();
  const NormalTerms<X, M, Tau, Log> k(x, mu, tau);
  if (k.tau_array) return sum_terms(k, n);
  double squares = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double d = k.deviation(i);
    squares += d * d;
  }
  return static_cast<double>(n) * k.first - 0.5 * k.ts[0] * squares;
}

/// Adds each element's normal log-density to out.
template <typename X, typename M, typename Tau, typename Log = FastLog>
void normal_elements(const X& x, const M& mu, const Tau& tau, double* out) {
  using namespace kernel;
  scatter_terms(NormalTerms<X, M, Tau, Log>(x, mu, tau),
                normal_shape(x, mu, tau).n(), shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log = FastLog>
class NormalLikelihiood : public Likelihiood, public ElementwiseLikelihood {
 public:
  NormalLikelihiood(const T& x, const A& mu, const B& tau) : x_(x), mu_(mu), tau_(tau) {}
  double calc() const override { return normal_logp<T, A, B, Log>(x_, mu_, tau_); }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    normal_elements<T, A, B, Log>(x_, mu_, tau_, out);
  }

 private:
  const T& x_;
  const A& mu_;
  const B& tau_;
};

/// Free normal node: moves by the generic random walk.
template <typename T>
class Normal : public DynamicStochastic<T> {
 public:
  explicit Normal(T& value) : DynamicStochastic<T>(value) {}
  ~Normal() override {}
};

template <typename T>
class ObservedNormal : public Observed<T> {
 public:
  explicit ObservedNormal(const T& value) : Observed<T>(value) {}
  ~ObservedNormal() override {}
};

}  // namespace tessel

#endif
