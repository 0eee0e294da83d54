// polya_gamma_affine.h: normal nodes entering a logit through an affine map
// with data coefficients (plogis(X %*% b + u[g]), plogis(b0 + b1 * x)),
// drawn exactly given Polya-Gamma latent variables.
#ifndef TESSEL_ENGINE_UPDATES_POLYA_GAMMA_AFFINE_H
#define TESSEL_ENGINE_UPDATES_POLYA_GAMMA_AFFINE_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/updates/affine_terms.h"
#include "engine/updates/conjugate_normal.h"
#include "engine/updates/conjugate_normal_affine.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/polya_gamma_logistic.h"
#include "engine/updates/update.h"

namespace tessel {

/// The logit of row k is constant_k plus the map's rows applied to the
/// members' elements, numbered one member after the other. Members marked
/// element-wise (random effects u[g], each row reading one element of
/// them) are drawn element by element given the others; the rest (the
/// coefficients) are drawn together as one Gaussian block. The latent
/// omega_k ~ PG(n_k, eta_k) are drawn once per step, from the current
/// state, and serve every stage: each stage is a Gibbs step of the
/// augmented model, so the whole leaves the posterior invariant. The logit
/// is kept up to date from stage to stage; nothing is evaluated through
/// the expression.
class PolyaGammaAffine : public Update {
 public:
  /// y: the counts, one per row; trials: a scalar or one per row (1 for
  /// Bernoulli data). constant: one value per row. fresh_latent draws the
  /// latent variables again, given the state, before every stage after
  /// the first (each node then has latent draws of its own). Measured
  /// against one draw per step (bench/bench_logit_latent.cpp, a model
  /// shaped as cbpp) it cost 2.7 times as much a step and mixed no
  /// better; the library builds the update without it.
  PolyaGammaAffine(Blanket blanket, std::vector<BlockMember> members,
                   std::vector<bool> elementwise, AffineMap map,
                   arma::Col<double> constant, const arma::Mat<double>& y,
                   LiveOperand trials, bool fresh_latent = false)
      : fresh_latent_(fresh_latent),
        blanket_(std::move(blanket)),
        members_(std::move(members)),
        map_(std::move(map)),
        constant_(std::move(constant)),
        y_(y),
        trials_(trials) {
    if (elementwise.size() != members_.size())
      throw std::logic_error(
          "ERROR: Polya-Gamma update, one flag per member is expected.");
    arma::uword total = 0;
    for (const BlockMember& m : members_) total += m.n;
    map_.elements = total;
    map_.check();
    if (constant_.n_elem != map_.rows || y_.n_elem != map_.rows)
      throw std::logic_error(
          "ERROR: Polya-Gamma update, the data and the logit's constant "
          "must have one value per row.");
    theta_.zeros(total);
    eta_.zeros(map_.rows);
    omega_.zeros(map_.rows);
    kappa_.zeros(map_.rows);
    work_.zeros(map_.rows);
    root_.zeros(map_.rows);
    build_stages(elementwise);
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(
        rng, [&] { trials_.visit([&](const auto& n) { sweep(rng, n); }); });
  }

  const arma::Col<double>& omega() const { return omega_; }

 private:
  // A block stage's rows as a dense matrix when it is not too large,
  // rebuilt never: only its omega-weighted copy changes per step.
  static constexpr arma::uword kDenseLimit = 1u << 24;
  // Up to this many coefficients a row's terms of X' Omega X are summed in
  // the pass that draws its latent variable; past it a BLAS syrk over the
  // weighted rows costs less.
  static constexpr arma::uword kFusedLimit = 48;

  struct Stage {
    std::vector<arma::uword> members;  // indices into members_
    arma::uword first = 0;             // first element in theta_
    arma::uword n = 0;
    bool elementwise = false;
    AffineMap map;            // rows of the logit, local elements
    arma::Mat<double> dense;  // rows x n, or empty
    arma::Mat<double> rows;   // n x rows, for a first block drawn fused
    arma::Mat<double> weighted;
    arma::Col<double> old;  // the elements before the draw
    arma::Col<double> draw;
    ElementwiseNormal separate{0};
    GaussianSystem block{0};
  };

