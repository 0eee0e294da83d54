// conjugate_mvnormal.h: exact draws of multivariate normal rows (a vector,
// or one row per group) from their Gaussian conditionals, and of a Wishart
// precision from its Wishart conditional.
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_MVNORMAL_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_MVNORMAL_H

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "distributions/spd.h"
#include "engine/blanket.h"
#include "engine/updates/affine_terms.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"
#include "engine/updates/variates.h"

namespace tessel {

namespace detail {

// Whether an operand fits rows of K: one value, K, or G * K.
inline void check_row_operand(double, arma::uword, arma::uword, const char*,
                              const char*) {}
inline void check_row_operand(const arma::Mat<double>& v, arma::uword G,
                              arma::uword K, const char* update,
                              const char* what) {
  if (v.n_elem != 1 && v.n_elem != K && v.n_elem != G * K)
    throw std::logic_error(std::string("ERROR: ") + update + ", " + what +
                           " has " + std::to_string(v.n_elem) +
                           " elements for rows of " + std::to_string(K) + ".");
}

// Component k of row g of an operand over G rows of K: one value is every
// component, K values are shared by every row, G * K are column-major.
inline double row_at(double v, arma::uword, arma::uword, arma::uword,
                     arma::uword) {
  return v;
}
inline double row_at(const arma::Mat<double>& v, arma::uword g, arma::uword k,
                     arma::uword G, arma::uword K) {
  if (v.n_elem == 1) return v[0];
  if (v.n_elem == K) return v[k];
  return v[g + k * G];
}

inline void check_square(const arma::Mat<double>& m, arma::uword K,
                         const char* update, const char* what) {
  if (m.n_rows != K || m.n_cols != K)
    throw std::logic_error(std::string("ERROR: ") + update + ", " + what +
                           " must be " + std::to_string(K) + " x " +
                           std::to_string(K) + ".");
}

}  // namespace detail

/// Rows b_g ~ N(mu_g, tau^-1), tau K x K shared by every row: each row's
/// system gains tau and tau mu_g. mu is one value, K shared or G x K.
/// @throws std::logic_error for operands of other sizes.
template <typename Mu>
inline void add_mvnormal_prior(GroupedGaussianSystems& sys, const Mu& mu,
                               const arma::Mat<double>& tau) {
  const arma::uword G = sys.groups(), K = sys.size();
  detail::check_row_operand(mu, G, K, "conjugate mvnormal", "the prior mean");
  detail::check_square(tau, K, "conjugate mvnormal", "the prior precision");
  for (arma::uword g = 0; g < G; ++g) {
    double* Q = sys.Q.slice_memptr(g);
    double* r = sys.r.colptr(g);
    for (arma::uword k = 0; k < K; ++k) {
      const double m = detail::row_at(mu, g, k, G, K);
      const double* t = tau.colptr(k);
      for (arma::uword i = 0; i < K; ++i) {
        Q[i + k * K] += t[i];
        r[i] += t[i] * m;
      }
    }
  }
}

/// Multivariate normal children y_r ~ N(b_g, T^-1) of rows b (G x K), T a
/// K x K precision: with one row of b (G = 1) every row of y reads it,
/// otherwise y has b's shape and reads it row by row. One pass over y.
/// @throws std::logic_error for shapes that do not match.
inline void add_mvnormal_children(GroupedGaussianSystems& sys,
                                  const arma::Mat<double>& y,
                                  const arma::Mat<double>& T, double* sum) {
  const arma::uword G = sys.groups(), K = sys.size();
  detail::check_square(T, K, "conjugate mvnormal", "the children's precision");
  if (K == 0 || y.n_elem % K != 0 || (G > 1 && y.n_elem != G * K))
    throw std::logic_error("ERROR: conjugate mvnormal, the children hold " +
                           std::to_string(y.n_elem) + " values for rows of " +
                           std::to_string(K) + ".");
  const arma::uword rows = y.n_elem / K;
  const double* v = y.memptr();
  if (G == 1) {
    // sum of the child's rows, then T times it
    std::fill(sum, sum + K, 0.0);
    for (arma::uword k = 0; k < K; ++k)
      for (arma::uword r = 0; r < rows; ++r) sum[k] += v[r + k * rows];
    double* Q = sys.Q.slice_memptr(0);
    double* rv = sys.r.colptr(0);
    const double n = static_cast<double>(rows);
    for (arma::uword k = 0; k < K; ++k) {
      const double* t = T.colptr(k);
      for (arma::uword i = 0; i < K; ++i) {
        Q[i + k * K] += n * t[i];
        rv[i] += t[i] * sum[k];
      }
    }
    return;
  }
  for (arma::uword g = 0; g < G; ++g) {
    double* Q = sys.Q.slice_memptr(g);
    double* rv = sys.r.colptr(g);
    for (arma::uword k = 0; k < K; ++k) {
      const double* t = T.colptr(k);
      const double yk = v[g + k * G];
      for (arma::uword i = 0; i < K; ++i) {
        Q[i + k * K] += t[i];
        rv[i] += t[i] * yk;
      }
    }
  }
}

/// The prior of rows drawn together: multivariate normal (mean one value,
/// K or G x K, precision K x K) or independent normal elements (mean and
/// precision one value or G x K).
struct RowsPrior {
  LiveOperand mean;
  LiveOperand precision;
  bool correlated = true;
};

/// Normal children reading the rows through a grouped predictor: row i of
/// the child has mean x_i' b[group_i, ].
struct GroupedRowsChild {
  const arma::Mat<double>* X = nullptr;
  arma::uvec group;
  NormalChild child;
  bool fixed_response = false;
};

/// A normal child whose mean is affine in the rows with data coefficients
/// (an expression such as B[g, 1] + B[g, 2] * x): each row of the mean
/// reads elements of one row of b only. The mean is read as it stands.
struct AffineRowsChild {
  AffineMap map;
  const arma::Mat<double>* mean = nullptr;
  NormalChild child;
};

/// A multivariate normal child with the rows as its mean.
struct MvnormalMeanChild {
  LiveOperand value;
  const arma::Mat<double>* precision = nullptr;
};

/// Rows of b (G x K column-major; a vector of K is one row) drawn exactly
/// from their Gaussian conditionals, independent given everything else:
/// row g's precision is the prior's plus its children's, factored once by
/// Cholesky, and the draw is two triangular solves (no inverse). With data
/// X and a scalar precision, each row's X_g' X_g is kept from the start,
/// and X_g' y_g too when the response is data, so a sweep costs O(G K^2)
/// plus the factors, whatever the number of rows of X (O(N K) more when
/// the response moves). Rows read through an affine expression add their
/// terms in one pass over the mean. Allocates nothing per sweep.
class ConjugateMvnormalRows : public Update {
 public:
  ConjugateMvnormalRows(Blanket blanket, double* b, arma::uword groups,
                        arma::uword k, RowsPrior prior,
                        std::unique_ptr<GroupedRowsChild> grouped,
                        std::vector<MvnormalMeanChild> children,
                        std::unique_ptr<AffineRowsChild> affine = nullptr)
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        grouped_(std::move(grouped)),
        children_(std::move(children)),
        affine_(std::move(affine)),
        systems_(groups, k),
        cross_(grouped_ ? groups : 0, grouped_ ? k : 0),
        cached_(false),
        factor_(k, k),
        work_(k),
        sum_(k),
        staged_(groups * k) {
    if (prior_.correlated && prior_.precision.array == nullptr)
      throw std::logic_error(
          "ERROR: conjugate mvnormal, a multivariate normal prior needs a "
          "precision matrix.");
    for (const MvnormalMeanChild& c : children_)
      if (c.precision == nullptr || c.value.array == nullptr)
        throw std::logic_error(
            "ERROR: conjugate mvnormal, a child needs its values and a "
            "precision matrix.");
    if (affine_) check_affine(groups, k);
    if (grouped_) {
      const GroupedRowsChild& g = *grouped_;
      // X'X is kept whenever the precision is one number; X'y too when the
      // response is data, else it is summed again at every sweep (O(N K)).
      cached_ = g.child.precision.scalar != nullptr;
      refresh_ = cached_ && !g.fixed_response;
      if (cached_)
        cross_.compute(*g.X, rows_of(g.child.value), nullptr, g.group);
    }
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      systems_.reset();
      if (prior_.correlated) {
        prior_.mean.visit([&](const auto& m) {
          add_mvnormal_prior(systems_, m, *prior_.precision.array);
        });
      } else {
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit([&](const auto& t) {
            add_independent_normal_prior(systems_, m, t);
          });
        });
      }
      if (grouped_) {
        const GroupedRowsChild& g = *grouped_;
        if (cached_) {
          if (refresh_)
            cross_.refresh_response(*g.X, rows_of(g.child.value), nullptr,
                                    g.group);
          cross_.add_to(systems_, *g.child.precision.scalar);
        } else {
          g.child.precision.visit([&](const auto& t) {
            add_grouped_normal_children(systems_, *g.X, rows_of(g.child.value),
                                        nullptr, g.group, t);
          });
        }
      }
      for (const MvnormalMeanChild& c : children_)
        add_mvnormal_children(systems_, *c.value.array, *c.precision,
                              sum_.memptr());
      const arma::uword G = systems_.groups(), K = systems_.size();
      if (affine_) add_affine(G, K);
      for (arma::uword g = 0; g < G; ++g)
        detail::draw_canonical(rng, K, systems_.Q.slice_memptr(g),
                               systems_.r.colptr(g), factor_.memptr(),
                               work_.memptr(), staged_.memptr() + g, G);
      std::copy(staged_.memptr(), staged_.memptr() + staged_.n_elem, b_);
    });
  }

 private:
  /// Every row of the mean must read one row of b: its elements' group is
  /// element % G.
  void check_affine(arma::uword G, arma::uword K) {
    AffineMap& map = affine_->map;
    map.elements = G * K;
    map.check();
    if (affine_->mean == nullptr || affine_->mean->n_elem != map.rows)
      throw std::logic_error(
          "ERROR: conjugate mvnormal, the affine mean does not match its "
          "map.");
    for (std::size_t t = 1; t < map.output.size(); ++t)
      if (map.output[t] == map.output[t - 1] &&
          map.element[t] % G != map.element[t - 1] % G)
        throw std::logic_error(
            "ERROR: conjugate mvnormal, a row of the mean reads two rows of "
            "the node.");
  }

  /// Row k of the mean adds w a a' and w a (y_k - rest_k) to the system
  /// of the row of b it reads, a its coefficients on that row.
  void add_affine(arma::uword G, arma::uword K) {
    const AffineRowsChild& c = *affine_;
    const AffineMap& A = c.map;
    c.child.precision.visit([&](const auto& t) {
      for_affine_rows(
          A, *c.mean, rows_of(c.child.value), b_, t,
          [&](std::size_t start, std::size_t end, double w, double residual) {
            const arma::uword g = A.element[start] % G;
            double* Q = systems_.Q.slice_memptr(g);
            double* r = systems_.r.colptr(g);
            for (std::size_t s = start; s < end; ++s) {
              const double as = w * A.coef[s];
              const arma::uword cs = A.element[s] / G;
              r[cs] += as * residual;
              for (std::size_t u = start; u < end; ++u)
                Q[A.element[u] / G + cs * K] += as * A.coef[u];
            }
          });
    });
  }

  Blanket blanket_;
  double* b_;
  RowsPrior prior_;
  std::unique_ptr<GroupedRowsChild> grouped_;
  std::vector<MvnormalMeanChild> children_;
  std::unique_ptr<AffineRowsChild> affine_;
  GroupedGaussianSystems systems_;
  GroupedCrossProducts cross_;
  bool cached_;
  bool refresh_ = false;
  arma::Mat<double> factor_;
  arma::Col<double> work_;
  arma::Col<double> sum_;
  arma::Col<double> staged_;  // the draw, kept back until every row passes
};

