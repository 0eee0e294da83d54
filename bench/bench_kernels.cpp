// Every log-density kernel and every predictor update against a plain loop
// over raw memory computing the same sum, over the same inputs. (The normal
// kernel has its own program, bench_normal.)
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "deterministic/linear.h"
#include "deterministic/linear_grouped.h"
#include "deterministic/logistic.h"
#include "distributions/bernoulli.h"
#include "distributions/beta.h"
#include "distributions/binomial.h"
#include "distributions/gamma.h"
#include "distributions/mvnorm.h"
#include "distributions/uniform.h"

namespace {

using tessel::log_approx;
// Pairs each library kernel or predictor node with a hand-written loop and registers both under
// one name with different suffixes. The loop functions take raw pointers, or Armadillo objects for
// the multivariate normal, and return minus infinity for the out-of-range input they test for.
// Registration happens during static initialization, before the benchmarks run, so the closures
// share ownership of their inputs. The predictor nodes and their loops write to one common buffer
// per size, which works because an update overwrites the whole buffer before its first value is
// read back.
constexpr double kNegInf = -HUGE_VAL;

class NoRng : public tessel::RngBase {
 public:
  // jump requires a generator; constants meet the interface without adding the cost of real draws
  // to the timings.
  double normal() override { return 0.0; }
  double uniform() override { return 0.5; }
};

// Values in (0, 1), positive parameters, counts and their trials.
struct Inputs {
  explicit Inputs(arma::uword n)
      : unit(n),
        positive(n),
        lower(n),
        upper(n),
        counts(n),
        trials(n),
        flags(n) {
    arma::arma_rng::set_seed(7);
    unit = 0.01 + 0.98 * arma::randu<arma::vec>(n);
    positive = 0.1 + 3.0 * arma::randu<arma::vec>(n);
    // Lower bounds lie between -2 and -1 and upper ones between 2 and 3, while unit stays within
    // 0.01 to 0.99. No value falls outside, so the loops run to the end instead of leaving early.
    lower = -1.0 - arma::randu<arma::vec>(n);
    upper = 2.0 + arma::randu<arma::vec>(n);
    // Whole numbers from 1 to 41. They have to be drawn before counts, which is scaled by them.
    trials = arma::round(1.0 + 40.0 * arma::randu<arma::vec>(n));
    // The % is Armadillo's elementwise product: 12 trials and a draw of 0.55 give floor(6.6) = 6,
    // and a count cannot exceed its trials.
    counts = arma::floor(trials % arma::randu<arma::vec>(n));
    flags = arma::round(arma::randu<arma::vec>(n));
  }
  arma::vec unit, positive, lower, upper, counts, trials, flags;
};

double loop_uniform(const double* x, arma::uword n, double lo, double hi) {
  // The two bounds are tested in separate passes, so a value above hi is noticed only after the
  // whole vector has passed the lower test.
  for (arma::uword i = 0; i < n; ++i)
    if (x[i] < lo) return kNegInf;
  for (arma::uword i = 0; i < n; ++i)
    if (x[i] > hi) return kNegInf;
  return -log_approx(hi - lo);
}

// Each element contributes minus the log of its own width, so the logs are added up and negated
// once at the end. Bounds of -1 and 2 have width 3 and contribute -log(3).
double loop_uniform_vec(const double* x, const double* lo, const double* hi,
                        arma::uword n) {
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] < lo[i] || x[i] > hi[i]) return kNegInf;
    sum += log_approx(hi[i] - lo[i]);
  }
  return -sum;
}

// The part of the density that does not depend on x is computed once and multiplied by n after the
// loop. With shape 2 and rate 1.5 it is about 0.811; an x of 1 adds 0 - 1.5, which makes about
// -0.689 for that element.
double loop_gamma(const double* x, arma::uword n, double a, double b) {
  const double norm = a * log_approx(b) - std::lgamma(a);
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] < 0.0) return kNegInf;
    sum += (a - 1) * log_approx(x[i]) - b * x[i];
  }
  return sum + static_cast<double>(n) * norm;
}

// A shape per element keeps lgamma and the a * log(b) term inside the loop; only the logarithm of
// the shared rate can be taken out.
double loop_gamma_vec(const double* x, const double* a, arma::uword n,
                      double b) {
  const double log_b = log_approx(b);
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] < 0.0) return kNegInf;
    sum += (a[i] - 1) * log_approx(x[i]) - b * x[i] -
           boost::math::lgamma(a[i]) + a[i] * log_b;
  }
  return sum;
}

