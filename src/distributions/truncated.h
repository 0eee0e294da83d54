// truncated.h: normal and Student t nodes restricted to [lower, upper],
// with the normalising constant of the bounds, and their interval moves.
#ifndef TESSEL_DISTRIBUTIONS_TRUNCATED_H
#define TESSEL_DISTRIBUTIONS_TRUNCATED_H

#include <cmath>
#include <limits>

#include <boost/math/distributions/students_t.hpp>

#include "distributions/normal.h"
#include "distributions/student_t.h"
#include "engine/proposals.h"

namespace tessel {

/// Bounds read by element: each a scalar or one value per element of the
/// node, -Inf and Inf where absent. They are data, fixed for a run.
struct Bounds {
  const double* lower;
  bool lower_array;
  const double* upper;
  bool upper_array;
  double lo(arma::uword i) const { return lower[lower_array ? i : 0]; }
  double hi(arma::uword i) const { return upper[upper_array ? i : 0]; }
};

namespace kernel {

/// Where the standard normal's upper tail is taken from its asymptotic
/// series: its mass is still a normal double there, so nearer intervals
/// keep their digits as they were.
constexpr double kFarTail = 37.0;

/// Log of the standard normal's upper tail at z > kFarTail:
/// -z^2/2 - log(z sqrt(2 pi)) + log(1 - 1/z^2 + 3/z^4 - 15/z^6 + ...),
/// the series cut well before its terms grow (error below 1e-20 here).
inline double log_far_upper_tail(double z) {
  const double r = 1.0 / (z * z);
  double sum = 1.0, term = 1.0;
  for (int k = 1; k <= 8; ++k) {
    term *= -(2.0 * k - 1.0) * r;
    sum += term;
  }
  return -0.5 * z * z - std::log(z) - 0.5 * std::log(2.0 * M_PI) +
         std::log(sum);
}

/// Log of the standard normal mass on (a, b) for kFarTail < a <= b.
inline double log_far_interval(double a, double b) {
  const double la = log_far_upper_tail(a);
  if (std::isinf(b)) return la;
  return la + std::log1p(-std::exp(log_far_upper_tail(b) - la));
}

/// Log of P(lower <= X <= upper) for X normal with mean mu, precision tau.
inline double log_normal_interval(double lower, double upper, double mu,
                                  double tau) {
  const double s = std::sqrt(tau);
  const double a = (lower - mu) * s;
  const double b = (upper - mu) * s;
  // From 37 sd on the tail's mass nears underflow; take it in logs there.
  if (a > kFarTail) return log_far_interval(a, b);
  if (b < -kFarTail) return log_far_interval(-b, -a);
  return log_normal_mass(a, b);
}

/// Log of P(lower <= X <= upper) for X Student t (mu, tau, df).
inline double log_student_t_interval(double lower, double upper, double mu,
                                     double tau, double df) {
  const boost::math::students_t_distribution<double> t(df);
  const double s = std::sqrt(tau);
  const double a = (lower - mu) * s;
  const double b = (upper - mu) * s;
  // Take the tail side where the mass is small, so it keeps its digits.
  double mass;
  if (a > 0) {
    const double qa = std::isinf(a) ? 0.0 : boost::math::cdf(complement(t, a));
    const double qb = std::isinf(b) ? 0.0 : boost::math::cdf(complement(t, b));
    mass = qa - qb;
  } else {
    const double pa = std::isinf(a) ? 0.0 : boost::math::cdf(t, a);
    const double pb = std::isinf(b) ? 1.0 : boost::math::cdf(t, b);
    mass = pb - pa;
  }
  return std::log(mass);
}

/// The log-density of a truncated kernel: Base's term minus the log mass of
/// the interval; -Inf outside it.
template <typename Base, typename Mass>
struct TruncatedTerms {
  TruncatedTerms(const Base& base, const Bounds& bounds, Mass mass)
      : base(base), bounds(bounds), mass(mass) {}
  double outside(arma::uword i) const {
    if (const double bad = base.outside(i)) return bad;
    const double x = base.xs[i];
    const double lo = bounds.lo(i);
    const double hi = bounds.hi(i);
    if (lo != lo || hi != hi || x != x)
      return std::numeric_limits<double>::quiet_NaN();
    return (x >= lo && x <= hi) ? 0.0 : kNegInf;
  }
  double term(arma::uword i) const { return base.term(i) - mass(i); }