/// A multivariate normal child of a Wishart precision: its rows and their
/// mean (one value, K shared, or the child's shape).
struct WishartChild {
  LiveOperand value;
  LiveOperand mean;
};

/// Draws W ~ Wishart(df, R) in the parameterisation of the Wishart node
/// (density proportional to |W|^((df - K - 1) / 2) exp(-tr(R W) / 2), mean
/// df R^-1) by the Bartlett decomposition: R = L L', A lower triangular
/// with A_jj^2 ~ chi-square(df - j) (j from 0) and A_ij ~ N(0, 1) below
/// the diagonal, W = L^-T A A' L^-1, L^-T A by back-substitution (no
/// inverse). Draws column by column: the chi-square, then the normals
/// below it. factor, a and m are K x K workspaces; out is written only on
/// success.
/// @throws std::logic_error when R is not symmetric positive definite or
/// df is not above K - 1, or the draw is not finite.
inline void wishart_draw(RngBase& rng, const arma::Mat<double>& R, double df,
                         arma::Mat<double>& factor, arma::Mat<double>& a,
                         arma::Mat<double>& m, arma::Mat<double>& out) {
  const arma::uword K = R.n_rows;
  if (!(df > static_cast<double>(K) - 1.0) || !std::isfinite(df))
    throw std::logic_error(
        "ERROR: Wishart draw, the degrees of freedom must exceed K - 1.");
  if (!lower_cholesky(R, factor))
    throw std::logic_error(
        "ERROR: Wishart draw, the scale matrix is not symmetric positive "
        "definite, or not finite.");
  a.zeros();
  for (arma::uword j = 0; j < K; ++j) {
    a(j, j) = std::sqrt(
        2.0 * gamma_draw(rng, 0.5 * (df - static_cast<double>(j)), 1.0));
    for (arma::uword i = j + 1; i < K; ++i) a(i, j) = rng.normal();
  }
  // m = L^-T a: L' m = a, column by column from the last row up.
  for (arma::uword c = 0; c < K; ++c)
    for (arma::uword i = K; i-- > 0;) {
      double s = a(i, c);
      for (arma::uword k = i + 1; k < K; ++k) s -= factor(k, i) * m(k, c);
      m(i, c) = s / factor(i, i);
    }
  for (arma::uword j = 0; j < K; ++j)
    for (arma::uword i = j; i < K; ++i) {
      double v = 0.0;
      for (arma::uword k = 0; k < K; ++k) v += m(i, k) * m(j, k);
      if (!std::isfinite(v))
        throw std::logic_error("ERROR: Wishart draw, the draw is not finite.");
      a(i, j) = v;  // a is free again: the lower triangle of the draw
    }
  for (arma::uword j = 0; j < K; ++j)
    for (arma::uword i = j; i < K; ++i) {
      out(i, j) = a(i, j);
      out(j, i) = a(i, j);
    }
}