// For shapes 2 and 3 the constant is log(4! / (1! * 2!)) = log(12). An x of 0.5 adds 3 * log(0.5),
// giving log(1.5), the log of the density 12 * 0.5 * 0.25.
double loop_beta(const double* x, arma::uword n, double a, double b) {
  const double norm = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b);
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    // Both ends are excluded because the next line takes the logarithm of x and of 1 - x.
    if (x[i] <= 0.0 || x[i] >= 1.0) return kNegInf;
    sum += (a - 1) * log_approx(x[i]) + (b - 1) * log_approx(1 - x[i]);
  }
  return sum + static_cast<double>(n) * norm;
}

// Adds the log of the binomial coefficient to the success and failure terms. For 4 trials and 1
// success the factorials give log(24) - log(1) - log(6) = log(4). p has to lie strictly between 0
// and 1, since both logarithms are taken before the loop.
double loop_binomial(const double* x, const double* trials, arma::uword n,
                     double p) {
  const double lp = log_approx(p), lq = log_approx(1 - p);
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    // Must come before the factorials: it keeps x and trials - x from being negative when they are
    // passed to factln.
    if (x[i] < 0.0 || x[i] > trials[i]) return kNegInf;
    sum += x[i] * lp + (trials[i] - x[i]) * lq +
           arma::factln(static_cast<int>(trials[i])) -
           arma::factln(static_cast<int>(x[i])) -
           arma::factln(static_cast<int>(trials[i] - x[i]));
  }
  return sum;
}

// x weights the two logarithms, so a flag of 1 leaves log(p) and a flag of 0 leaves log(1 - p).
// With p varying by element, both are computed for every row.
double loop_bernoulli(const double* x, const double* p, arma::uword n) {
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    if (p[i] <= 0.0 || p[i] >= 1.0 || x[i] < 0.0 || x[i] > 1.0) return kNegInf;
    sum += x[i] * log_approx(p[i]) + (1.0 - x[i]) * log_approx(1.0 - p[i]);
  }
  return sum;
}

// One probability for all rows, so two logarithms serve the whole loop. Only x is range-checked
// here; p has to lie strictly between 0 and 1, as the 0.3 passed below does.
double loop_bernoulli_scalar(const double* x, arma::uword n, double p) {
  const double lp = log_approx(p), lq = log_approx(1 - p);
  double sum = 0.0;
  for (arma::uword i = 0; i < n; ++i) {
    if (x[i] < 0.0 || x[i] > 1.0) return kNegInf;
    sum += x[i] * lp + (1.0 - x[i]) * lq;
  }
  return sum;
}

// y = X b, down the columns.
void loop_product(const double* X, arma::uword rows, arma::uword cols,
                  const double* b, double* y) {
  for (arma::uword i = 0; i < rows; ++i) y[i] = 0.0;
  for (arma::uword j = 0; j < cols; ++j) {
    // Armadillo stores matrices by column: with 1000 rows, column 2 starts 2000 values in.
    const double* col = X + j * rows;
    const double bj = b[j];
    for (arma::uword i = 0; i < rows; ++i) y[i] += col[i] * bj;
  }
}

// The log-density by Cholesky: the plain way to get the same number.
double loop_mvnorm(const arma::vec& x, const arma::vec& mu,
                   const arma::mat& sigma) {
  const arma::uword k = x.n_elem;
  // Factored in place on a copy, column by column. Only the lower triangle and the diagonal are
  // read or written; the entries above still hold those of sigma and play no part.
  arma::mat L = sigma;
  for (arma::uword j = 0; j < k; ++j) {
    double d = L(j, j);
    for (arma::uword m = 0; m < j; ++m) d -= L(j, m) * L(j, m);
    // A pivot that is not positive means sigma is not positive definite. Written as a negation,
    // the test also catches NaN, which d <= 0.0 would let through to the square root.
    if (!(d > 0.0)) return kNegInf;
    L(j, j) = std::sqrt(d);
    for (arma::uword i = j + 1; i < k; ++i) {
      double s = L(i, j);
      for (arma::uword m = 0; m < j; ++m) s -= L(i, m) * L(j, m);
      L(i, j) = s / L(j, j);
    }
  }
  double quad = 0.0, log_det = 0.0;
  arma::vec z(k);
  for (arma::uword i = 0; i < k; ++i) {
    double s = x[i] - mu[i];
    // Forward substitution for L z = x - mu, using the z values already found. The sum of squares
    // of z is then the quadratic form in the inverse of sigma, without forming that inverse.
    for (arma::uword m = 0; m < i; ++m) s -= L(i, m) * z[m];
    z[i] = s / L(i, i);
    quad += z[i] * z[i];
    // The determinant of sigma is the product of the squared diagonal entries of L, hence twice
    // the log of each.
    log_det += 2.0 * std::log(L(i, i));
  }
  return -0.5 * (quad + k * 1.8378770664093453 + log_det);
}

