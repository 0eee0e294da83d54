// conjugate_normal_affine.h: exact Gaussian draws of a normal node whose
// normal children have a mean computed from it by an affine map with data
// coefficients, as an expression such as a[g] + b[g] * x or X %*% b + e;
// and of several such nodes drawn together (alpha + beta * x).
#ifndef TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_AFFINE_H
#define TESSEL_ENGINE_UPDATES_CONJUGATE_NORMAL_AFFINE_H

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/affine_terms.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/conjugate_normal_update.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"

namespace tessel {

/// The mean is read as it stands when the update starts (consistent with
/// every node, since each update refreshes what it moves); b's own part is
/// taken out with the coefficients, so no expression is evaluated here.
/// Rows that read one element each draw the elements one by one;
/// otherwise one system over all of b.
class ConjugateNormalAffine : public Update {
 public:
  ConjugateNormalAffine(Blanket blanket, double* b, arma::uword n,
                        NormalPrior prior, AffineMap map,
                        const arma::Mat<double>& mean, NormalChild child)
      : blanket_(std::move(blanket)),
        b_(b),
        prior_(prior),
        map_(std::move(map)),
        mean_(mean),
        child_(child),
        separable_(map_.separable()),
        elementwise_(separable_ ? n : 0),
        system_(separable_ ? 0 : n) {
    map_.elements = n;
    map_.check();
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      const arma::Mat<double>& y = rows_of(child_.value);
      if (separable_) {
        elementwise_.reset();
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit(
              [&](const auto& t) { elementwise_.add_prior(m, t); });
        });
        child_.precision.visit([&](const auto& t) {
          add_affine_children(elementwise_, map_, mean_, y, b_, t);
        });
        elementwise_.draw(rng, b_);
      } else {
        system_.reset();
        prior_.mean.visit([&](const auto& m) {
          prior_.precision.visit([&](const auto& t) {
            add_independent_normal_prior(system_, m, t);
          });
        });
        child_.precision.visit([&](const auto& t) {
          add_affine_children(system_, map_, mean_, y, b_, t);
        });
        system_.draw(rng, b_);
      }
    });
  }

 private:
  Blanket blanket_;
  double* b_;
  NormalPrior prior_;
  AffineMap map_;
  const arma::Mat<double>& mean_;
  NormalChild child_;
  bool separable_;
  ElementwiseNormal elementwise_;
  GaussianSystem system_;
};

/// One of the nodes drawn together: its storage and its own normal prior.
struct BlockMember {
  double* data;
  arma::uword n;
  NormalPrior prior;
};