/// A Wishart precision W (K x K) of multivariate normal children: its
/// conditional is Wishart with scale R + sum_r (y_r - mu_r)(y_r - mu_r)'
/// and df + (rows of the children) degrees of freedom, drawn exactly. One
/// pass over the children's rows, nothing allocated per sweep.
class ConjugateWishart : public Update {
 public:
  ConjugateWishart(Blanket blanket, arma::Mat<double>& w, LiveOperand scale,
                   LiveOperand df, std::vector<WishartChild> children)
      : blanket_(std::move(blanket)),
        w_(w),
        scale_(scale),
        df_(df),
        children_(std::move(children)),
        sum_(w.n_rows, w.n_rows),
        factor_(w.n_rows, w.n_rows),
        a_(w.n_rows, w.n_rows),
        m_(w.n_rows, w.n_rows),
        d_(w.n_rows) {
    if (scale_.array == nullptr || df_.scalar == nullptr)
      throw std::logic_error(
          "ERROR: conjugate Wishart, the prior needs a scale matrix and one "
          "degrees of freedom.");
    for (const WishartChild& c : children_)
      if (c.value.array == nullptr)
        throw std::logic_error(
            "ERROR: conjugate Wishart, a child must hold rows of values.");
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      const arma::uword K = w_.n_rows;
      const arma::Mat<double>& R = *scale_.array;
      detail::check_square(R, K, "conjugate Wishart", "the scale matrix");
      sum_ = R;
      double rows_seen = 0.0;
      for (const WishartChild& c : children_) {
        const arma::Mat<double>& y = *c.value.array;
        if (K == 0 || y.n_elem % K != 0)
          throw std::logic_error("ERROR: conjugate Wishart, a child holds " +
                                 std::to_string(y.n_elem) +
                                 " values for rows of " + std::to_string(K) +
                                 ".");
        const arma::uword rows = y.n_elem / K;
        c.mean.visit([&](const auto& mu) {
          detail::check_row_operand(mu, rows, K, "conjugate Wishart",
                                    "a child's mean");
          for (arma::uword r = 0; r < rows; ++r) {
            for (arma::uword k = 0; k < K; ++k)
              d_[k] = y[r + k * rows] - detail::row_at(mu, r, k, rows, K);
            for (arma::uword j = 0; j < K; ++j)
              for (arma::uword i = j; i < K; ++i) sum_(i, j) += d_[i] * d_[j];
          }
        });
        rows_seen += static_cast<double>(rows);
      }
      detail::symmetrise_lower(sum_.memptr(), K);
      wishart_draw(rng, sum_, *df_.scalar + rows_seen, factor_, a_, m_, w_);
    });
  }

 private:
  Blanket blanket_;
  arma::Mat<double>& w_;
  LiveOperand scale_;
  LiveOperand df_;
  std::vector<WishartChild> children_;
  arma::Mat<double> sum_;
  arma::Mat<double> factor_;
  arma::Mat<double> a_;
  arma::Mat<double> m_;
  arma::Col<double> d_;
};

}  // namespace tessel

#endif