// Both callables must have the one type Fn. Two lambdas never do, so the callers name Sum
// explicitly, and both sides then pay for the same indirect call.
template <typename Fn>
void pair(const std::string& name, Fn kernel, Fn reference) {
  benchmark::RegisterBenchmark((name + " | kernel").c_str(),
                               [kernel](benchmark::State& st) {
                                 for (auto _ : st)
                                   benchmark::DoNotOptimize(kernel());
                               });
  benchmark::RegisterBenchmark((name + " | reference").c_str(),
                               [reference](benchmark::State& st) {
                                 for (auto _ : st)
                                   benchmark::DoNotOptimize(reference());
                               });
}

using Sum = std::function<double()>;

void register_all() {
  for (arma::uword n : {arma::uword(1000), arma::uword(100000)}) {
    const std::string size = " n=" + std::to_string(n);
    // Captured by value in the closures below, so the inputs live on after this loop iteration
    // ends.
    auto in = std::make_shared<Inputs>(n);
    pair<Sum>(
        "uniform scalar bounds" + size,
        [in] { return tessel::uniform_logp(in->unit, -1.0, 2.0); },
        [in] {
          return loop_uniform(in->unit.memptr(), in->unit.n_elem, -1.0, 2.0);
        });
    pair<Sum>(
        "uniform vector bounds" + size,
        [in] { return tessel::uniform_logp(in->unit, in->lower, in->upper); },
        [in] {
          return loop_uniform_vec(in->unit.memptr(), in->lower.memptr(),
                                  in->upper.memptr(), in->unit.n_elem);
        });
    pair<Sum>(
        "gamma scalar shape rate" + size,
        [in] { return tessel::gamma_logp(in->positive, 2.0, 1.5); },
        [in] {
          return loop_gamma(in->positive.memptr(), in->positive.n_elem, 2.0,
                            1.5);
        });
    // The values in unit serve as shapes here; they are positive, as a gamma shape has to be.
    pair<Sum>(
        "gamma vector shape" + size,
        [in] { return tessel::gamma_logp(in->positive, in->unit, 1.5); },
        [in] {
          return loop_gamma_vec(in->positive.memptr(), in->unit.memptr(),
                                in->positive.n_elem, 1.5);
        });
    pair<Sum>(
        "beta scalar shapes" + size,
        [in] { return tessel::beta_logp(in->unit, 2.0, 3.0); },
        [in] {
          return loop_beta(in->unit.memptr(), in->unit.n_elem, 2.0, 3.0);
        });
    pair<Sum>(
        "binomial vector n scalar p" + size,
        [in] { return tessel::binom_logp(in->counts, in->trials, 0.3); },
        [in] {
          return loop_binomial(in->counts.memptr(), in->trials.memptr(),
                               in->counts.n_elem, 0.3);
        });
    pair<Sum>(
        "bernoulli vector p" + size,
        [in] { return tessel::bernoulli_logp(in->flags, in->unit); },
        [in] {
          return loop_bernoulli(in->flags.memptr(), in->unit.memptr(),
                                in->flags.n_elem);
        });
    pair<Sum>(
        "bernoulli scalar p" + size,
        [in] { return tessel::bernoulli_logp(in->flags, 0.3); },
        [in] {
          return loop_bernoulli_scalar(in->flags.memptr(), in->flags.n_elem,
                                       0.3);
        });

    // Predictor updates over a strict view, as the bridge builds them, and
    // the same products as plain loops. Each benchmark keeps alive what its
    // node refers to.
    const arma::uword cols = 5;
    auto X = std::make_shared<arma::mat>(arma::randn<arma::mat>(n, cols));
    auto b = std::make_shared<arma::vec>(arma::randn<arma::vec>(cols));
    auto B = std::make_shared<arma::mat>(arma::randn<arma::mat>(10, cols));
    auto out = std::make_shared<std::vector<double> >(n, 0.0);
    // An n x 1 matrix over the memory of out, neither copied nor resizable. What a node writes
    // through the view is therefore what the closures read from out, and out has to live as long
    // as the view.
    auto view = std::make_shared<arma::mat>(out->data(), n, 1, false, true);
    arma::Col<int> group(n);
    // The node takes 1-based group codes: rows 0 to 9 get 1 to 10, and row 10 starts again at 1.
    for (arma::uword i = 0; i < n; ++i) group[i] = static_cast<int>(i % 10) + 1;
    auto linear = std::make_shared<tessel::LinearDeterministic<arma::mat> >(
        *view, *X, *b);
    auto logistic = std::make_shared<tessel::LogisticDeterministic<arma::mat> >(
        *view, *X, *b);
    auto grouped =
        std::make_shared<tessel::LinearGroupedDeterministic<arma::mat> >(
            *view, *X, *B, group);
    auto index = std::make_shared<std::vector<arma::uword> >(n);
    // The same assignment counted from 0, prepared outside the timed loop.
    for (arma::uword i = 0; i < n; ++i) (*index)[i] = i % 10;
    pair<Sum>(
        "linear predictor X(n x 5) b" + size,
        [linear, out, view, X, b] {
          NoRng r;
          linear->jump(r);
          return (*out)[0];
        },
        [X, b, out] {
          loop_product(X->memptr(), X->n_rows, X->n_cols, b->memptr(),
                       out->data());
          return (*out)[0];
        });
    pair<Sum>(
        "logistic predictor X(n x 5) b" + size,
        [logistic, out, view, X, b] {
          NoRng r;
          logistic->jump(r);
          return (*out)[0];
        },
        [X, b, out] {
          double* y = out->data();
          loop_product(X->memptr(), X->n_rows, X->n_cols, b->memptr(), y);
          // A second pass in place, once the products are complete.
          for (arma::uword i = 0; i < X->n_rows; ++i)
            y[i] = 1.0 / (1.0 + std::exp(-y[i]));
          return y[0];
        });
    pair<Sum>(
        "grouped predictor X(n x 5) B(10 x 5)" + size,
        [grouped, out, view, X, B] {
          NoRng r;
          grouped->jump(r);
          return (*out)[0];
        },
        [X, B, index, out] {
          double* y = out->data();
          const arma::uword rows = X->n_rows;
          for (arma::uword i = 0; i < rows; ++i) y[i] = 0.0;
          for (arma::uword j = 0; j < X->n_cols; ++j) {
            const double* col = X->colptr(j);
            // Column j of B holds one coefficient per group, so row 13 takes entry 3 of it for its
            // term X(13, j) * B(3, j).
            const double* bj = B->colptr(j);
            for (arma::uword i = 0; i < rows; ++i)
              y[i] += col[i] * bj[(*index)[i]];
          }
          return y[0];
        });
  }
  for (arma::uword k : {arma::uword(5), arma::uword(20)}) {
    arma::arma_rng::set_seed(3);
    const arma::mat A = arma::randn<arma::mat>(k, k);
    // A * A.t() is symmetric with no negative eigenvalue, and adding k to the diagonal raises them
    // all to at least k. Sigma is thus positive definite, and the Cholesky loop runs through
    // instead of returning early.
    auto sigma = std::make_shared<arma::mat>(A * A.t() + k * arma::eye(k, k));
    auto x = std::make_shared<arma::vec>(arma::randn<arma::vec>(k));
    auto mu = std::make_shared<arma::vec>(arma::zeros<arma::vec>(k));
    pair<Sum>(
        "multivariate normal k=" + std::to_string(k),
        [x, mu, sigma] {
          return tessel::multivariate_normal_sigma_logp(*x, *mu, *sigma);
        },
        [x, mu, sigma] { return loop_mvnorm(*x, *mu, *sigma); });
  }
}

const int registered = (register_all(), 0);

}  // namespace
