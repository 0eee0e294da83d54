// probit.h: normal coefficients behind y ~ Binomial(n, Phi(eta)) (Bernoulli:
// n = 1), eta affine in them with data coefficients, drawn exactly given
// truncated-normal latent variables (Albert and Chib 1993).
#ifndef TESSEL_ENGINE_UPDATES_PROBIT_H
#define TESSEL_ENGINE_UPDATES_PROBIT_H

#include <algorithm>
#include <cmath>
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
#include "engine/updates/update.h"

namespace tessel {

/// x ~ N(0, 1) restricted to x >= a, exactly, for any finite a. Below 0.25
/// plain normal draws until one lands above a (at least 40% do); above,
/// an exponential proposal shifted to a with the rate that maximises its
/// acceptance, which is 0.76 at a = 0 and tends to one in the far tail
/// (Robert 1995): two uniforms a try.
/// @throws std::logic_error for a that is not finite.
inline double lower_truncated_normal(RngBase& rng, double a) {
  if (!std::isfinite(a))
    throw std::logic_error(
        "ERROR: probit update, a latent mean is not finite.");
  if (a < 0.25) {
    for (;;) {
      const double x = rng.normal();
      if (x >= a) return x;
    }
  }
  // halves first: a + hypot(a, 2) overflows near the largest double
  const double rate = 0.5 * a + 0.5 * std::hypot(a, 2.0);
  for (;;) {
    const double x = a - std::log(rng.uniform()) / rate;
    const double d = x - rate;
    if (rng.uniform() <= std::exp(-0.5 * d * d)) return x;
  }
}

/// The Gibbs step of the coefficients theta (m elements) of
/// y_i ~ Binomial(n_i, Phi(eta_i)), eta = c + A (theta, rest): one latent
/// z_it ~ N(eta_i, 1) per trial, positive for the y_i successes and
/// negative for the others; given them theta is Gaussian with precision
/// A_theta' N A_theta + Q0, fixed by the data and the prior alone. Its
/// factor is kept until the prior's precision changes; a step is one pass
/// over the map and the trials and allocates nothing.
class ProbitGibbs {
 public:
  /// map: rows are the rows of y, elements number theta (0 .. m - 1) then
  /// the other elements eta reads; constant: c, one value per row.
  /// @throws std::logic_error for a map, constant, successes or trials that
  /// do not fit, or counts that are not 0 <= y_i <= n_i whole numbers.
  ProbitGibbs(AffineMap map, arma::uword m, arma::Col<double> constant,
              const arma::Mat<double>& y, const arma::Mat<double>& trials)
      : map_(std::move(map)),
        m_(m),
        constant_(std::move(constant)),
        successes_(map_.rows),
        trials_(map_.rows),
        eta_(map_.rows),
        own_(map_.rows),
        r_(m),
        draw_(m),
        separable_(true) {
    map_.check();
    if (m_ == 0 || m_ > map_.elements)
      throw std::logic_error(
          "ERROR: probit update, the drawn elements are not within the map.");
    if (constant_.n_elem != map_.rows)
      throw std::logic_error("ERROR: probit update, the constant has " +
                             std::to_string(constant_.n_elem) + " values for " +
                             std::to_string(map_.rows) + " rows.");
    for (double c : constant_)
      if (!std::isfinite(c))
        throw std::logic_error(
            "ERROR: probit update, the constant part is not finite.");
    read_counts(y, trials);
    cross_products();
  }

  arma::uword size() const { return m_; }
  arma::uword rows() const { return map_.rows; }
  bool separable() const { return separable_; }
  /// A_theta' N A_theta, cached at construction.
  const arma::Mat<double>& cross() const { return cross_; }

  /// Draws the latents from theta and the others (all of the map's
  /// elements, in its numbering), rows and trials in order, then theta
  /// into out (m values) given them: sum n_i latents, then m normals.
  /// mu0 and tau0 hold the prior's m means and precisions. out is written
  /// only when the whole step succeeds.
  /// @throws std::logic_error for a latent mean that is not finite or a
  /// precision that is not positive definite.
  void update(RngBase& rng, const double* all, const double* mu0,
              const double* tau0, double* out) {
    latent_sums(rng, all);
    r_.zeros();
    const std::size_t entries = map_.output.size();
    for (std::size_t t = 0; t < entries; ++t) {
      const arma::uword e = map_.element[t];
      if (e >= m_) continue;
      const arma::uword k = map_.output[t];
      // the latents' sum less the trials' share of the rest of eta
      r_[e] += map_.coef[t] * (eta_[k] - trials_[k] * (own_[k]));
    }
    for (arma::uword e = 0; e < m_; ++e) r_[e] += tau0[e] * mu0[e];
    if (separable_) {
      for (arma::uword e = 0; e < m_; ++e) {
        const double q = diagonal_[e] + tau0[e];
        if (!(q > 0.0) || !std::isfinite(q) || !std::isfinite(r_[e]))
          detail::throw_not_positive_definite();
        draw_[e] = r_[e] / q + rng.normal() / std::sqrt(q);
      }
    } else {
      refactor(tau0);
      draw_factored(rng);
    }
    for (arma::uword e = 0; e < m_; ++e)
      if (!std::isfinite(draw_[e])) detail::throw_not_positive_definite();
    for (arma::uword e = 0; e < m_; ++e) out[e] = draw_[e];
  }

