// Tests of the precision draw of a linear regression from kept statistics:
// the residual sum of squares against a sum over the rows in extended
// precision (badly scaled data, collinear columns), and the draw against
// the draw over the rows on the same scripted numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/updates/conjugate_gamma_linear.h"
#include "engine/updates/conjugate_gamma_update.h"
#include "scripted_rng.h"

using tessel::Blanket;
using tessel::LiveOperand;
using tessel_test::ScriptedRng;

namespace {

// ||y - offset - X b||^2 summed over the rows in long double.
double rows_sum(const arma::mat& X, const arma::vec& y, const arma::vec* offset,
                const arma::vec& b) {
  long double ss = 0.0L;
  for (arma::uword i = 0; i < X.n_rows; ++i) {
    long double r = y[i] - (offset == nullptr ? 0.0 : (*offset)[i]);
    for (arma::uword j = 0; j < X.n_cols; ++j)
      r -= static_cast<long double>(X(i, j)) * b[j];
    ss += r * r;
  }
  return static_cast<double>(ss);
}

struct Regression {
  arma::mat X;
  arma::vec y;
  arma::vec fit;  // near the least-squares coefficients
};

// An intercept near 10^6 and a slope on heights near 100 with residuals
// of sd 0.01: y'y is 10^16 times the residual sum of squares.
Regression badly_scaled(arma::uword n) {
  arma::arma_rng::set_seed(4);
  Regression r;
  r.X.set_size(n, 3);
  r.X.col(0).ones();
  r.X.col(1) = 100.0 + arma::randn(n);
  r.X.col(2) = 1e-2 * arma::randn(n);
  r.fit = {1e6, 3.0, -2.0};
  r.y = r.X * r.fit + 0.01 * arma::randn(n);
  return r;
}

}  // namespace

TEST(LinearResidualSquares, KeepsTheDigitsTheExpandedFormLoses) {
  const Regression r = badly_scaled(2000);
  tessel::LinearResidualSquares rss;
  rss.compute(r.X, r.y, nullptr);
  ASSERT_TRUE(rss.cached());
  const arma::vec xty = r.X.t() * r.y;
  const arma::mat xtx = r.X.t() * r.X;
  // at the fit, a little off it, and far from it
  for (double step : {0.0, 1e-6, 1e-3, 1.0}) {
    const arma::vec b = r.fit + step * arma::vec{1.0, -1e-2, 10.0};
    const double exact = rows_sum(r.X, r.y, nullptr, b);
    const double expanded = arma::dot(r.y, r.y) - 2.0 * arma::dot(b, xty) +
                            arma::as_scalar(b.t() * xtx * b);
    EXPECT_NEAR(rss.at(b.memptr()), exact, 1e-8 * exact) << "step " << step;
    if (step < 1e-3) {
      // the case is one the expanded form cannot do
      EXPECT_GT(std::fabs(expanded - exact), 1e-2 * exact) << "step " << step;
    }
  }
}

TEST(LinearResidualSquares, SumsOverTheRowsWhenTheColumnsAreCollinear) {
  // Collinear columns, and fewer rows than columns: no Cholesky factor;
  // the offset is taken out either way.
  arma::arma_rng::set_seed(6);
  arma::mat collinear = arma::randn(50, 3);
  collinear.col(2) = 2.0 * collinear.col(0);
  arma::mat wide = arma::randn(3, 5);
  for (arma::mat* X : {&collinear, &wide}) {
    const arma::vec y = arma::randn(X->n_rows);
    const arma::vec offset = arma::randn(X->n_rows);
    tessel::LinearResidualSquares rss;
    rss.compute(*X, y, &offset);
    EXPECT_FALSE(rss.cached());
    const arma::vec b = arma::randn(X->n_cols);
    const double exact = rows_sum(*X, y, &offset, b);
    EXPECT_NEAR(rss.at(b.memptr()), exact, 1e-12 * exact);
  }
  tessel::LinearResidualSquares rss;
  EXPECT_THROW(rss.compute(collinear, arma::vec(49), nullptr),
               std::logic_error);
}

TEST(ConjugateGammaLinear, DrawsAsTheUpdateOverTheRows) {
  // The same scripted numbers through both updates, with the coefficients
  // moved between steps: the same draws to rounding, fixed offset or none.
  Regression r = badly_scaled(500);
  arma::arma_rng::set_seed(8);
  const arma::vec offset = arma::randn(500);
  for (const arma::vec* off :
       {static_cast<const arma::vec*>(nullptr), &offset}) {
    arma::vec b = r.fit;
    arma::mat mu(500, 1);
    double tau_rows = 1.0, tau_fit = 1.0;
    const double a = 0.01, rate = 0.01;
    tessel::DynamicStochastic<double> node_rows(tau_rows), node_fit(tau_fit);
    tessel::ConjugateGammaUpdate over_rows(
        Blanket(&node_rows, {}, {}), &tau_rows, 1, LiveOperand::of(a),
        LiveOperand::of(rate),
        {tessel::PrecisionChild{LiveOperand::of(r.y), LiveOperand::of(mu)}});
    arma::mat response(r.y);
    arma::mat offset_rows;
    if (off != nullptr) offset_rows = *off;
    tessel::LinearResidualSquares rss;
    rss.compute(r.X, response, off == nullptr ? nullptr : &offset_rows);
    tessel::ConjugateGammaLinear from_fit(Blanket(&node_fit, {}, {}), &tau_fit,
                                          LiveOperand::of(a),
                                          LiveOperand::of(rate), b, rss, 500);
    ScriptedRng rng_rows, rng_fit;
    rng_rows.push_normals({0.3, -1.2, 0.8, 2.0});
    rng_fit.push_normals({0.3, -1.2, 0.8, 2.0});
    rng_rows.repeat(0.1, 0.4);
    rng_fit.repeat(0.1, 0.4);
    for (int k = 0; k < 4; ++k) {
      b += 1e-4 * arma::vec{1.0, -0.01, 50.0} * (k - 1.5);
      mu = r.X * b;
      if (off != nullptr) mu += *off;
      over_rows.step(rng_rows, false);
      from_fit.step(rng_fit, false);
      EXPECT_NEAR(tau_fit, tau_rows, 1e-9 * tau_rows) << "step " << k;
    }
    EXPECT_EQ(rng_fit.normal_draws, rng_rows.normal_draws);
    EXPECT_EQ(rng_fit.uniform_draws, rng_rows.uniform_draws);
  }
  // statistics of other coefficients are refused
  tessel::LinearResidualSquares rss;
  rss.compute(r.X, r.y, nullptr);
  double tau = 1.0;
  tessel::DynamicStochastic<double> node(tau);
  const arma::vec two(2, arma::fill::zeros);
  const double a = 1.0;
  EXPECT_THROW(tessel::ConjugateGammaLinear(Blanket(&node, {}, {}), &tau,
                                            LiveOperand::of(a),
                                            LiveOperand::of(a), two, rss, 500),
               std::logic_error);
}