  void build_stages(const std::vector<bool>& elementwise) {
    // the block first, then each element-wise member
    std::vector<arma::uword> start(members_.size());
    arma::uword first = 0;
    for (std::size_t m = 0; m < members_.size(); ++m) {
      start[m] = first;
      first += members_[m].n;
    }
    std::vector<std::vector<arma::uword>> groups;
    std::vector<arma::uword> block;
    for (std::size_t m = 0; m < members_.size(); ++m)
      if (!elementwise[m]) block.push_back(m);
    if (!block.empty()) groups.push_back(block);
    for (std::size_t m = 0; m < members_.size(); ++m)
      if (elementwise[m]) groups.push_back({static_cast<arma::uword>(m)});
    // theta_ holds the members in their order; a stage's elements need not
    // be contiguous there, so each keeps the global element of its locals
    for (const auto& g : groups) {
      stages_.emplace_back();
      Stage& s = stages_.back();
      s.members = g;
      s.elementwise = elementwise[g[0]];
      std::vector<arma::uword> local(theta_.n_elem, theta_.n_elem);
      for (arma::uword m : g) {
        for (arma::uword i = 0; i < members_[m].n; ++i) {
          local[start[m] + i] = s.n;
          ++s.n;
        }
      }
      s.first = stage_first_.size() == 0 ? 0 : stage_first_.back();
      stage_first_.push_back(s.first + s.n);
      s.map.rows = map_.rows;
      s.map.elements = s.n;
      for (std::size_t t = 0; t < map_.output.size(); ++t) {
        const arma::uword e = local[map_.element[t]];
        if (e == theta_.n_elem) continue;
        s.map.output.push_back(map_.output[t]);
        s.map.element.push_back(e);
        s.map.coef.push_back(map_.coef[t]);
      }
      if (s.elementwise && !s.map.separable())
        throw std::logic_error(
            "ERROR: Polya-Gamma update, a node drawn element by element has "
            "rows that read two of its elements.");
      s.old.zeros(s.n);
      s.draw.zeros(s.n);
      if (s.elementwise) {
        s.separate = ElementwiseNormal(s.n);
      } else {
        s.block = GaussianSystem(s.n);
        if (map_.rows * s.n <= kDenseLimit) {
          s.dense.zeros(map_.rows, s.n);
          for (std::size_t t = 0; t < s.map.output.size(); ++t)
            s.dense.at(s.map.output[t], s.map.element[t]) += s.map.coef[t];
          s.weighted.zeros(map_.rows, s.n);
          if (stages_.size() == 1 && s.n <= kFusedLimit) s.rows = s.dense.t();
        }
      }
    }
  }

  template <typename N>
  void sweep(RngBase& rng, const N& trials) {
    const arma::uword rows = map_.rows;
    check_operand_size(trials, rows, "Polya-Gamma update", "the trials");
    // gather the members, in stage order
    arma::uword at = 0;
    for (const Stage& s : stages_)
      for (arma::uword m : s.members) {
        std::copy(members_[m].data, members_[m].data + members_[m].n,
                  theta_.memptr() + at);
        at += members_[m].n;
      }
    // the logit at the current state, then the latent variables
    double* eta = eta_.memptr();
    for (arma::uword k = 0; k < rows; ++k) eta[k] = constant_[k];
    const bool fused = !stages_[0].rows.is_empty();
    for (std::size_t i = fused ? 1 : 0; i < stages_.size(); ++i) {
      const Stage& s = stages_[i];
      const double* theta = theta_.memptr() + s.first;
      for (std::size_t t = 0; t < s.map.output.size(); ++t)
        eta[s.map.output[t]] += s.map.coef[t] * theta[s.map.element[t]];
    }
    if (fused) {
      fused_block(rng, trials, stages_[0]);
    } else {
      for (arma::uword k = 0; k < rows; ++k) {
        const double n = operand_at(trials, k);
        omega_[k] = polya_gamma_draw(rng, detail::pg_trials(n), eta[k]);
        kappa_[k] = y_[k] - 0.5 * n;
      }
    }
    for (std::size_t i = fused ? 1 : 0; i < stages_.size(); ++i) {
      Stage& s = stages_[i];
      double* theta = theta_.memptr() + s.first;
      if (fresh_latent_ && i > 0) {
        for (arma::uword k = 0; k < rows; ++k)
          omega_[k] = polya_gamma_draw(
              rng, detail::pg_trials(operand_at(trials, k)), eta[k]);
      }
      std::copy(theta, theta + s.n, s.old.memptr());
      if (s.elementwise)
        draw_elementwise(rng, s, theta);
      else
        draw_block(rng, s, theta);
      if (i + 1 == stages_.size()) break;  // no later stage reads the logit
      follow(s, theta);
    }
    // every stage drawn before any member is written
    at = 0;
    for (const Stage& s : stages_)
      for (arma::uword m : s.members) {
        std::copy(theta_.memptr() + at, theta_.memptr() + at + members_[m].n,
                  members_[m].data);
        at += members_[m].n;
      }
  }