  const Base& base;
  const Bounds& bounds;
  Mass mass;
};

}  // namespace kernel

/// Normal (mu, tau) restricted to [lower, upper].
template <typename T, typename A, typename B, typename Log = FastLog>
class TruncatedNormalLikelihood : public Likelihiood,
                                  public ElementwiseLikelihood {
 public:
  TruncatedNormalLikelihood(const T& x, const A& mu, const B& tau,
                            const Bounds& bounds)
      : x_(x), mu_(mu), tau_(tau), bounds_(bounds) {}
  double calc() const override {
    const Terms terms(x_, mu_, tau_, bounds_);
    return kernel::checked_sum(terms, shape());
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    const Terms terms(x_, mu_, tau_, bounds_);
    kernel::scatter_terms(terms, shape(), n_elements(), out);
  }

 private:
  using Base = kernel::NormalTerms<T, A, B, Log>;
  struct Mass {
    const Base* base;
    const Bounds* bounds;
    double operator()(arma::uword i) const {
      return kernel::log_normal_interval(bounds->lo(i), bounds->hi(i),
                                         base->ms[i], base->ts[i]);
    }
  };
  struct Terms : kernel::TruncatedTerms<Base, Mass> {
    Terms(const T& x, const A& mu, const B& tau, const Bounds& b)
        : kernel::TruncatedTerms<Base, Mass>(own, b, Mass{&own, &b}),
          own(x, mu, tau) {}
    Terms(const Terms&) = delete;
    Base own;
  };
  // Terms refers to its own members: built in place, never copied.
  arma::uword shape() const { return kernel::normal_shape(x_, mu_, tau_).n(); }

  const T& x_;
  const A& mu_;
  const B& tau_;
  Bounds bounds_;
};

/// Student t (mu, tau, df) restricted to [lower, upper].
template <typename T, typename A, typename B, typename C,
          typename Log = FastLog>
class TruncatedStudentTLikelihood : public Likelihiood,
                                    public ElementwiseLikelihood {
 public:
  TruncatedStudentTLikelihood(const T& x, const A& mu, const B& tau,
                              const C& df, const Bounds& bounds)
      : x_(x), mu_(mu), tau_(tau), df_(df), bounds_(bounds) {}
  double calc() const override {
    const Terms terms(x_, mu_, tau_, df_, bounds_);
    return kernel::checked_sum(terms, shape());
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    const Terms terms(x_, mu_, tau_, df_, bounds_);
    kernel::scatter_terms(terms, shape(), n_elements(), out);
  }

 private:
  using Base = kernel::StudentTTerms<T, A, B, C, Log>;
  struct Mass {
    const Base* base;
    const Bounds* bounds;
    double operator()(arma::uword i) const {
      return kernel::log_student_t_interval(
          bounds->lo(i), bounds->hi(i), base->ms[i], base->ts[i], base->ds[i]);
    }
  };
  struct Terms : kernel::TruncatedTerms<Base, Mass> {
    Terms(const T& x, const A& mu, const B& tau, const C& df, const Bounds& b)
        : kernel::TruncatedTerms<Base, Mass>(own, b, Mass{&own, &b}),
          own(x, mu, tau, df) {}
    Terms(const Terms&) = delete;
    Base own;
  };
  arma::uword shape() const {
    return kernel::student_t_shape(x_, mu_, tau_, df_).n();
  }

  const T& x_;
  const A& mu_;
  const B& tau_;
  const C& df_;
  Bounds bounds_;
};

/// A free node on [lower, upper]: each element steps inside its interval,
/// with the truncation's Hastings term.
template <typename T>
class TruncatedStochastic : public DynamicStochastic<T> {
 public:
  TruncatedStochastic(T& value, const Bounds& bounds)
      : DynamicStochastic<T>(value), bounds_(bounds) {}

  void jump(RngBase& rng) override {
    const double s = this->scale;
    double h = 0.0;
    arma::uword i = 0;
    for_each_element(this->value, [&](double& x) {
      const double old = x;
      const double lo = bounds_.lo(i);
      const double hi = bounds_.hi(i);
      bounded_jump_impl(rng, x, s, lo, hi);
      h += bounded_hastings(old, x, s, lo, hi);
      ++i;
    });
    this->hastings_term = h;
  }

 private:
  Bounds bounds_;
};

}  // namespace tessel

#endif
