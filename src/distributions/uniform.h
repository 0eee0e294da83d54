// uniform.h: uniform nodes (bounds lower and upper), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_UNIFORM_H
#define TESSEL_DISTRIBUTIONS_UNIFORM_H

#include "distributions/stochastic.h"

namespace tessel {

namespace kernel {

/// Terms of the uniform log-density: -L(upper - lower), inside the bounds
/// (inclusive; a NaN value or bound is never inside).
template <typename X, typename L, typename U, typename Log>
struct UniformTerms {
  UniformTerms(const X& x, const L& lower, const U& upper)
      : xs(x), ls(lower), us(upper) {}

  double below(arma::uword i) const {
    return xs[i] >= ls[i] ? 0.0 : rejected(xs[i], ls[i]);
  }
  double above(arma::uword i) const {
    return xs[i] <= us[i] ? 0.0 : rejected(xs[i], us[i]);
  }
  double outside(arma::uword i) const {
    const double bad = below(i);
    return bad != 0.0 ? bad : above(i);
  }
  double term(arma::uword i) const { return -Log::log(us[i] - ls[i]); }

  const Operand<X> xs;
  const Operand<L> ls;
  const Operand<U> us;
};

}  // namespace kernel

/// -Inf if some x < lower or x > upper (bounds inclusive), NaN if a value
/// or bound tested is NaN; otherwise minus the sum of L(upper - lower) over
/// the elements of (upper - lower): scalar bounds give one term whatever
/// the size of x.
template <typename X, typename L, typename U, typename Log = FastLog>
double uniform_logp(const X& x, const L& lower, const U& upper) {
  using namespace kernel;
  const UniformTerms<X, L, U, Log> k(x, lower, upper);
  const Shape below = combine(shape_of(x), shape_of(lower), "operator<");
  for (arma::uword i = 0; i < below.n(); ++i)
    if (const double bad = k.below(i)) return bad;
  const Shape above = combine(shape_of(x), shape_of(upper), "operator>");
  for (arma::uword i = 0; i < above.n(); ++i)
    if (const double bad = k.above(i)) return bad;
  const Shape width = combine(shape_of(upper), shape_of(lower), "subtraction");
  return sum_terms(k, width.n());
}

/// Adds each element's uniform log-density to out: scalar bounds give
/// every element the term that uniform_logp counts once.
template <typename X, typename L, typename U, typename Log = FastLog>
void uniform_elements(const X& x, const L& lower, const U& upper, double* out) {
  using namespace kernel;
  const Shape below = combine(shape_of(x), shape_of(lower), "operator<");
  const Shape all = combine(below, shape_of(upper), "operator>");
  scatter_terms(UniformTerms<X, L, U, Log>(x, lower, upper), all.n(),
                shape_of(x).n(), out);
}

template <typename T, typename A, typename B, typename Log = FastLog>
class UniformLikelihiood : public Likelihiood, public ElementwiseLikelihood {
 public:
  UniformLikelihiood(const T& x, const A& lower, const B& upper)
      : x_(x), lower_(lower), upper_(upper) {}
  double calc() const override {
    return uniform_logp<T, A, B, Log>(x_, lower_, upper_);
  }
  arma::uword n_elements() const override { return kernel::shape_of(x_).n(); }
  void add_elements(double* out) const override {
    uniform_elements<T, A, B, Log>(x_, lower_, upper_, out);
  }

 private:
  const T& x_;
  const A& lower_;
  const B& upper_;
};

/// Free uniform node: the generic random walk; moves outside the bounds are
/// refused by the density.
template <typename T>
class Uniform : public DynamicStochastic<T> {
 public:
  explicit Uniform(T& value) : DynamicStochastic<T>(value) {}
  ~Uniform() override {}
};

template <typename T>
class ObservedUniform : public Observed<T> {
 public:
  explicit ObservedUniform(const T& value) : Observed<T>(value) {}
  ~ObservedUniform() override {}
};

}  // namespace tessel

#endif