  // The logit follows a stage's new elements.
  void follow(const Stage& s, const double* theta) {
    double* eta = eta_.memptr();
    const arma::uword rows = map_.rows;
    if (!s.dense.is_empty()) {
      for (arma::uword e = 0; e < s.n; ++e) {
        const double delta = theta[e] - s.old[e];
        if (delta == 0.0) continue;
        const double* x = s.dense.colptr(e);
        for (arma::uword k = 0; k < rows; ++k) eta[k] += x[k] * delta;
      }
    } else {
      for (std::size_t t = 0; t < s.map.output.size(); ++t) {
        const arma::uword e = s.map.element[t];
        eta[s.map.output[t]] += s.map.coef[t] * (theta[e] - s.old[e]);
      }
    }
  }

  // A small block of coefficients (the first stage) in one pass over the
  // rows, each row's coefficients contiguous: the row's logit, its latent
  // draw, and its terms of Q = X' Omega X (lower triangle) and
  // r = X' (kappa - omega rest), rest being the logit less the block's
  // part, which the other stages and the data give. Then the draw, and the
  // logit follows it if a later stage reads it.
  template <typename N>
  void fused_block(RngBase& rng, const N& trials, Stage& s) {
    const arma::uword rows = map_.rows, p = s.n;
    double* theta = theta_.memptr() + s.first;
    std::copy(theta, theta + p, s.old.memptr());
    GaussianSystem& sys = s.block;
    sys.reset();
    double* Q = sys.Q.memptr();
    double* r = sys.r.memptr();
    double* eta = eta_.memptr();
    // rows four at a time into Q: each column of Q loaded and stored once
    // for four rows
    const arma::uword whole = rows - rows % 4;
    for (arma::uword k = 0; k < rows; ++k) {
      const double* x = s.rows.colptr(k);
      double part = 0.0;
      for (arma::uword a = 0; a < p; ++a) part += x[a] * theta[a];
      const double rest = eta[k];
      eta[k] = rest + part;
      const double n = operand_at(trials, k);
      const double w = polya_gamma_draw(rng, detail::pg_trials(n), rest + part);
      omega_[k] = w;
      const double kappa = y_[k] - 0.5 * n;
      kappa_[k] = kappa;
      const double residual = kappa - w * rest;
      for (arma::uword a = 0; a < p; ++a) r[a] += x[a] * residual;
      if (k >= whole) {
        for (arma::uword a = 0; a < p; ++a) {
          const double wx = w * x[a];
          double* column = Q + a * p;
          for (arma::uword b = a; b < p; ++b) column[b] += wx * x[b];
        }
      } else if (k % 4 == 3) {
        const double* x0 = s.rows.colptr(k - 3);
        const double* x1 = s.rows.colptr(k - 2);
        const double* x2 = s.rows.colptr(k - 1);
        const double* x3 = x;
        const double w0 = omega_[k - 3], w1 = omega_[k - 2], w2 = omega_[k - 1],
                     w3 = w;
        for (arma::uword a = 0; a < p; ++a) {
          const double c0 = w0 * x0[a], c1 = w1 * x1[a], c2 = w2 * x2[a],
                       c3 = w3 * x3[a];
          double* column = Q + a * p;
          for (arma::uword b = a; b < p; ++b)
            column[b] += c0 * x0[b] + c1 * x1[b] + c2 * x2[b] + c3 * x3[b];
        }
      }
    }
    detail::symmetrise_lower(Q, p);
    add_priors(s, [&](arma::uword e, double t, double mu) {
      sys.Q.at(e, e) += t;
      sys.r[e] += t * mu;
    });
    sys.draw(rng, s.draw.memptr());
    std::copy(s.draw.begin(), s.draw.end(), theta);
    if (stages_.size() > 1) follow(s, theta);
  }

  template <typename Sys>
  void add_priors(const Stage& s, Sys&& add) {
    arma::uword local = 0;
    for (arma::uword mi : s.members) {
      const BlockMember& m = members_[mi];
      m.prior.mean.visit([&](const auto& mu) {
        m.prior.precision.visit([&](const auto& t) {
          check_operand_size(mu, m.n, "normal prior", "the mean");
          check_operand_size(t, m.n, "normal prior", "the precision");
          for (arma::uword i = 0; i < m.n; ++i)
            add(local + i, operand_at(t, i), operand_at(mu, i));
        });
      });
      local += m.n;
    }
  }

