// block_walk.h: a random walk over all elements of a node at once, with
// the proposal covariance learned while adapting.
#ifndef TESSEL_ENGINE_UPDATES_BLOCK_WALK_H
#define TESSEL_ENGINE_UPDATES_BLOCK_WALK_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/slice.h"
#include "engine/updates/update.h"

namespace tessel {

/// Proposes u' = u + exp(log_scale) * 2.38 / sqrt(d) * L z on the free
/// scale, L the Cholesky factor of the learned covariance. While adapting,
/// log_scale steers the acceptance rate to 0.234 and the covariance of the
/// visited states is accumulated; the factor is refreshed as it firms up
/// and fixed at freeze(). Each adapting step is preceded by slice steps of
/// the elements: a walk tuned while the chain is still travelling (from a
/// start far out, or stuck where a hyper-parameter holds it) learns the
/// transient, not the posterior, while slice steps find their own scale.
class BlockWalk : public Update {
 public:
  static constexpr double kTarget = 0.234;

  BlockWalk(Blanket blanket, double* x, arma::uword d, Transform transform)
      : blanket_(std::move(blanket)),
        travel_(blanket_, x, d, transform),
        x_(x),
        d_(d),
        transform_(transform),
        chol_(arma::eye(d, d) * 0.1),
        log_scale_(0.0),
        u_(d),
        z_(d),
        step_(d),
        delta_(d),
        mean_(d, arma::fill::zeros),
        scatter_(d * (d + 1) / 2, 0.0),
        seen_(0.0),
        steps_(0.0) {}

  void step(RngBase& rng, bool adapting) override {
    if (adapting) travel_.step(rng, true);
    blanket_.preserve();
    bool accepted = false;
    try {
      double f0 = 0.0;
      for (arma::uword i = 0; i < d_; ++i) {
        u_[i] = transform_.to_free(x_[i]);
        f0 += transform_.log_jacobian(u_[i]);
      }
      f0 += blanket_.logp();
      for (arma::uword i = 0; i < d_; ++i) z_[i] = rng.normal();
      const double s = std::exp(log_scale_) * 2.38 / std::sqrt(double(d_));
      step_ = chol_ * z_;
      double f1 = 0.0;
      for (arma::uword i = 0; i < d_; ++i) {
        const double u = u_[i] + s * step_[i];
        x_[i] = transform_.from_free(u);
        f1 += transform_.log_jacobian(u);
      }
      blanket_.refresh(rng);
      f1 += blanket_.logp();
      if (!std::isnan(f1) && f1 > -std::numeric_limits<double>::infinity()) {
        const double log_u = std::log(rng.uniform());
        accepted = !(log_u > f1 - f0);
      }
      if (!accepted) blanket_.revert();
    } catch (...) {
      blanket_.revert();
      throw;
    }
    if (adapting) {
      adapt(accepted);
    } else {
      counter_.count(accepted);
    }
  }

  // The factor and scale in use were refreshed and tuned while adapting.
  void freeze() override {}
  double acceptance() const override { return counter_.rate(); }

