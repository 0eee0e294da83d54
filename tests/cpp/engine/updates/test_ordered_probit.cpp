// Tests of the ordered probit update: the interval-truncated normal draw
// and the coefficients' Gibbs step against quadrature.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/updates/ordered_probit.h"
#include "std_rng.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// P(X > x) without cancellation in the upper tail
double upper(double x) { return 0.5 * std::erfc(x / std::sqrt(2.0)); }

// P(a < X <= x) / P(a < X <= b), from the side where it does not cancel
double interval_cdf(double x, double a, double b) {
  if (a >= 0.0) return (upper(a) - upper(x)) / (upper(a) - upper(b));
  return (Phi(x) - Phi(a)) / (Phi(b) - Phi(a));
}

tessel::AffineMap column_map(const std::vector<double>& x) {
  tessel::AffineMap map;
  map.rows = x.size();
  map.elements = 1;
  for (std::size_t i = 0; i < x.size(); ++i) {
    map.output.push_back(i);
    map.element.push_back(0);
    map.coef.push_back(x[i]);
  }
  return map;
}

arma::Mat<double> column(const std::vector<double>& v) {
  arma::Mat<double> out(v.size(), 1);
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i];
  return out;
}

}  // namespace

TEST(OrderedProbitLatent, IntervalDrawsFollowTheTruncatedNormal) {
  // every branch: one-sided both ways, straddling zero wide and narrow,
  // one side of zero by the tail draw and by the uniform proposal, far out
  struct Case {
    double a, b;
  };
  const std::vector<Case> cases = {{-kInf, kInf}, {-kInf, -1.3}, {0.7, kInf},
                                   {-0.4, 0.3},   {-1.5, 2.5},   {0.2, 4.0},
                                   {3.0, 3.05},   {-2.1, -2.0},  {8.0, 9.0},
                                   {30.0, 30.01}, {-6.0, -5.99}, {1e-3, 0.6}};
  tessel_test::StdRng rng(17);
  const int n = 20000;
  for (const Case& c : cases) {
    std::vector<double> x(n);
    for (int i = 0; i < n; ++i)
      x[i] = tessel::interval_truncated_normal(rng, c.a, c.b);
    std::sort(x.begin(), x.end());
    EXPECT_GT(x.front(), c.a) << c.a << " " << c.b;
    EXPECT_LE(x.back(), c.b) << c.a << " " << c.b;
    double d = 0.0;
    for (int i = 0; i < n; ++i) {
      const double F = (c.a == -kInf && c.b == kInf)
                           ? Phi(x[i])
                           : (c.a == -kInf ? Phi(x[i]) / Phi(c.b)
                                           : interval_cdf(x[i], c.a, c.b));
      d = std::max({d, std::fabs(F - i / double(n)),
                    std::fabs(F - (i + 1) / double(n))});
    }
    EXPECT_LT(d, 1.95 / std::sqrt(double(n))) << c.a << " " << c.b;
  }
  EXPECT_THROW(tessel::interval_truncated_normal(rng, 1.0, 1.0),
               std::logic_error);
  EXPECT_THROW(tessel::interval_truncated_normal(rng, NAN, 1.0),
               std::logic_error);
}

// One coefficient, four categories between fixed cutpoints, N(0.2, 1 / 0.4)
// prior: the chain's mean and second moment against quadrature, for the
// rows one by one and as weighted patterns of the same rows.
TEST(OrderedProbitGibbs, OneCoefficientMatchesQuadrature) {
  const std::vector<double> x = {-1.0, -0.5, 0.0, 0.5, 1.0, 1.5, 2.0, -2.0};
  const std::vector<double> y = {1, 1, 2, 3, 2, 4, 4, 1};
  const std::vector<double> w = {2, 1, 3, 1, 2, 1, 2, 1};
  const std::vector<double> cuts = {-0.8, 0.4, 1.1};
  const double mu0 = 0.2, tau0 = 0.4;
  auto loglik = [&](double b) {
    double s = -0.5 * tau0 * (b - mu0) * (b - mu0);
    for (std::size_t i = 0; i < x.size(); ++i) {
      const int k = static_cast<int>(y[i]);
      const double hi = k == 4 ? kInf : cuts[k - 1] - b * x[i];
      const double lo = k == 1 ? -kInf : cuts[k - 2] - b * x[i];
      s += w[i] * std::log(Phi(hi) - Phi(lo));
    }
    return s;
  };
  double z = 0.0, s1 = 0.0, s2 = 0.0;
  for (double b = -6.0; b <= 6.0; b += 1e-3) {
    const double p = std::exp(loglik(b));
    z += p;
    s1 += p * b;
    s2 += p * b * b;
  }
  // the weighted rows expanded
  std::vector<double> xe, ye;
  for (std::size_t i = 0; i < x.size(); ++i)
    for (int t = 0; t < w[i]; ++t) {
      xe.push_back(x[i]);
      ye.push_back(y[i]);
    }
  struct Form {
    std::vector<double> x, y, w;
  };
  const std::vector<Form> forms = {{x, y, w}, {xe, ye, {1.0}}};
  for (const Form& f : forms) {
    tessel::OrderedProbitGibbs gibbs(
        column_map(f.x), 1, arma::Col<double>(f.x.size(), arma::fill::zeros),
        column(f.y), column(f.w), 3);
    EXPECT_TRUE(gibbs.separable());
    tessel_test::StdRng rng(5);
    double b = 0.0;
    std::vector<double> first, second;
    for (int s = 0; s < 100000; ++s) {
      gibbs.update(rng, &b, cuts.data(), &mu0, &tau0, &b);
      first.push_back(b);
      second.push_back(b * b);
    }
    const tessel_test::ChainMean m1 = tessel_test::batch_mean(first);
    const tessel_test::ChainMean m2 = tessel_test::batch_mean(second);
    EXPECT_NEAR(m1.mean, s1 / z, 4.0 * m1.se) << f.x.size();
    EXPECT_NEAR(m2.mean, s2 / z, 4.0 * m2.se) << f.x.size();
  }
}

TEST(OrderedProbitGibbs, RefusesWhatDoesNotFit) {
  const std::vector<double> x = {0.5, -0.5};
  const arma::Col<double> c(2, arma::fill::zeros);
  // a category above K, a weight that is not whole
  EXPECT_THROW(tessel::OrderedProbitGibbs(column_map(x), 1, c, column({1, 4}),
                                          column({1}), 2),
               std::logic_error);
  EXPECT_THROW(tessel::OrderedProbitGibbs(column_map(x), 1, c, column({1, 2}),
                                          column({1, 0.5}), 2),
               std::logic_error);
  tessel::OrderedProbitGibbs gibbs(column_map(x), 1, c, column({1, 3}),
                                   column({1}), 2);
  tessel_test::StdRng rng(1);
  const double down[] = {0.5, 0.5}, mu0 = 0.0, tau0 = 1.0;
  double b = 0.3;
  EXPECT_THROW(gibbs.update(rng, &b, down, &mu0, &tau0, &b), std::logic_error);
  EXPECT_EQ(b, 0.3);
}
