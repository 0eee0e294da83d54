// ordered_probit.h: normal coefficients behind ordered categorical data
// with a probit link, y_i = k when c_{k-1} < z_i <= c_k, z_i ~ N(eta_i, 1),
// eta affine in them with data coefficients, drawn exactly given the
// latent z (Albert and Chib 1993). The cutpoints are not drawn here: their
// own updates move them given the coefficients, the latents integrated
// out, so they do not inherit the latents' slow mixing.
#ifndef TESSEL_ENGINE_UPDATES_ORDERED_PROBIT_H
#define TESSEL_ENGINE_UPDATES_ORDERED_PROBIT_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/rng.h"
#include "engine/updates/affine_terms.h"
#include "engine/updates/conjugate_normal_affine.h"
#include "engine/updates/gaussian.h"
#include "engine/updates/latent_block.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/probit.h"
#include "engine/updates/update.h"

namespace tessel {

/// x ~ N(0, 1) restricted to a < x <= b, exactly, for any a < b (either may
/// be infinite). One-sided intervals are the probit update's tail draw;
/// an interval straddling zero takes plain normal draws when it is wide
/// and a uniform proposal when it is narrow; one on one side of zero takes
/// the tail draw until it lands under b, or, when the interval is narrow
/// beside the tail's scale, a uniform proposal accepted with
/// exp((a^2 - x^2) / 2) (Robert 1995).
/// @throws std::logic_error for bounds that are NaN or not increasing.
inline double interval_truncated_normal(RngBase& rng, double a, double b) {
  if (!(a < b))
    throw std::logic_error(
        "ERROR: ordered probit update, a latent's bounds are not "
        "increasing.");
  const double inf = std::numeric_limits<double>::infinity();
  if (a == -inf && b == inf) return rng.normal();
  if (a == -inf) return -lower_truncated_normal(rng, -b);
  if (b == inf) return lower_truncated_normal(rng, a);
  if (b <= 0.0) return -interval_truncated_normal(rng, -b, -a);
  const double width = b - a;
  if (a < 0.0) {
    if (width >= std::sqrt(2.0 * M_PI)) {
      for (;;) {
        const double x = rng.normal();
        if (x > a && x <= b) return x;
      }
    }
    for (;;) {
      const double x = a + width * rng.uniform();
      if (x > a && rng.uniform() <= std::exp(-0.5 * x * x)) return x;
    }
  }
  // 0 <= a < b: the tail draw's expected tries against the uniform's
  const double root = a < 1e100 ? std::sqrt(a * a + 4.0) : a;
  const double narrow =
      2.0 * std::sqrt(M_E) / (a + root) * std::exp(-a / (a + root));
  if (width >= narrow) {
    for (;;) {
      const double x = lower_truncated_normal(rng, a);
      if (x <= b) return x;
    }
  }
  for (;;) {
    const double x = a + width * rng.uniform();
    if (x > a && rng.uniform() <= std::exp(-0.5 * (x - a) * (x + a))) return x;
  }
}

/// The Gibbs step of the coefficients theta (m elements) of ordered probit
/// data y_i in 1..K with whole-number weights w_i, eta = c + A (theta,
/// rest): w_i latents z_it ~ N(eta_i, 1) truncated to (c_{y_i - 1},
/// c_{y_i}] per row (a weighted row stands for w_i identical rows), then
/// theta Gaussian with precision P = A_theta' W A_theta + Q0, fixed by the
/// data and the prior alone. Its factor is kept until the prior's
/// precision changes; nodes of which each row reads at most one element
/// (random effects u[g]) have a diagonal P. A step is one pass over the
/// map and the latents and allocates nothing.
class OrderedProbitGibbs {
 public:
  /// map: rows are the rows of y, elements number theta (0 .. m - 1) then
  /// the other elements eta reads; constant: c, one value per row;
  /// weights: one per row, or one for all; cutpoints: K - 1.
  /// @throws std::logic_error for a map, constant, categories or weights
  /// that do not fit.
  OrderedProbitGibbs(AffineMap map, arma::uword m, arma::Col<double> constant,
                     const arma::Mat<double>& y,
                     const arma::Mat<double>& weights, arma::uword cutpoints)
      : block_(std::move(map), m, "ordered probit update"),
        m_(m),
        cuts_(cutpoints),
        constant_(std::move(constant)),
        category_(block_.map().rows),
        weight_(block_.map().rows),
        sums_(block_.map().rows),
        rest_(block_.map().rows),
        r_(m),
        draw_(m) {
    if (cuts_ == 0)
      throw std::logic_error(
          "ERROR: ordered probit update, there must be at least one "
          "cutpoint.");
    check_latent_constant("ordered probit update", constant_,
                          block_.map().rows);
    read_data(y, weights);
    block_.build(weight_);
    block_.dense_diagonal();
    bounds_.zeros(cuts_ + 2);
    bounds_[0] = -std::numeric_limits<double>::infinity();
    bounds_[cuts_ + 1] = std::numeric_limits<double>::infinity();
  }

