// normal.h: normal nodes (mean mu, precision tau), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_NORMAL_H
#define TESSEL_DISTRIBUTIONS_NORMAL_H

#include "distributions/stochastic.h"

namespace tessel {

/// Sum over elements of 0.5 L(0.5 tau / pi) - 0.5 tau (x - mu)^2, L the fast
/// logarithm. With a scalar tau the first part is computed once.
template <typename X, typename M, typename Tau>
double normal_logp(const X& x, const M& mu, const Tau& tau) {
  using namespace kernel;
  constexpr double pi = 3.141592653589793;
  const Shape dev = combine(shape_of(x), shape_of(mu), "subtraction");
  const Shape all = combine(shape_of(tau), dev, "element-wise multiplication");
  const arma::uword n = all.n();
  const Operand<X> xs(x);
  const Operand<M> ms(mu);
  const Operand<Tau> ts(tau);
  if (!Operand<Tau>::is_array) {
    const double t = ts[0];
    const double first = log_approx((t * 0.5) / pi) * 0.5;
    double squares = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      const double d = xs[i] - ms[i];
      squares += d * d;
    }
    return static_cast<double>(n) * first - 0.5 * t * squares;
  }
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    const double t = ts[i];
    const double first = log_approx((t * 0.5) / pi) * 0.5;
    const double d = xs[i] - ms[i];
    sum += first - ((d * d) * t) * 0.5;
  }
  return sum;
}

template <typename T, typename A, typename B>
class NormalLikelihiood : public Likelihiood {
 public:
  NormalLikelihiood(const T& x, const A& mu, const B& tau) : x_(x), mu_(mu), tau_(tau) {}
  double calc() const override { return normal_logp(x_, mu_, tau_); }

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
