// uniform.h: uniform nodes (bounds lower and upper), their functor and kernel.
#ifndef TESSEL_DISTRIBUTIONS_UNIFORM_H
#define TESSEL_DISTRIBUTIONS_UNIFORM_H

#include "distributions/stochastic.h"

namespace tessel {

/// -Inf if some x < lower or x > upper (bounds inclusive); otherwise minus
/// the sum of L(upper - lower) over the elements of (upper - lower): scalar
/// bounds give one term whatever the size of x.
template <typename X, typename L, typename U>
double uniform_logp(const X& x, const L& lower, const U& upper) {
  using namespace kernel;
  const Operand<X> xs(x);
  const Operand<L> ls(lower);
  const Operand<U> us(upper);
  const Shape below = combine(shape_of(x), shape_of(lower), "operator<");
  for (arma::uword i = 0; i < below.n(); ++i)
    if (xs[i] < ls[i]) return kNegInf;
  const Shape above = combine(shape_of(x), shape_of(upper), "operator>");
  for (arma::uword i = 0; i < above.n(); ++i)
    if (xs[i] > us[i]) return kNegInf;
  const Shape width = combine(shape_of(upper), shape_of(lower), "subtraction");
  double sum = 0.0;
  for (arma::uword i = 0; i < width.n(); ++i) sum += log_approx(us[i] - ls[i]);
  return -sum;
}

template <typename T, typename A, typename B>
class UniformLikelihiood : public Likelihiood {
 public:
  UniformLikelihiood(const T& x, const A& lower, const B& upper)
      : x_(x), lower_(lower), upper_(upper) {}
  double calc() const override { return uniform_logp(x_, lower_, upper_); }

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