  arma::uword size() const { return m_; }
  arma::uword rows() const { return block_.map().rows; }
  arma::uword cutpoints() const { return cuts_; }
  bool separable() const { return block_.separable(); }
  /// A_theta' W A_theta, cached at construction (its diagonal when
  /// separable).
  const arma::Mat<double>& cross() const { return block_.cross(); }

  /// Draws the latents from theta and the others (all of the map's
  /// elements, in its numbering) and the cutpoints (K - 1 values), rows
  /// and their weights in order, then theta into out (m values) given
  /// them: sum w_i latents, then m normals. mu0 and tau0 hold the prior's
  /// m means and precisions. out is written only when the whole step
  /// succeeds.
  /// @throws std::logic_error for cutpoints that are not finite and
  /// increasing, a latent mean that is not finite or a precision that is
  /// not positive definite.
  void update(RngBase& rng, const double* all, const double* cuts,
              const double* mu0, const double* tau0, double* out) {
    const AffineMap& map = block_.map();
    for (arma::uword k = 0; k < cuts_; ++k) {
      if (!std::isfinite(cuts[k]) || (k > 0 && !(cuts[k] > cuts[k - 1])))
        throw std::logic_error(
            "ERROR: ordered probit update, the cutpoints are not finite "
            "and increasing.");
      bounds_[k + 1] = cuts[k];
    }
    latent_sums(rng, all);
    r_.zeros();
    const std::size_t entries = map.output.size();
    for (std::size_t t = 0; t < entries; ++t) {
      const arma::uword e = map.element[t];
      if (e >= m_) continue;
      const arma::uword k = map.output[t];
      r_[e] += map.coef[t] * (sums_[k] - weight_[k] * rest_[k]);
    }
    for (arma::uword e = 0; e < m_; ++e) r_[e] += tau0[e] * mu0[e];
    block_.draw(rng, r_.memptr(), tau0, draw_.memptr());
    for (arma::uword e = 0; e < m_; ++e)
      if (!std::isfinite(draw_[e])) detail::throw_not_positive_definite();
    for (arma::uword e = 0; e < m_; ++e) out[e] = draw_[e];
  }

 private:
  void read_data(const arma::Mat<double>& y, const arma::Mat<double>& w) {
    const arma::uword N = block_.map().rows;
    if (y.n_elem != N || (w.n_elem != N && w.n_elem != 1))
      throw std::logic_error(
          "ERROR: ordered probit update, the data and weights must hold "
          "one value per row.");
    const double K = static_cast<double>(cuts_ + 1);
    for (arma::uword i = 0; i < N; ++i) {
      const double yi = y[i];
      const double wi = w.n_elem == 1 ? w[0] : w[i];
      if (!(yi >= 1.0) || yi > K || yi != std::floor(yi))
        throw std::logic_error(
            "ERROR: ordered probit update, the data must be categories 1 "
            "to " +
            std::to_string(cuts_ + 1) + ".");
      if (!(wi >= 0.0) || wi != std::floor(wi) || wi > 1e9)
        throw std::logic_error(
            "ERROR: ordered probit update, the weights must be whole "
            "numbers of 0 or more.");
      category_[i] = yi;
      weight_[i] = wi;
    }
  }