  /// After update(): the sum of each row's latents.
  const arma::Col<double>& latent_sum() const { return eta_; }

 private:
  void read_counts(const arma::Mat<double>& y, const arma::Mat<double>& n) {
    const arma::uword N = map_.rows;
    if (y.n_elem != N || (n.n_elem != N && n.n_elem != 1))
      throw std::logic_error(
          "ERROR: probit update, the data and trials must hold one value "
          "per row.");
    for (arma::uword i = 0; i < N; ++i) {
      const double yi = y[i];
      const double ni = n.n_elem == 1 ? n[0] : n[i];
      if (!(ni >= 0.0) || ni != std::floor(ni) || ni > 1e9 || !(yi >= 0.0) ||
          yi != std::floor(yi) || yi > ni)
        throw std::logic_error(
            "ERROR: probit update, the data must be whole numbers of "
            "successes within their trials.");
      successes_[i] = yi;
      trials_[i] = ni;
    }
  }

  // A_theta' N A_theta over the rows, each row's entries together.
  void cross_products() {
    const std::size_t entries = map_.output.size();
    for (std::size_t t = 1; t < entries; ++t)
      if (map_.output[t] == map_.output[t - 1] && map_.element[t] < m_ &&
          map_.element[t - 1] < m_)
        separable_ = false;
    // rows with two drawn entries not next to each other also join them
    for (std::size_t start = 0; start < entries && separable_;) {
      std::size_t end = start, drawn = 0;
      while (end < entries && map_.output[end] == map_.output[start]) {
        if (map_.element[end] < m_) ++drawn;
        ++end;
      }
      if (drawn > 1) separable_ = false;
      start = end;
    }
    diagonal_.zeros(m_);
    if (!separable_) {
      cross_.zeros(m_, m_);
      factor_.zeros(m_, m_);
      work_.zeros(m_);
      factored_tau_.set_size(m_);
      factored_tau_.fill(arma::datum::nan);
    }
    for (std::size_t start = 0; start < entries;) {
      const arma::uword k = map_.output[start];
      std::size_t end = start;
      while (end < entries && map_.output[end] == k) ++end;
      const double w = trials_[k];
      for (std::size_t s = start; s < end; ++s) {
        const arma::uword es = map_.element[s];
        if (es >= m_) continue;
        diagonal_[es] += w * map_.coef[s] * map_.coef[s];
        if (separable_) continue;
        for (std::size_t u = start; u < end; ++u) {
          const arma::uword eu = map_.element[u];
          if (eu < m_) cross_.at(eu, es) += w * map_.coef[s] * map_.coef[u];
        }
      }
      start = end;
    }
  }

  // eta and theta's own part of it, then each row's latent sum in eta_.
  void latent_sums(RngBase& rng, const double* all) {
    const arma::uword N = map_.rows;
    for (arma::uword i = 0; i < N; ++i) {
      eta_[i] = constant_[i];
      own_[i] = 0.0;
    }
    const std::size_t entries = map_.output.size();
    for (std::size_t t = 0; t < entries; ++t) {
      const double v = map_.coef[t] * all[map_.element[t]];
      eta_[map_.output[t]] += v;
      if (map_.element[t] < m_) own_[map_.output[t]] += v;
    }
    for (arma::uword i = 0; i < N; ++i) {
      const double mean = eta_[i];
      const int n = static_cast<int>(trials_[i]);
      const int y = static_cast<int>(successes_[i]);
      double sum = 0.0;
      for (int t = 0; t < y; ++t)
        sum += mean + lower_truncated_normal(rng, -mean);
      for (int t = y; t < n; ++t)
        sum += mean - lower_truncated_normal(rng, mean);
      // own_ becomes the rest of eta, eta_ the latents' sum
      own_[i] = mean - own_[i];
      eta_[i] = sum;
    }
  }