  void draw_elementwise(RngBase& rng, Stage& s, double* theta) {
    ElementwiseNormal& sys = s.separate;
    sys.reset();
    double* q = sys.precision.memptr();
    double* h = sys.weighted_sum.memptr();
    add_priors(s, [&](arma::uword e, double t, double mu) {
      q[e] += t;
      h[e] += t * mu;
    });
    const double* eta = eta_.memptr();
    for (std::size_t t = 0; t < s.map.output.size(); ++t) {
      const arma::uword k = s.map.output[t];
      const arma::uword e = s.map.element[t];
      const double a = s.map.coef[t];
      const double w = omega_[k];
      // the logit less this element's part
      const double rest = eta[k] - a * theta[e];
      q[e] += w * a * a;
      h[e] += a * (kappa_[k] - w * rest);
    }
    sys.draw(rng, s.draw.memptr());
    std::copy(s.draw.begin(), s.draw.end(), theta);
  }

  void draw_block(RngBase& rng, Stage& s, double* theta) {
    GaussianSystem& sys = s.block;
    sys.reset();
    add_priors(s, [&](arma::uword e, double t, double mu) {
      sys.Q.at(e, e) += t;
      sys.r[e] += t * mu;
    });
    const arma::uword rows = map_.rows;
    const double* eta = eta_.memptr();
    if (!s.dense.is_empty()) {
      // r += X' (kappa - omega rest), rest = eta - X theta; Q += X' Omega X
      // by one syrk over the omega-weighted rows
      double* e = work_.memptr();
      for (arma::uword k = 0; k < rows; ++k) e[k] = eta[k];
      for (arma::uword j = 0; j < s.n; ++j) {
        const double* x = s.dense.colptr(j);
        const double b = theta[j];
        if (b == 0.0) continue;
        for (arma::uword k = 0; k < rows; ++k) e[k] -= x[k] * b;
      }
      double* root = root_.memptr();
      for (arma::uword k = 0; k < rows; ++k) {
        e[k] = kappa_[k] - omega_[k] * e[k];
        root[k] = std::sqrt(omega_[k]);
      }
      for (arma::uword j = 0; j < s.n; ++j) {
        const double* x = s.dense.colptr(j);
        double* w = s.weighted.colptr(j);
        double sum = 0.0;
        for (arma::uword k = 0; k < rows; ++k) {
          w[k] = x[k] * root[k];
          sum += x[k] * e[k];
        }
        sys.r[j] += sum;
      }
      if (rows > 0) {
        char uplo = 'L', trans = 'T';
        arma::blas_int bp = static_cast<arma::blas_int>(s.n);
        arma::blas_int bn = static_cast<arma::blas_int>(rows);
        const double one = 1.0;
        arma::blas::syrk(&uplo, &trans, &bp, &bn, &one, s.weighted.memptr(),
                         &bn, &one, sys.Q.memptr(), &bp);
        detail::symmetrise_lower(sys.Q.memptr(), s.n);
      }
    } else {
      const std::size_t m = s.map.output.size();
      for (std::size_t start = 0; start < m;) {
        const arma::uword k = s.map.output[start];
        std::size_t end = start;
        double part = 0.0;
        while (end < m && s.map.output[end] == k) {
          part += s.map.coef[end] * theta[s.map.element[end]];
          ++end;
        }
        const double w = omega_[k];
        const double residual = kappa_[k] - w * (eta[k] - part);
        for (std::size_t a = start; a < end; ++a) {
          const double ca = s.map.coef[a];
          const arma::uword ea = s.map.element[a];
          sys.r[ea] += ca * residual;
          for (std::size_t b = start; b < end; ++b)
            sys.Q.at(s.map.element[b], ea) += w * ca * s.map.coef[b];
        }
        start = end;
      }
    }
    sys.draw(rng, s.draw.memptr());
    std::copy(s.draw.begin(), s.draw.end(), theta);
  }

  bool fresh_latent_;  // latent variables drawn again before each stage
  Blanket blanket_;
  std::vector<BlockMember> members_;
  AffineMap map_;
  arma::Col<double> constant_;
  const arma::Mat<double>& y_;
  LiveOperand trials_;
  arma::Col<double> theta_;  // the members' elements, in stage order
  arma::Col<double> eta_;
  arma::Col<double> omega_;
  arma::Col<double> kappa_;
  arma::Col<double> work_;
  arma::Col<double> root_;
  std::vector<Stage> stages_;
  std::vector<arma::uword> stage_first_;
};

}  // namespace tessel

#endif
