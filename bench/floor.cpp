// The cost floor: the joint random-walk move of the library's sampler for a
// linear and a logistic regression, written as one plain loop (no nodes, no
// virtual calls, no graph), with the same proposals, the same calls into
// R's generator in the same order and the same log-density arithmetic, so
// that from the same seed it gives the library's draws bit for bit. Also a
// plain Gibbs sweep of the conjugate linear regression. Compiled by
// bench/floor.R with Rcpp::sourceCpp.
// [[Rcpp::depends(RcppArmadillo)]]
#include <RcppArmadillo.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/fast_log.h"
#include "engine/proposals.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kNegInf = -std::numeric_limits<double>::infinity();

// Each kernel is its own function: inlined into the one big loop, GCC kept
// the running sums in memory and the loop ran slower than the library.
#define FLOOR_KERNEL __attribute__((noinline))

// Normal log-density, scalar mean and precision.
FLOOR_KERNEL double normal_scalar(const double* x, int n, double mu,
                                  double tau) {
  const double first = tessel::log_approx((tau * 0.5) / kPi) * 0.5;
  double squares = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = x[i] - mu;
    squares += d * d;
  }
  return static_cast<double>(n) * first - 0.5 * tau * squares;
}

// Normal log-density, vector mean and scalar precision.
FLOOR_KERNEL double normal_vector_mu(const double* x, const double* mu, int n,
                                     double tau) {
  const double first = tessel::log_approx((tau * 0.5) / kPi) * 0.5;
  double squares = 0.0;
  for (int i = 0; i < n; ++i) {
    const double d = x[i] - mu[i];
    squares += d * d;
  }
  return static_cast<double>(n) * first - 0.5 * tau * squares;
}

// Gamma log-density of a scalar, scalar shape and rate.
FLOOR_KERNEL double gamma_scalar(double x, double alpha, double beta) {
  if (x < 0.0) return kNegInf;
  double t = tessel::log_approx(x) * (alpha - 1);
  t = t - beta * x;
  t = t - std::lgamma(alpha);
  return t + tessel::log_approx(beta) * alpha;
}

// Bernoulli log-density, vector probability.
FLOOR_KERNEL double bernoulli_vector(const double* x, const double* p, int n) {
  for (int i = 0; i < n; ++i)
    if (p[i] <= 0.0 || p[i] >= 1.0) return kNegInf;
  for (int i = 0; i < n; ++i)
    if (x[i] < 0.0 || x[i] > 1.0) return kNegInf;
  double sum = 0.0;
  for (int i = 0; i < n; ++i)
    sum += x[i] * tessel::log_approx(p[i]) +
           (1.0 - x[i]) * tessel::log_approx(1.0 - p[i]);
  return sum;
}

// eta = X b through the BLAS, as the fastest hand-written loop would.
FLOOR_KERNEL void product(const double* X, int n, int p, const double* b,
                          double* eta) {
  const char trans = 'N';
  const double one = 1.0, zero = 0.0;
  const arma::blas_int rows = n, cols = p, inc = 1;
  arma::blas::gemv<double>(&trans, &rows, &cols, &one, X, &rows, b, &inc, &zero,
                           eta, &inc);
}

FLOOR_KERNEL void inverse_logit(double* x, int n) {
  for (int i = 0; i < n; ++i) x[i] = 1.0 / (1.0 + std::exp(-x[i]));
}

bool rejects(double lp, double old_lp, double log_hastings) {
  if (std::isnan(lp) || lp == kNegInf) return true;
  const double log_u = std::log(unif_rand());
  return log_u > (lp - old_lp) + log_hastings;
}

}  // namespace

// b ~ N(0, prior_tau) (p), tau ~ Gamma(alpha, beta), y ~ N(X b, tau); starts
// at b = 0, tau = 1 with the sampler's starting scales, every draw kept.
// [[Rcpp::export]]
Rcpp::List floor_linear(const Rcpp::NumericMatrix& X,
                        const Rcpp::NumericVector& y, int iterations,
                        double prior_tau, double alpha, double beta) {
  const int n = X.nrow(), p = X.ncol();
  const double scale_b = std::min(1.0, std::sqrt(2.38 / (double(p) * p)));
  const double scale_tau = 1.0;
  std::vector<double> b(p, 0.0), b_old(p), eta(n, 0.0), eta_old(n);
  double tau = 1.0, tau_old;
  Rcpp::NumericMatrix b_trace(iterations, p);
  Rcpp::NumericVector tau_trace(iterations);
  const double* Xp = X.begin();
  const double* yp = y.begin();
  auto logp = [&]() {
    return normal_scalar(b.data(), p, 0.0, prior_tau) +
           gamma_scalar(tau, alpha, beta) +
           normal_vector_mu(yp, eta.data(), n, tau);
  };
  double lp = logp();
  double accepted = 0;
  for (int it = 0; it < iterations; ++it) {
    const double old_lp = lp;
    std::memcpy(b_old.data(), b.data(), p * sizeof(double));
    tau_old = tau;
    std::memcpy(eta_old.data(), eta.data(), n * sizeof(double));
    for (int j = 0; j < p; ++j) b[j] = b[j] + norm_rand() * scale_b;
    const double from = tau;
    for (long k = 0; k < tessel::kMaxRedraws; ++k) {
      const double candidate = tau + norm_rand() * scale_tau;
      if (!(candidate < 0.0)) {
        tau = candidate;
        break;
      }
    }
    const double h = tessel::positive_hastings(from, tau, scale_tau);
    product(Xp, n, p, b.data(), eta.data());
    lp = logp();
    if (rejects(lp, old_lp, h)) {
      std::memcpy(b.data(), b_old.data(), p * sizeof(double));
      tau = tau_old;
      std::memcpy(eta.data(), eta_old.data(), n * sizeof(double));
      lp = old_lp;
    } else {
      accepted += 1;
    }
    for (int j = 0; j < p; ++j) b_trace(it, j) = b[j];
    tau_trace[it] = tau;
  }
  return Rcpp::List::create(Rcpp::Named("b") = b_trace,
                            Rcpp::Named("tau") = tau_trace,
                            Rcpp::Named("accepted") = accepted);
}

