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
#include "engine/updates/latent_block.h"
#include "engine/updates/update.h"

namespace tessel {

/// x ~ N(0, 1) restricted to x >= a, exactly, for any finite a. Below 0
/// plain normal draws until one lands above a (at least half do); above,
/// an exponential proposal shifted to a with the rate that maximises its
/// acceptance, which is 0.76 at a = 0 and tends to one in the far tail
/// (Robert 1995): two uniforms a try.
/// @throws std::logic_error for a that is not finite.
inline double lower_truncated_normal(RngBase& rng, double a) {
  if (!std::isfinite(a))
    throw std::logic_error(
        "ERROR: probit update, a latent mean is not finite.");
  if (a < 0.0) {
    for (;;) {
      const double x = rng.normal();
      if (x >= a) return x;
    }
  }
  // a * a overflows far out, where the rate is a to double precision
  const double rate = a < 1e100 ? 0.5 * (a + std::sqrt(a * a + 4.0)) : a;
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
/// P = A_theta' N A_theta + Q0, fixed by the data and the prior alone. Its
/// factor is kept until the prior's precision changes; a step is one pass
/// over the map and the trials and allocates nothing.
///
/// Elements that share rows (a block of coefficients), up to 64 of them
/// and read by most rows, also get a second pass over the latents with
/// theta integrated out (Holmes and Held 2006): each z_it given the others
/// from N(x'B - W (z_it - x'B), 1 + W), B the mean of theta given them all
/// and W = H / (1 - H), H = x' P^-1 x, then theta from N(B, P^-1). Drawn one at
/// a time given theta, latents and coefficients correlated through the data
/// hold each other back; the pass costs O(m) a latent and mixes markedly
/// better. The first pass, given theta, keeps the step exact whatever the
/// other nodes did since the last; when neither theta nor the rest of eta
/// has changed since, the latents of the last step are still a draw given
/// them (the prior does not enter that conditional) and the first pass is
/// left out.
class ProbitGibbs {
 public:
  /// map: rows are the rows of y, elements number theta (0 .. m - 1) then
  /// the other elements eta reads; constant: c, one value per row.
  /// @throws std::logic_error for a map, constant, successes or trials that
  /// do not fit, or counts that are not 0 <= y_i <= n_i whole numbers.
  /// collapse: whether a block gets the second pass; carry: whether its
  /// latents are kept for the next step (tests compare each way).
  ProbitGibbs(AffineMap map, arma::uword m, arma::Col<double> constant,
              const arma::Mat<double>& y, const arma::Mat<double>& trials,
              bool collapse = true, bool carry = true)
      : block_(std::move(map), m, "probit update"),
        m_(m),
        constant_(std::move(constant)),
        successes_(block_.map().rows),
        trials_(block_.map().rows),
        eta_(block_.map().rows),
        own_(block_.map().rows),
        r_(m),
        draw_(m) {
    check_latent_constant("probit update", constant_, block_.map().rows);
    read_counts(y, trials);
    block_.build(trials_);
    // the pass keeps each row's drawn coefficients dense: only where they
    // mostly are (X %*% b, b0 + b1 * x), so it costs what the map costs
    std::size_t drawn = 0;
    for (arma::uword e : block_.map().element) drawn += e < m_ ? 1 : 0;
    collapsed_ = collapse && !block_.separable() && m_ <= 64 &&
                 m_ * block_.map().rows <= 4 * drawn + 4096;
    carry_ = carry;
    if (collapsed_) prepare_pass();
  }

  arma::uword size() const { return m_; }
  arma::uword rows() const { return block_.map().rows; }
  bool separable() const { return block_.separable(); }
  /// Whether the latents get the second pass, theta integrated out.
  bool collapsed() const { return collapsed_; }
  /// A_theta' N A_theta, cached at construction.
  const arma::Mat<double>& cross() const { return block_.cross(); }

  /// Draws the latents from theta and the others (all of the map's
  /// elements, in its numbering), rows and trials in order, then theta
  /// into out (m values) given them: sum n_i latents, then m normals.
  /// mu0 and tau0 hold the prior's m means and precisions. out is written
  /// only when the whole step succeeds.
  /// @throws std::logic_error for a latent mean that is not finite or a
  /// precision that is not positive definite.
  void update(RngBase& rng, const double* all, const double* mu0,
              const double* tau0, double* out) {
    const AffineMap& map = block_.map();
    const bool carried = carried_;
    carried_ = false;
    latent_sums(rng, all, carried);
    r_.zeros();
    const std::size_t entries = map.output.size();
    for (std::size_t t = 0; t < entries; ++t) {
      const arma::uword e = map.element[t];
      if (e >= m_) continue;
      const arma::uword k = map.output[t];
      // the latents' sum less the trials' share of the rest of eta
      r_[e] += map.coef[t] * (eta_[k] - trials_[k] * (own_[k]));
    }
    for (arma::uword e = 0; e < m_; ++e) r_[e] += tau0[e] * mu0[e];
    if (!collapsed_) {
      block_.draw(rng, r_.memptr(), tau0, draw_.memptr());
    } else {
      if (block_.refactor(tau0)) leverages();
      if (passable_) {
        block_.solve(r_.memptr(), mean_.memptr());  // B = P^{-1} r
        collapsed_pass(rng);
        block_.draw_about(rng, mean_.memptr(), r_.memptr(), draw_.memptr());
      } else {
        block_.draw_factored(rng, r_.memptr(), draw_.memptr());
      }
    }
    for (arma::uword e = 0; e < m_; ++e)
      if (!std::isfinite(draw_[e])) detail::throw_not_positive_definite();
    for (arma::uword e = 0; e < m_; ++e) out[e] = draw_[e];
    if (collapsed_ && passable_ && carry_) {
      for (arma::uword e = 0; e < m_; ++e) last_theta_[e] = draw_[e];
      for (arma::uword i = 0; i < map.rows; ++i) last_rest_[i] = own_[i];
      carried_ = true;
    }
  }

  /// Whether the last step left out its first pass.
  bool carried() const { return skipped_; }

 private:
  void read_counts(const arma::Mat<double>& y, const arma::Mat<double>& n) {
    const arma::uword N = block_.map().rows;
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

  // eta and theta's own part of it, then each row's latent sum in eta_.
  // carried: the last step's latents may stand, if theta and the rest of
  // eta are as it left them.
  void latent_sums(RngBase& rng, const double* all, bool carried) {
    const AffineMap& map = block_.map();
    const arma::uword N = map.rows;
    for (arma::uword i = 0; i < N; ++i) {
      eta_[i] = constant_[i];
      own_[i] = 0.0;
    }
    // eta_ the rest of eta (summed apart, so that it repeats exactly while
    // the others hold still), own_ theta's part
    const std::size_t entries = map.output.size();
    for (std::size_t t = 0; t < entries; ++t) {
      const double v = map.coef[t] * all[map.element[t]];
      if (map.element[t] < m_)
        own_[map.output[t]] += v;
      else
        eta_[map.output[t]] += v;
    }
    skipped_ = false;
    if (carried) {
      bool same = true;
      for (arma::uword e = 0; e < m_ && same; ++e)
        same = all[e] == last_theta_[e];
      for (arma::uword i = 0; i < N && same; ++i)
        same = eta_[i] == last_rest_[i];
      if (same) {
        const double* z = latents_.memptr();
        for (arma::uword i = 0; i < N; ++i) {
          const double rest = eta_[i];
          const int n = static_cast<int>(trials_[i]);
          double sum = 0.0;
          for (int t = 0; t < n; ++t) sum += *z++;
          own_[i] = rest;
          eta_[i] = sum + n * rest;
        }
        skipped_ = true;
        return;
      }
    }
    double* kept = collapsed_ ? latents_.memptr() : nullptr;
    for (arma::uword i = 0; i < N; ++i) {
      const double rest = eta_[i];
      const double mean = rest + own_[i];
      const int n = static_cast<int>(trials_[i]);
      const int y = static_cast<int>(successes_[i]);
      double sum = 0.0;
      // kept: the latents less the rest of eta, theta's part plus x
      for (int t = 0; t < y; ++t) {
        const double x = lower_truncated_normal(rng, -mean);
        sum += mean + x;
        if (kept != nullptr) *kept++ = own_[i] + x;
      }
      for (int t = y; t < n; ++t) {
        const double x = lower_truncated_normal(rng, mean);
        sum += mean - x;
        if (kept != nullptr) *kept++ = own_[i] - x;
      }
      // own_ becomes the rest of eta, eta_ the latents' sum
      own_[i] = rest;
      eta_[i] = sum;
    }
  }

  // The drawn coefficients of each row as dense columns, and room for the
  // latents and the pass's terms.
  void prepare_pass() {
    const AffineMap& map = block_.map();
    const arma::uword N = map.rows;
    coefs_.zeros(m_, N);
    const std::size_t entries = map.output.size();
    for (std::size_t t = 0; t < entries; ++t)
      if (map.element[t] < m_)
        coefs_.at(map.element[t], map.output[t]) += map.coef[t];
    solved_.zeros(m_, N);
    weight_.zeros(N);
    mean_.zeros(m_);
    double total = 0.0;
    for (arma::uword i = 0; i < N; ++i) total += trials_[i];
    latents_.zeros(static_cast<arma::uword>(total));
    last_theta_.zeros(m_);
    last_rest_.zeros(N);
  }

  // P^{-1} x_i for every row, and W_i from its leverage; the pass is left
  // out when a latent's leverage is one (its conditional degenerate, as
  // under a flat prior with as many trials as coefficients).
  void leverages() {
    solved_ = coefs_;  // same size: no allocation
    char uplo = 'L';
    arma::blas_int n = static_cast<arma::blas_int>(m_);
    arma::blas_int rhs = static_cast<arma::blas_int>(block_.map().rows);
    arma::blas_int info = 0;
    if (rhs > 0)
      arma::lapack::potrs(&uplo, &n, &rhs,
                          const_cast<double*>(block_.factor().memptr()), &n,
                          solved_.memptr(), &n, &info);
    passable_ = info == 0;
    for (arma::uword i = 0; i < block_.map().rows && passable_; ++i) {
      double h = 0.0;
      const double* a = coefs_.colptr(i);
      const double* s = solved_.colptr(i);
      for (arma::uword e = 0; e < m_; ++e) h += a[e] * s[e];
      if (trials_[i] > 0.0 && !(h < 1.0 - 1e-9)) passable_ = false;
      weight_[i] = h / (1.0 - h);
    }
  }

  // Each latent given the others, theta integrated out; B follows.
  void collapsed_pass(RngBase& rng) {
    const arma::uword N = block_.map().rows;
    double* z = latents_.memptr();
    double* B = mean_.memptr();
    for (arma::uword i = 0; i < N; ++i) {
      const int n = static_cast<int>(trials_[i]);
      if (n == 0) continue;
      const int y = static_cast<int>(successes_[i]);
      const double* a = coefs_.colptr(i);
      const double* s = solved_.colptr(i);
      const double w = weight_[i];
      const double sd = std::sqrt(1.0 + w);
      const double bound = -own_[i];  // the latent is positive above it
      for (int t = 0; t < n; ++t) {
        double fit = 0.0;
        for (arma::uword e = 0; e < m_; ++e) fit += a[e] * B[e];
        const double old = *z;
        const double mean = fit - w * (old - fit);
        const double next =
            t < y
                ? mean + sd * lower_truncated_normal(rng, (bound - mean) / sd)
                : mean - sd * lower_truncated_normal(rng, (mean - bound) / sd);
        *z++ = next;
        const double d = next - old;
        for (arma::uword e = 0; e < m_; ++e) B[e] += d * s[e];
      }
    }
  }

  LatentBlock block_;
  arma::uword m_;
  arma::Col<double> constant_;
  arma::Col<double> successes_;
  arma::Col<double> trials_;
  arma::Col<double> eta_;  // eta, then the latents' sums
  arma::Col<double> own_;  // theta's part of eta, then the rest of it
  arma::Col<double> r_;
  arma::Col<double> draw_;
  // the second pass: each row's drawn coefficients, P^{-1} of them, W,
  // B and the latents less the rest of eta
  arma::Mat<double> coefs_;
  arma::Mat<double> solved_;
  arma::Col<double> weight_;
  arma::Col<double> mean_;
  arma::Col<double> latents_;
  arma::Col<double> last_theta_;  // theta and the rest the latents go with
  arma::Col<double> last_rest_;
  bool collapsed_ = false;
  bool passable_ = false;
  bool carry_ = true;
  bool carried_ = false;  // the latents may be kept for the next step
  bool skipped_ = false;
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