  // rest_: eta less theta's part; sums_: each row's latent sum.
  void latent_sums(RngBase& rng, const double* all) {
    const AffineMap& map = block_.map();
    const arma::uword N = map.rows;
    for (arma::uword i = 0; i < N; ++i) {
      rest_[i] = constant_[i];
      sums_[i] = 0.0;  // theta's part of eta first
    }
    const std::size_t entries = map.output.size();
    for (std::size_t t = 0; t < entries; ++t) {
      const double v = map.coef[t] * all[map.element[t]];
      if (map.element[t] < m_)
        sums_[map.output[t]] += v;
      else
        rest_[map.output[t]] += v;
    }
    for (arma::uword i = 0; i < N; ++i) {
      const double mean = rest_[i] + sums_[i];
      if (!std::isfinite(mean))
        throw std::logic_error(
            "ERROR: ordered probit update, a latent mean is not finite.");
      const arma::uword k = static_cast<arma::uword>(category_[i]);
      const double lo = bounds_[k - 1] - mean;
      const double hi = bounds_[k] - mean;
      const int n = static_cast<int>(weight_[i]);
      double sum = 0.0;
      for (int t = 0; t < n; ++t)
        sum += mean + interval_truncated_normal(rng, lo, hi);
      sums_[i] = sum;
    }
  }

  LatentBlock block_;
  arma::uword m_;
  arma::uword cuts_;
  arma::Col<double> constant_;
  arma::Col<double> category_;
  arma::Col<double> weight_;
  arma::Col<double> sums_;
  arma::Col<double> rest_;
  arma::Col<double> bounds_;  // -Inf, the cutpoints, Inf
  arma::Col<double> r_;
  arma::Col<double> draw_;
};

/// The ordered probit update of one normal node: its elements, then the
/// sources', make the map's numbering; the cutpoints are read in place at
/// every step.
class OrderedProbitUpdate : public Update {
 public:
  OrderedProbitUpdate(Blanket blanket, BlockMember member,
                      std::vector<ProbitSource> sources, LiveOperand cutpoints,
                      OrderedProbitGibbs gibbs)
      : blanket_(std::move(blanket)),
        member_(std::move(member)),
        sources_(std::move(sources)),
        cutpoints_(cutpoints),
        gibbs_(std::move(gibbs)) {
    if (member_.n != gibbs_.size())
      throw std::logic_error(
          "ERROR: ordered probit update, the node does not number the "
          "drawn elements.");
    if (!cutpoints_.valid() || cutpoints_.size() != gibbs_.cutpoints())
      throw std::logic_error(
          "ERROR: ordered probit update, the cutpoints do not number the "
          "categories less one.");
    arma::uword all = member_.n;
    for (const ProbitSource& s : sources_) all += s.n;
    all_.zeros(all);
    cuts_.zeros(gibbs_.cutpoints());
    mu0_.zeros(member_.n);
    tau0_.zeros(member_.n);
    draws_.zeros(member_.n);
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      const arma::uword n = member_.n;
      std::copy(member_.data, member_.data + n, all_.memptr());
      member_.prior.mean.visit([&](const auto& mu) {
        check_operand_size(mu, n, "normal prior", "the mean");
        for (arma::uword i = 0; i < n; ++i) mu0_[i] = operand_at(mu, i);
      });
      member_.prior.precision.visit([&](const auto& t) {
        check_operand_size(t, n, "normal prior", "the precision");
        for (arma::uword i = 0; i < n; ++i) tau0_[i] = operand_at(t, i);
      });
      arma::uword at = n;
      for (const ProbitSource& s : sources_) {
        std::copy(s.data, s.data + s.n, all_.memptr() + at);
        at += s.n;
      }
      cutpoints_.visit([&](const auto& c) {
        check_operand_size(c, cuts_.n_elem, "ordered probit", "the cutpoints");
        for (arma::uword k = 0; k < cuts_.n_elem; ++k)
          cuts_[k] = operand_at(c, k);
      });
      gibbs_.update(rng, all_.memptr(), cuts_.memptr(), mu0_.memptr(),
                    tau0_.memptr(), draws_.memptr());
      std::copy(draws_.memptr(), draws_.memptr() + n, member_.data);
    });
  }

 private:
  Blanket blanket_;
  BlockMember member_;
  std::vector<ProbitSource> sources_;
  LiveOperand cutpoints_;
  OrderedProbitGibbs gibbs_;
  arma::Col<double> all_;
  arma::Col<double> cuts_;
  arma::Col<double> mu0_;
  arma::Col<double> tau0_;
  arma::Col<double> draws_;
};

}  // namespace tessel

#endif