// b ~ N(0, prior_tau) (p), y ~ Bernoulli(1 / (1 + exp(-X b))).
// [[Rcpp::export]]
Rcpp::List floor_logistic(const Rcpp::NumericMatrix& X,
                          const Rcpp::NumericVector& y, int iterations,
                          double prior_tau) {
  const int n = X.nrow(), p = X.ncol();
  const double scale_b = std::min(1.0, std::sqrt(2.38 / (double(p) * p)));
  std::vector<double> b(p, 0.0), b_old(p), prob(n), prob_old(n);
  const double* Xp = X.begin();
  const double* yp = y.begin();
  auto predict = [&]() {
    product(Xp, n, p, b.data(), prob.data());
    inverse_logit(prob.data(), n);
  };
  auto logp = [&]() {
    return normal_scalar(b.data(), p, 0.0, prior_tau) +
           bernoulli_vector(yp, prob.data(), n);
  };
  predict();
  Rcpp::NumericMatrix b_trace(iterations, p);
  double lp = logp();
  double accepted = 0;
  for (int it = 0; it < iterations; ++it) {
    const double old_lp = lp;
    std::memcpy(b_old.data(), b.data(), p * sizeof(double));
    std::memcpy(prob_old.data(), prob.data(), n * sizeof(double));
    for (int j = 0; j < p; ++j) b[j] = b[j] + norm_rand() * scale_b;
    predict();
    lp = logp();
    if (rejects(lp, old_lp, 0.0)) {
      std::memcpy(b.data(), b_old.data(), p * sizeof(double));
      std::memcpy(prob.data(), prob_old.data(), n * sizeof(double));
      lp = old_lp;
    } else {
      accepted += 1;
    }
    for (int j = 0; j < p; ++j) b_trace(it, j) = b[j];
  }
  return Rcpp::List::create(Rcpp::Named("b") = b_trace,
                            Rcpp::Named("accepted") = accepted);
}

// Gibbs sweep of the conjugate regression b ~ N(0, prior_tau I),
// tau ~ Gamma(alpha, beta), y ~ N(X b, tau): b | tau from its normal full
// conditional (Cholesky of tau X'X + prior_tau I, X'X and X'y computed once),
// then the predictor and residuals in one pass each, then tau | b.
// [[Rcpp::export]]
Rcpp::List gibbs_linear(const arma::mat& X, const arma::vec& y, int iterations,
                        double prior_tau, double alpha, double beta) {
  const arma::uword n = X.n_rows, p = X.n_cols;
  const arma::mat XtX = X.t() * X;
  const arma::vec Xty = X.t() * y;
  arma::vec b(p, arma::fill::zeros), z(p), eta(n);
  double tau = 1.0;
  arma::mat b_trace(iterations, p);
  arma::vec tau_trace(iterations);
  arma::mat precision(p, p), L(p, p);
  for (int it = 0; it < iterations; ++it) {
    precision = tau * XtX;
    precision.diag() += prior_tau;
    L = arma::chol(precision, "lower");
    const arma::vec mean = arma::solve(
        arma::trimatu(L.t()), arma::solve(arma::trimatl(L), tau * Xty));
    for (arma::uword j = 0; j < p; ++j) z[j] = norm_rand();
    b = mean + arma::solve(arma::trimatu(L.t()), z);
    product(X.memptr(), static_cast<int>(n), static_cast<int>(p), b.memptr(),
            eta.memptr());
    double ssr = 0.0;
    for (arma::uword i = 0; i < n; ++i) {
      const double r = y[i] - eta[i];
      ssr += r * r;
    }
    tau = R::rgamma(alpha + 0.5 * n, 1.0 / (beta + 0.5 * ssr));
    b_trace.row(it) = b.t();
    tau_trace[it] = tau;
  }
  return Rcpp::List::create(Rcpp::Named("b") = b_trace,
                            Rcpp::Named("tau") = tau_trace);
}