/// Several normal nodes entering one normal child's mean through one affine
/// map, drawn together from their joint Gaussian conditional: drawn one at
/// a time, nodes whose columns of the map are nearly collinear (an
/// intercept and an uncentred slope) would barely move. The map's elements
/// number the members' elements one after the other. Elements that share
/// no row, directly or through others, are conditionally independent: each
/// such set is its own system (a[g] + b[g] * x over G groups is G systems
/// of 2, not one of 2G). The blanket saves and restores every member.
class ConjugateNormalBlock : public Update {
 public:
  /// fixed_rows: the child's data and the mean's part outside the members
  /// never move and its precision is a scalar, so A'A and A'(y - rest) are
  /// summed once, at the first step, and a sweep costs O(set size^2).
  ConjugateNormalBlock(Blanket blanket, std::vector<BlockMember> members,
                       AffineMap map, const arma::Mat<double>& mean,
                       NormalChild child, bool fixed_rows = false)
      : blanket_(std::move(blanket)),
        members_(std::move(members)),
        map_(std::move(map)),
        mean_(mean),
        child_(child),
        theta_(total(members_)),
        cached_(fixed_rows && child_.precision.scalar != nullptr) {
    map_.elements = theta_.n_elem;
    map_.check();
    split();
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      const arma::Mat<double>& y = rows_of(child_.value);
      for (GaussianSystem& sys : systems_) sys.reset();
      arma::uword first = 0;
      for (const BlockMember& m : members_) {
        std::copy(m.data, m.data + m.n, theta_.memptr() + first);
        m.prior.mean.visit([&](const auto& mu) {
          m.prior.precision.visit([&](const auto& t) {
            check_operand_size(mu, m.n, "normal prior", "the mean");
            check_operand_size(t, m.n, "normal prior", "the precision");
            for (arma::uword i = 0; i < m.n; ++i) {
              GaussianSystem& sys = systems_[set_[first + i]];
              const arma::uword at = place_[first + i];
              const double w = operand_at(t, i);
              sys.Q.at(at, at) += w;
              sys.r[at] += w * operand_at(mu, i);
            }
          });
        });
        first += m.n;
      }
      if (cached_) {
        if (!primed_) prime(y);
        const double tau = *child_.precision.scalar;
        for (std::size_t c = 0; c < systems_.size(); ++c) {
          GaussianSystem& sys = systems_[c];
          const double* a = cross_Q_[c].memptr();
          double* q = sys.Q.memptr();
          for (arma::uword k = 0; k < sys.Q.n_elem; ++k) q[k] += tau * a[k];
          for (arma::uword k = 0; k < sys.size(); ++k)
            sys.r[k] += tau * cross_r_[c][k];
        }
      } else {
        child_.precision.visit(
            [&](const auto& t) { add_rows(systems_, y, t); });
      }
      // every set drawn before any member is written
      for (std::size_t c = 0; c < systems_.size(); ++c) {
        if (systems_[c].size() == 2)
          draw_pair(rng, systems_[c], draws_[c].memptr());
        else
          systems_[c].draw(rng, draws_[c].memptr());
      }
      for (arma::uword e = 0; e < theta_.n_elem; ++e)
        theta_[e] = draws_[set_[e]][place_[e]];
      first = 0;
      for (const BlockMember& m : members_) {
        std::copy(theta_.memptr() + first, theta_.memptr() + first + m.n,
                  m.data);
        first += m.n;
      }
    });
  }

 private:
  // Adds A' W A and A' W (y - rest) of every row to the sets' systems.
  template <typename Tau>
  void add_rows(std::vector<GaussianSystem>& systems,
                const arma::Mat<double>& y, const Tau& t) {
    for_affine_rows(
        map_, mean_, y, theta_.memptr(), t,
        [&](std::size_t start, std::size_t end, double w, double residual) {
          GaussianSystem& sys = systems[entry_set_[start]];
          double* Q = sys.Q.memptr();
          double* r = sys.r.memptr();
          const arma::uword n = sys.size();
          const double* coef = map_.coef.data();
          const arma::uword* at = entry_place_.data();
          for (std::size_t s = start; s < end; ++s) {
            const double as = w * coef[s];
            const arma::uword es = at[s];
            r[es] += as * residual;
            double* column = Q + es * n;
            for (std::size_t u = start; u < end; ++u)
              column[at[u]] += as * coef[u];
          }
        });
  }

  // The rows' sums with unit weight, from the mean as it stands (theta_
  // gathered): rest is the mean less the members' part.
  void prime(const arma::Mat<double>& y) {
    std::vector<GaussianSystem> sums;
    for (const GaussianSystem& sys : systems_) sums.emplace_back(sys.size());
    add_rows(sums, y, 1.0);
    for (const GaussianSystem& sum : sums) {
      cross_Q_.push_back(sum.Q);
      cross_r_.push_back(sum.r);
    }
    primed_ = true;
  }

  static arma::uword total(const std::vector<BlockMember>& members) {
    arma::uword n = 0;
    for (const BlockMember& m : members) n += m.n;
    return n;
  }

  // A set of two (an intercept and a slope per group) is most common and
  // small enough that a call to LAPACK costs more than its arithmetic: the
  // same draw, mean Q^-1 r plus L'^-1 z with L L' = Q, written out.
  static void draw_pair(RngBase& rng, const GaussianSystem& sys, double* out) {
    const double a = sys.Q.at(0, 0), b = sys.Q.at(1, 0), c = sys.Q.at(1, 1);
    if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(sys.r[0]) ||
        !std::isfinite(sys.r[1]))
      detail::throw_not_positive_definite();
    const double l11 = std::sqrt(a);
    const double l21 = b * (1.0 / l11);
    const double d = c - l21 * l21;
    if (!(d > 0.0) || !std::isfinite(d)) detail::throw_not_positive_definite();
    const double l22 = std::sqrt(d);
    double w0 = sys.r[0] / l11;
    double w1 = (sys.r[1] - l21 * w0) / l22;
    w0 += rng.normal();
    w1 += rng.normal();
    w1 /= l22;
    w0 = (w0 - l21 * w1) / l11;
    if (!std::isfinite(w0) || !std::isfinite(w1))
      detail::throw_not_positive_definite();
    out[0] = w0;
    out[1] = w1;
  }

  // Union-find over the elements, joining those that share a row; each
  // set gets a system, each element its place in it.
  void split() {
    const arma::uword n = theta_.n_elem;
    std::vector<arma::uword> parent(n);
    for (arma::uword e = 0; e < n; ++e) parent[e] = e;
    auto find = [&](arma::uword e) {
      while (parent[e] != e) e = parent[e] = parent[parent[e]];
      return e;
    };
    for (std::size_t t = 1; t < map_.output.size(); ++t)
      if (map_.output[t] == map_.output[t - 1]) {
        const arma::uword a = find(map_.element[t - 1]);
        const arma::uword b = find(map_.element[t]);
        if (a != b) parent[std::max(a, b)] = std::min(a, b);
      }
    set_.assign(n, 0);
    place_.assign(n, 0);
    std::vector<arma::uword> set_of_root(n, n), sizes;
    for (arma::uword e = 0; e < n; ++e) {
      const arma::uword root = find(e);
      if (set_of_root[root] == n) {
        set_of_root[root] = sizes.size();
        sizes.push_back(0);
      }
      set_[e] = set_of_root[root];
      place_[e] = sizes[set_[e]]++;
    }
    for (arma::uword size : sizes) {
      systems_.emplace_back(size);
      draws_.emplace_back(size);
    }
    // each entry's set and place, looked up once rather than every sweep
    entry_set_.resize(map_.element.size());
    entry_place_.resize(map_.element.size());
    for (std::size_t t = 0; t < map_.element.size(); ++t) {
      entry_set_[t] = set_[map_.element[t]];
      entry_place_[t] = place_[map_.element[t]];
    }
  }

  Blanket blanket_;
  std::vector<BlockMember> members_;
  AffineMap map_;
  const arma::Mat<double>& mean_;
  NormalChild child_;
  arma::Col<double> theta_;               // the members' elements, gathered
  std::vector<arma::uword> set_;          // each element's set
  std::vector<arma::uword> place_;        // and its place in the set's system
  std::vector<arma::uword> entry_set_;    // the same for each entry of the
  std::vector<arma::uword> entry_place_;  // map, by its element
  std::vector<GaussianSystem> systems_;
  std::vector<arma::Col<double>> draws_;
  bool cached_;
  bool primed_ = false;
  std::vector<arma::Mat<double>> cross_Q_;  // per set: A'A
  std::vector<arma::Col<double>> cross_r_;  // and A'(y - rest)
};

/// A node drawn in the block of an earlier node's update: its own step
/// does nothing.
class DrawnInBlock : public Update {
 public:
  void step(RngBase&, bool) override {}
};

}  // namespace tessel

#endif
