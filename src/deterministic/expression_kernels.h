// expression_kernels.h: the element functions and the loops an expression
// program runs, one instance per operand mode.
#ifndef TESSEL_DETERMINISTIC_EXPRESSION_KERNELS_H
#define TESSEL_DETERMINISTIC_EXPRESSION_KERNELS_H

#include <cmath>
#include <vector>

#include "engine/armadillo.h"

namespace tessel {
namespace expr {

using arma::uword;

// Element functions, matching R's arithmetic where C's differs.
struct FCopy {
  static double f(double x) { return x; }
};
struct FNeg {
  static double f(double x) { return -x; }
};
struct FExp {
  static double f(double x) { return std::exp(x); }
};
struct FLog {
  static double f(double x) { return std::log(x); }
};
struct FLog1p {
  static double f(double x) { return std::log1p(x); }
};
struct FExpm1 {
  static double f(double x) { return std::expm1(x); }
};
struct FSqrt {
  static double f(double x) { return std::sqrt(x); }
};
struct FAbs {
  static double f(double x) { return std::fabs(x); }
};
struct FPlogis {
  static double f(double x) { return 1.0 / (1.0 + std::exp(-x)); }
};
struct FQlogis {
  static double f(double p) { return std::log(p / (1.0 - p)); }
};
struct FPnorm {
  static double f(double x) {
    const double sqrt_half = 0.70710678118654752440;
    return 0.5 * std::erfc(-x * sqrt_half);
  }
};
struct FLgamma {
  static double f(double x) { return std::lgamma(x); }
};
struct FAdd {
  static double f(double a, double b) { return a + b; }
};
struct FSub {
  static double f(double a, double b) { return a - b; }
};
struct FMul {
  static double f(double a, double b) { return a * b; }
};
struct FDiv {
  static double f(double a, double b) { return a / b; }
};
struct FPow {
  // R squares by multiplication and gives 0^y its own rule.
  static double f(double x, double y) {
    if (y == 2.0) return x * x;
    if (x == 0.0 && !std::isnan(y)) {
      return y > 0.0 ? 0.0 : (y < 0.0 ? HUGE_VAL : 1.0);
    }
    return std::pow(x, y);
  }
};
struct FPmin {
  static double f(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return a + b;
    return b < a ? b : a;
  }
};
struct FPmax {
  static double f(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return a + b;
    return b > a ? b : a;
  }
};
// a + b * c and a - b * c in one pass, as R would compute them in two.
struct FMulAdd {
  static double f(double a, double b, double c) { return a + b * c; }
};
struct FMulSub {
  static double f(double a, double b, double c) { return a - b * c; }
};

/// Where an operation reads an operand: one value for every element, a
/// run of elements, or elements picked by fixed positions.
enum Mode { kScalar = 0, kDense = 1, kGather = 2 };

struct Operand {
  const double* p = nullptr;
  const uword* idx = nullptr;
};

/// A block copied into a concatenation: n elements, or one element
/// repeated n times.
struct Part {
  const double* p;
  uword n;
  bool repeat;
};

struct Exec;
struct MovingIndex;
using Kernel = void (*)(const Exec&);

/// One prepared operation: its kernel, destination and operands.
struct Exec {
  Kernel fn = nullptr;
  double* out = nullptr;
  uword n = 0;
  Operand arg[3];
  uword rows = 0, inner = 0, cols = 0;  // products
  const std::vector<Part>* parts = nullptr;
  const MovingIndex* moving = nullptr;  // indices read from a node
};

struct ScalarMode {
  explicit ScalarMode(const Operand& o) : v(*o.p) {}
  double operator[](uword) const { return v; }
  double v;
};
struct DenseMode {
  explicit DenseMode(const Operand& o) : p(o.p) {}
  double operator[](uword i) const { return p[i]; }
  const double* p;
};
struct GatherMode {
  explicit GatherMode(const Operand& o) : p(o.p), idx(o.idx) {}
  double operator[](uword i) const { return p[idx[i]]; }
  const double* p;
  const uword* idx;
};

template <class F, class... M>
struct Elementwise;

template <class F, class A>
struct Elementwise<F, A> {
  static void run(const Exec& e) {
    const A a(e.arg[0]);
    double* out = e.out;
    for (uword i = 0; i < e.n; ++i) out[i] = F::f(a[i]);
  }
};
template <class F, class A, class B>
struct Elementwise<F, A, B> {
  static void run(const Exec& e) {
    const A a(e.arg[0]);
    const B b(e.arg[1]);
    double* out = e.out;
    for (uword i = 0; i < e.n; ++i) out[i] = F::f(a[i], b[i]);
  }
};
template <class F, class A, class B, class C>
struct Elementwise<F, A, B, C> {
  static void run(const Exec& e) {
    const A a(e.arg[0]);
    const B b(e.arg[1]);
    const C c(e.arg[2]);
    double* out = e.out;
    for (uword i = 0; i < e.n; ++i) out[i] = F::f(a[i], b[i], c[i]);
  }
};

// Picks the instance for the operands' modes, one operand at a time.
template <class F, int Arity, bool Done, class... M>
struct Pick;
template <class F, int Arity, class... M>
struct Pick<F, Arity, true, M...> {
  static Kernel get(const Mode*) { return &Elementwise<F, M...>::run; }
};
template <class F, int Arity, class... M>
struct Pick<F, Arity, false, M...> {
  static constexpr bool kLast = sizeof...(M) + 1 == Arity;
  static Kernel get(const Mode* modes) {
    switch (modes[sizeof...(M)]) {
      case kScalar:
        return Pick<F, Arity, kLast, M..., ScalarMode>::get(modes);
      case kDense:
        return Pick<F, Arity, kLast, M..., DenseMode>::get(modes);
      default:
        return Pick<F, Arity, kLast, M..., GatherMode>::get(modes);
    }
  }
};
template <class F, int Arity>
Kernel pick(const Mode* modes) {
  return Pick<F, Arity, false>::get(modes);
}

template <class A>
void sum_kernel(const Exec& e) {
  // R sums in extended precision.
  const A a(e.arg[0]);
  long double s = 0.0L;
  for (uword i = 0; i < e.inner; ++i) s += a[i];
  e.out[0] = static_cast<double>(s);
}

template <class A>
void mean_kernel(const Exec& e) {
  // R's mean: the sum, then a second pass over the residuals.
  const A a(e.arg[0]);
  const uword n = e.inner;
  long double s = 0.0L;
  for (uword i = 0; i < n; ++i) s += a[i];
  s /= n;
  if (std::isfinite(static_cast<double>(s))) {
    long double t = 0.0L;
    for (uword i = 0; i < n; ++i) t += a[i] - s;
    s += t / n;
  }
  e.out[0] = static_cast<double>(s);
}

inline void matmul_kernel(const Exec& e) {
  // Column by column, as the reference BLAS accumulates.
  const double* A = e.arg[0].p;
  const double* B = e.arg[1].p;
  double* out = e.out;
  for (uword c = 0; c < e.cols; ++c) {
    double* oc = out + c * e.rows;
    for (uword i = 0; i < e.rows; ++i) oc[i] = 0.0;
    for (uword j = 0; j < e.inner; ++j) {
      const double bj = B[j + c * e.inner];
      const double* aj = A + j * e.rows;
      for (uword i = 0; i < e.rows; ++i) oc[i] += aj[i] * bj;
    }
  }
}

inline void concat_kernel(const Exec& e) {
  double* out = e.out;
  for (const Part& part : *e.parts) {
    if (part.repeat) {
      const double v = *part.p;
      for (uword i = 0; i < part.n; ++i) *out++ = v;
    } else {
      for (uword i = 0; i < part.n; ++i) *out++ = part.p[i];
    }
  }
}

}  // namespace expr
}  // namespace tessel

#endif