  /// The factor and scale of the proposal, and what adapting further
  /// would build on: the moments of the states seen and the slice widths
  /// of the travelling steps. The factor and the scatter are kept as their
  /// lower triangles, column by column (d (d + 1) / 2 values each): the
  /// upper one of the factor is zero, and only the lower one of the
  /// scatter is ever read.
  TunedState tuned_state() const override {
    const std::size_t d = d_;
    std::vector<double> chol;
    chol.reserve(d * (d + 1) / 2);
    for (arma::uword k = 0; k < d_; ++k)
      for (arma::uword i = k; i < d_; ++i) chol.push_back(chol_.at(i, k));
    TunedState state{
        TunedPart{"chol", std::move(chol)},
        TunedPart{"log_scale", {log_scale_}},
        TunedPart{"steps", {steps_}},
        TunedPart{"learned", {learned_ ? 1.0 : 0.0}},
        TunedPart{"mean", std::vector<double>(mean_.begin(), mean_.end()), d},
        TunedPart{"scatter", scatter_},
        TunedPart{"seen", {seen_}}};
    for (TunedPart part : travel_.tuned_state()) {
      part.name = "travel_" + part.name;
      state.push_back(part);
    }
    return state;
  }
  void set_tuned_state(const TunedState& state) override {
    tuned_parts(state, 9);
    const std::vector<double> chol = tuned_lower(state, "chol", d_);
    const double log_scale = tuned_part(state, "log_scale", 1)[0];
    const double steps = tuned_steps(state);
    const double learned = tuned_part(state, "learned", 1)[0];
    if (learned != 0.0 && learned != 1.0)
      throw std::invalid_argument("its 'learned' must be 0 or 1");
    const std::vector<double>& mean = tuned_part(state, "mean", d_);
    std::vector<double> scatter = tuned_lower(state, "scatter", d_);
    const double seen = tuned_steps(state, "seen");
    TunedState travel{
        TunedPart{"log_width", tuned_part(state, "travel_log_width", d_)},
        TunedPart{"steps", {tuned_steps(state, "travel_steps")}}};
    travel_.set_tuned_state(travel);  // checks before it changes anything
    chol_.zeros();
    std::size_t at = 0;
    for (arma::uword k = 0; k < d_; ++k)
      for (arma::uword i = k; i < d_; ++i) chol_.at(i, k) = chol[at++];
    log_scale_ = log_scale;
    steps_ = steps;
    learned_ = learned == 1.0;
    std::copy(mean.begin(), mean.end(), mean_.begin());
    scatter_.swap(scatter);
    seen_ = seen;
  }

 private:
  void adapt(bool accepted) {
    steps_ += 1.0;
    log_scale_ =
        adapted_log_scale(log_scale_, adaptation_gain(steps_) *
                                          ((accepted ? 1.0 : 0.0) - kTarget));
    for (arma::uword i = 0; i < d_; ++i) u_[i] = transform_.to_free(x_[i]);
    seen_ += 1.0;
    // Welford's update of the mean and of the scatter matrix's lower
    // triangle, in place.
    for (arma::uword i = 0; i < d_; ++i) delta_[i] = u_[i] - mean_[i];
    for (arma::uword i = 0; i < d_; ++i) mean_[i] += delta_[i] / seen_;
    double* cell = scatter_.data();
    for (arma::uword k = 0; k < d_; ++k) {
      const double after = u_[k] - mean_[k];
      for (arma::uword i = k; i < d_; ++i) *cell++ += delta_[i] * after;
    }
    // Early on the estimate is poor and the chain may still be travelling:
    // refresh often, and start afresh once, so the transient is forgotten.
    const double every = 20.0 + 2.0 * d_;
    if (std::fmod(steps_, every) == 0.0) refresh_factor();
    if (steps_ == 10.0 * every) {
      refresh_factor();
      mean_ = u_;
      std::fill(scatter_.begin(), scatter_.end(), 0.0);
      seen_ = 1.0;
    }
  }

  // Cholesky factor of the covariance of the states seen, with a small
  // ridge so a flat direction does not make it singular. Kept as it is
  // until enough states were seen. The factorisation reads the lower
  // triangle only; the upper one mirrors it.
  void refresh_factor() {
    if (seen_ < 2.0 * d_ + 2.0) return;
    arma::mat cov(d_, d_);
    const double* cell = scatter_.data();
    for (arma::uword k = 0; k < d_; ++k)
      for (arma::uword i = k; i < d_; ++i)
        cov.at(i, k) = cov.at(k, i) = *cell++ / (seen_ - 1.0);
    const double ridge = 1e-10 * (arma::trace(cov) / d_ + 1e-300);
    cov.diag() += ridge;
    arma::mat factor;
    if (arma::chol(factor, cov, "lower")) {
      chol_ = factor;
      // The first learned factor carries the posterior's own scale, for
      // which 2.38 / sqrt(d) is right; later ones only refine it.
      if (!learned_) log_scale_ = 0.0;
      learned_ = true;
    }
  }

  Blanket blanket_;
  SliceUpdate travel_;
  double* x_;
  arma::uword d_;
  Transform transform_;
  arma::mat chol_;
  double log_scale_;
  arma::vec u_;
  arma::vec z_;
  arma::vec step_;
  arma::vec delta_;
  arma::vec mean_;
  std::vector<double> scatter_;  // lower triangle, column by column
  double seen_;
  double steps_;
  bool learned_ = false;
  AcceptCounter counter_;
};

}  // namespace tessel

#endif