  void refactor(const double* tau0) {
    bool same = true;
    for (arma::uword e = 0; e < m_ && same; ++e)
      same = factored_tau_[e] == tau0[e];
    if (same) return;
    factor_ = cross_;  // same size: no allocation
    for (arma::uword e = 0; e < m_; ++e) factor_.at(e, e) += tau0[e];
    char uplo = 'L';
    arma::blas_int n = static_cast<arma::blas_int>(m_);
    arma::blas_int info = 0;
    arma::lapack::potrf(&uplo, &n, factor_.memptr(), &n, &info);
    bool ok = info == 0;
    for (arma::uword e = 0; e < m_ && ok; ++e)
      ok = factor_.at(e, e) > 0.0 && std::isfinite(factor_.at(e, e));
    if (!ok) {
      factored_tau_.fill(arma::datum::nan);
      detail::throw_not_positive_definite();
    }
    for (arma::uword e = 0; e < m_; ++e) factored_tau_[e] = tau0[e];
  }

  // theta = L'^{-1} (L^{-1} r + z), L L' the cached factor.
  void draw_factored(RngBase& rng) {
    const double* L = factor_.memptr();
    double* w = work_.memptr();
    const arma::uword p = m_;
    for (arma::uword e = 0; e < p; ++e)
      if (!std::isfinite(r_[e])) detail::throw_not_positive_definite();
    for (arma::uword i = 0; i < p; ++i) {
      double s = r_[i];
      for (arma::uword k = 0; k < i; ++k) s -= L[i + k * p] * w[k];
      w[i] = s / L[i + i * p];
    }
    for (arma::uword i = 0; i < p; ++i) w[i] += rng.normal();
    for (arma::uword ii = p; ii-- > 0;) {
      double s = w[ii];
      for (arma::uword k = ii + 1; k < p; ++k) s -= L[k + ii * p] * w[k];
      w[ii] = s / L[ii + ii * p];
    }
    for (arma::uword e = 0; e < p; ++e) draw_[e] = w[e];
  }

  AffineMap map_;
  arma::uword m_;
  arma::Col<double> constant_;
  arma::Col<double> successes_;
  arma::Col<double> trials_;
  arma::Col<double> eta_;  // eta, then the latents' sums
  arma::Col<double> own_;  // theta's part of eta, then the rest of it
  arma::Col<double> r_;
  arma::Col<double> draw_;
  arma::Col<double> diagonal_;
  arma::Mat<double> cross_;
  arma::Mat<double> factor_;
  arma::Col<double> work_;
  arma::Col<double> factored_tau_;  // the prior precision factor_ holds
  bool separable_;
};

/// A node whose elements eta reads but that the update does not draw.
struct ProbitSource {
  const double* data;
  arma::uword n;
};

/// The probit update of one normal node, or of several drawn together
/// (b0 + b1 * x): their elements in order, then the sources', make the
/// map's numbering. The blanket saves and restores every member.
class ProbitUpdate : public Update {
 public:
  ProbitUpdate(Blanket blanket, std::vector<BlockMember> members,
               std::vector<ProbitSource> sources, ProbitGibbs gibbs)
      : blanket_(std::move(blanket)),
        members_(std::move(members)),
        sources_(std::move(sources)),
        gibbs_(std::move(gibbs)) {
    arma::uword drawn = 0, all = 0;
    for (const BlockMember& m : members_) drawn += m.n;
    all = drawn;
    for (const ProbitSource& s : sources_) all += s.n;
    if (drawn != gibbs_.size())
      throw std::logic_error(
          "ERROR: probit update, the members do not number the drawn "
          "elements.");
    all_.zeros(all);
    mu0_.zeros(drawn);
    tau0_.zeros(drawn);
    draws_.zeros(drawn);
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      arma::uword at = 0;
      for (const BlockMember& m : members_) {
        std::copy(m.data, m.data + m.n, all_.memptr() + at);
        m.prior.mean.visit([&](const auto& mu) {
          check_operand_size(mu, m.n, "normal prior", "the mean");
          for (arma::uword i = 0; i < m.n; ++i)
            mu0_[at + i] = operand_at(mu, i);
        });
        m.prior.precision.visit([&](const auto& t) {
          check_operand_size(t, m.n, "normal prior", "the precision");
          for (arma::uword i = 0; i < m.n; ++i)
            tau0_[at + i] = operand_at(t, i);
        });
        at += m.n;
      }
      for (const ProbitSource& s : sources_) {
        std::copy(s.data, s.data + s.n, all_.memptr() + at);
        at += s.n;
      }
      gibbs_.update(rng, all_.memptr(), mu0_.memptr(), tau0_.memptr(),
                    draws_.memptr());
      at = 0;
      for (const BlockMember& m : members_) {
        std::copy(draws_.memptr() + at, draws_.memptr() + at + m.n, m.data);
        at += m.n;
      }
    });
  }

 private:
  Blanket blanket_;
  std::vector<BlockMember> members_;
  std::vector<ProbitSource> sources_;
  ProbitGibbs gibbs_;
  arma::Col<double> all_;
  arma::Col<double> mu0_;
  arma::Col<double> tau0_;
  arma::Col<double> draws_;
};

}  // namespace tessel

#endif
