// dirichlet.h: Dirichlet nodes (points of the simplex, one per row of a
// matrix), the additive log-ratio proposal, functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_DIRICHLET_H
#define TESSEL_DISTRIBUTIONS_DIRICHLET_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "distributions/stochastic.h"

namespace tessel {

/// How far the components of a simplex may sum from 1.
constexpr double kSimplexTolerance = 1e-8;

namespace kernel {

/// Terms of the Dirichlet log-density, one per simplex (a vector value is
/// one simplex, a matrix value one per row): lgamma(sum a) - sum lgamma(a)
/// + sum (a - 1) L(x). alpha is one number for every component, one vector
/// of K shared by every row, or a matrix of the value's shape.
template <typename X, typename A, typename Log>
struct DirichletTerms {
  static constexpr bool alpha_scalar = std::is_same<A, double>::value;
  static constexpr bool alpha_shared =
      std::is_same<A, arma::Col<double> >::value &&
      std::is_same<X, arma::Mat<double> >::value;

  DirichletTerms(const X& x, const A& alpha)
      : xv(x),
        av(alpha),
        rows(std::is_same<X, arma::Mat<double> >::value ? x.n_rows : 1),
        k(x.n_elem / (rows == 0 ? 1 : rows)) {}

  double xa(arma::uword r, arma::uword c) const {
    return xv.memptr()[r + c * rows];
  }
  double al(arma::uword r, arma::uword c) const { return alpha_at(av, r, c); }

  double alpha_at(double a, arma::uword, arma::uword) const { return a; }
  double alpha_at(const arma::Mat<double>& a, arma::uword r,
                  arma::uword c) const {
    return alpha_shared ? a.memptr()[c] : a.memptr()[r + c * rows];
  }

  double outside(arma::uword r) const {
    double sum = 0.0;
    for (arma::uword c = 0; c < k; ++c) {
      const double v = xa(r, c);
      const double a = al(r, c);
      if (v != v || a != a) return rejected(v, a);
      // A zero component is in the support only where the density stays
      // finite there (alpha >= 1), and only under the exact logarithm.
      const bool in = v > 0.0 || (Log::kClosedUnit && v == 0.0 && a >= 1.0);
      if (!(in && a > 0.0 && std::isfinite(a))) return kNegInf;
      sum += v;
    }
    return std::fabs(sum - 1.0) <= kSimplexTolerance ? 0.0 : kNegInf;
  }
  double term(arma::uword r) const {
    double total = 0.0;
    double s = 0.0;
    for (arma::uword c = 0; c < k; ++c) {
      const double a = al(r, c);
      total += a;
      s += Log::times(a - 1.0, Log::log(xa(r, c))) - std::lgamma(a);
    }
    return s + std::lgamma(total);
  }

  const X& xv;
  const A& av;
  const arma::uword rows;
  const arma::uword k;
};

}  // namespace kernel

/// -Inf unless every row of x is a point of the simplex (components of 0
/// or more, above 0 under the table logarithm, summing to 1 within
/// kSimplexTolerance) and alpha > 0; otherwise the sum of the rows' Dirichlet
/// log-densities. The factory checks that alpha's shape fits the value.
template <typename X, typename A, typename Log = FastLog>
double dirichlet_logp(const X& x, const A& alpha) {
  using namespace kernel;
  const DirichletTerms<X, A, Log> t(x, alpha);
  for (arma::uword r = 0; r < t.rows; ++r)
    if (const double bad = t.outside(r)) return bad;
  return sum_terms(t, t.rows);
}

/// Adds each simplex's Dirichlet log-density to out (one per row of x).
template <typename X, typename A, typename Log = FastLog>
void dirichlet_rows(const X& x, const A& alpha, double* out) {
  using namespace kernel;
  const DirichletTerms<X, A, Log> t(x, alpha);
  for (arma::uword r = 0; r < t.rows; ++r) {
    const double bad = t.outside(r);
    out[r] += bad == 0.0 ? t.term(r) : bad;
  }
}

template <typename T, typename A, typename Log = FastLog>
class DirichletLikelihood : public Likelihiood, public RowwiseLikelihood {
 public:
  DirichletLikelihood(const T& x, const A& alpha) : x_(x), alpha_(alpha) {}
  double calc() const override { return dirichlet_logp<T, A, Log>(x_, alpha_); }
  arma::uword n_rows() const override {
    return std::is_same<T, arma::Mat<double> >::value ? x_.n_rows : 1;
  }
  void add_rows(double* out) const override {
    dirichlet_rows<T, A, Log>(x_, alpha_, out);
  }

 private:
  const T& x_;
  const A& alpha_;
};

/// Moves one simplex of k components, stored stride apart from p: a
/// normal step of scale s on each additive log-ratio log(x_c / x_k), c < k
/// (k - 1 normal draws), mapped back onto the simplex. @return the Hastings
/// term, sum log x_new - sum log x_old (the Jacobian of the log-ratios);
/// -Inf, so that the move is rejected, when a component underflows to 0;
/// a simplex with a zero component does not move and returns 0.
inline double simplex_jump_impl(RngBase& rng, double* p, arma::uword k,
                                arma::uword stride, double s) {
  double log_old = 0.0;
  for (arma::uword c = 0; c < k; ++c) {
    if (!(p[c * stride] > 0.0)) return 0.0;
    log_old += std::log(p[c * stride]);
  }
  const double log_last = std::log(p[(k - 1) * stride]);
  double top = 0.0;  // the last component's log-ratio
  for (arma::uword c = 0; c + 1 < k; ++c) {
    double& v = p[c * stride];
    v = std::log(v) - log_last + rng.normal() * s;
    top = std::max(top, v);
  }
  double sum = std::exp(-top);
  for (arma::uword c = 0; c + 1 < k; ++c) sum += std::exp(p[c * stride] - top);
  const double log_sum = std::log(sum);
  double log_new = 0.0;
  for (arma::uword c = 0; c + 1 < k; ++c) {
    double& v = p[c * stride];
    const double lv = v - top - log_sum;
    log_new += lv;
    v = std::exp(lv);
  }
  const double last = -top - log_sum;
  log_new += last;
  p[(k - 1) * stride] = std::exp(last);
  // A component that underflowed to 0 would leave the log-ratios for good;
  // the move is refused instead.
  for (arma::uword c = 0; c < k; ++c)
    if (!(p[c * stride] > 0.0)) return -std::numeric_limits<double>::infinity();
  return log_new - log_old;
}

/// A free Dirichlet node: every simplex steps on its log-ratio scale.
template <typename T>
class DirichletStochastic : public DynamicStochastic<T> {
 public:
  explicit DirichletStochastic(T& value) : DynamicStochastic<T>(value) {}

  void jump(RngBase& rng) override {
    this->hastings_term = move(rng, this->value);
  }

 private:
  double move(RngBase& rng, arma::Col<double>& x) {
    return x.n_elem < 2
               ? 0.0
               : simplex_jump_impl(rng, x.memptr(), x.n_elem, 1, this->scale);
  }
  double move(RngBase& rng, arma::Mat<double>& x) {
    if (x.n_cols < 2) return 0.0;
    double h = 0.0;
    for (arma::uword r = 0; r < x.n_rows; ++r)
      h += simplex_jump_impl(rng, x.memptr() + r, x.n_cols, x.n_rows,
                             this->scale);
    return h;
  }
};

}  // namespace tessel

#endif
