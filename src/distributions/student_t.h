// student_t.h: Student t nodes (location mu, precision-type scale tau,
// degrees of freedom df), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_STUDENT_T_H
#define TESSEL_DISTRIBUTIONS_STUDENT_T_H

#include "distributions/lgamma.h"
#include "distributions/stochastic.h"
#include "distributions/support.h"

namespace tessel {

namespace kernel {

/// Terms of lgamma((df + 1) / 2) - lgamma(df / 2) + 0.5 L(tau / (df pi))
/// - (df + 1) / 2 L(1 + tau (x - mu)^2 / df), for tau > 0 and df > 0. With
/// scalar tau and df the normalising part is computed once.
template <typename X, typename M, typename Tau, typename Df, typename Log>
struct StudentTTerms {
  StudentTTerms(const X& x, const M& mu, const Tau& tau, const Df& df)
      : xs(x),
        ms(mu),
        ts(tau),
        ds(df),
        norm(norm_array ? 0.0 : log_norm(ts[0], ds[0])) {}

  static constexpr bool norm_array =
      Operand<Tau>::is_array || Operand<Df>::is_array;
  static double log_norm(double t, double df) {
    constexpr double pi = 3.141592653589793;
    return scalar_lgamma(0.5 * (df + 1.0)) - scalar_lgamma(0.5 * df) +
           0.5 * Log::log(t / (df * pi));
  }
  double outside(arma::uword i) const {
    if (xs[i] != xs[i]) return rejected(xs[i]);
    if (const double bad = positive_outside(ts[i])) return bad;
    return positive_outside(ds[i]);
  }
  double term(arma::uword i) const {
    const double t = ts[i];
    const double df = ds[i];
    const double d = xs[i] - ms[i];
    return (norm_array ? log_norm(t, df) : norm) -
           0.5 * (df + 1.0) * Log::log(1.0 + t * d * d / df);
  }

  const Operand<X> xs;
  const Operand<M> ms;
  const Operand<Tau> ts;
  const Operand<Df> ds;
  const double norm;
};

template <typename X, typename M, typename Tau, typename Df>
Shape student_t_shape(const X& x, const M& mu, const Tau& tau, const Df& df) {
  const Shape dev = combine(shape_of(x), shape_of(mu), "subtraction");
  const Shape scaled =
      combine(shape_of(tau), dev, "element-wise multiplication");
  return combine(shape_of(df), scaled, "element-wise division");
}

}  // namespace kernel

/// -Inf unless tau > 0 and df > 0 everywhere; otherwise the sum of the
/// Student t terms. df = 1 is the Cauchy.
template <typename X, typename M, typename Tau, typename Df,
          typename Log = FastLog>
double student_t_logp(const X& x, const M& mu, const Tau& tau, const Df& df) {
  using namespace kernel;
  return checked_sum(StudentTTerms<X, M, Tau, Df, Log>(x, mu, tau, df),
                     student_t_shape(x, mu, tau, df).n());
}

template <typename X, typename M, typename Tau, typename Df,
          typename Log = FastLog>
void student_t_elements(const X& x, const M& mu, const Tau& tau, const Df& df,
                        double* out) {
  using namespace kernel;
  scatter_terms(StudentTTerms<X, M, Tau, Df, Log>(x, mu, tau, df),
                student_t_shape(x, mu, tau, df).n(), shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename C,
          typename Log = FastLog>
class StudentTLikelihood : public Likelihiood, public ElementwiseLikelihood {
 public:
  StudentTLikelihood(const T& x, const A& mu, const B& tau, const C& df)
      : x_(x), mu_(mu), tau_(tau), df_(df) {}
  double calc() const override {
    return student_t_logp<T, A, B, C, Log>(x_, mu_, tau_, df_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    student_t_elements<T, A, B, C, Log>(x_, mu_, tau_, df_, out);
  }

 private:
  const T& x_;
  const A& mu_;
  const B& tau_;
  const C& df_;
};

}  // namespace tessel

#endif
