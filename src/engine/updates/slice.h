// slice.h: univariate slice sampling by stepping out and shrinkage (Neal,
// "Slice sampling", Annals of Statistics 31, 2003, sections 4 and 5), on
// the free scale of each element.
#ifndef TESSEL_ENGINE_UPDATES_SLICE_H
#define TESSEL_ENGINE_UPDATES_SLICE_H

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/update.h"

namespace tessel {

/// One slice interval around u0 at level y: stepping out with a budget of
/// max_steps widths w, then shrinkage, as a single draw of the slice.
struct SliceOutcome {
  bool found;      // false: shrinkage gave up, the point stays where it was
  double u;        // the accepted point, when found
  double f;        // target(u), when found
  int expansions;  // widths added while stepping out
  int shrinks;     // points refused while shrinking
};

template <typename Target>
SliceOutcome slice_interval(RngBase& rng, double u0, double y, double w,
                            int max_steps, int max_shrinks, Target&& target) {
  SliceOutcome out{false, u0, 0.0, 0, 0};
  double left = u0 - w * rng.uniform();
  double right = left + w;
  int j = static_cast<int>(std::floor(max_steps * rng.uniform()));
  int k = max_steps - 1 - j;
  while (j > 0 && y < target(left)) {
    left -= w;
    --j;
    ++out.expansions;
  }
  while (k > 0 && y < target(right)) {
    right += w;
    --k;
    ++out.expansions;
  }
  for (;;) {
    const double u1 = left + rng.uniform() * (right - left);
    const double f1 = target(u1);
    if (f1 > y) {
      out.found = true;
      out.u = u1;
      out.f = f1;
      return out;
    }
    // Only reachable with a density that is not continuous near u0.
    if (++out.shrinks >= max_shrinks) return out;
    if (u1 < u0)
      left = u1;
    else
      right = u1;
  }
}

/// Updates the n elements at x one after the other, each by a slice step
/// of the blanket's density times the Jacobian of the transform. The
/// interval width of each element adapts while adapting: stepping out says
/// it is too narrow, shrinking that it is too wide.
class SliceUpdate : public Update {
 public:
  static constexpr int kMaxSteps = 64;     // stepping-out budget, m
  static constexpr int kMaxShrinks = 200;  // shrinkage gives up after this

  SliceUpdate(Blanket blanket, double* x, arma::uword n, Transform transform)
      : blanket_(std::move(blanket)),
        x_(x),
        n_(n),
        transform_(transform),
        log_width_(n, 0.0),
        steps_(0.0) {}

  void step(RngBase& rng, bool adapting) override {
    blanket_.preserve();
    try {
      if (adapting) steps_ += 1.0;
      // The blanket's log-density at the state left by one element's step
      // is known from its last evaluation; the next element starts there.
      double lp = blanket_.logp();
      for (arma::uword i = 0; i < n_; ++i)
        lp = element_step(rng, i, adapting, lp);
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

  double width(arma::uword i) const { return std::exp(log_width_[i]); }
  void set_width(arma::uword i, double w) { log_width_[i] = std::log(w); }

  /// The interval widths (as logarithms, so they come back exactly) and
  /// the adaptation steps taken.
  TunedState tuned_state() const override {
    return TunedState{TunedPart{"log_width", log_width_, n_},
                      TunedPart{"steps", {steps_}}};
  }
  void set_tuned_state(const TunedState& state) override {
    tuned_parts(state, 2);
    const std::vector<double>& log_width = tuned_part(state, "log_width", n_);
    const double steps = tuned_steps(state);
    log_width_ = log_width;
    steps_ = steps;
  }

 private:
  // Log-density of the slice's target with element i at free value u; the
  // descendants are recomputed for it.
  double target(RngBase& rng, arma::uword i, double u) {
    const double x = transform_.from_free(u);
    // Far out on the free scale x overflows or lands on its bound; that is
    // outside the slice, and the model never sees it.
    if (!std::isfinite(x) ||
        (transform_.kind != Transform::kIdentity &&
         (x <= transform_.lower ||
          (transform_.kind == Transform::kLogit && x >= transform_.upper))))
      return -std::numeric_limits<double>::infinity();
    x_[i] = x;
    blanket_.refresh(rng);
    const double lp = blanket_.logp() + transform_.log_jacobian(u);
    return std::isnan(lp) ? -std::numeric_limits<double>::infinity() : lp;
  }

  // One slice step of element i from the state whose blanket log-density
  // is lp; returns the blanket log-density of the state it leaves.
  double element_step(RngBase& rng, arma::uword i, bool adapting, double lp) {
    const double x0 = x_[i];
    const double u0 = transform_.to_free(x0);
    const double f0 = lp + transform_.log_jacobian(u0);
    // A state the density refuses (or a point on the boundary of the
    // support) cannot anchor a slice: leave the element where it is.
    if (!std::isfinite(u0) || !(f0 > -std::numeric_limits<double>::infinity()))
      return lp;
    const double w = std::exp(log_width_[i]);
    const double y = f0 + std::log(rng.uniform());
    const SliceOutcome out =
        slice_interval(rng, u0, y, w, kMaxSteps, kMaxShrinks,
                       [&](double u) { return target(rng, i, u); });
    const int expansions = out.expansions;
    const int shrinks = out.shrinks;
    double result = lp;
    if (out.found) {  // the state is now out.u's
      result = out.f - transform_.log_jacobian(out.u);
    } else {
      // Staying put keeps the chain valid.
      x_[i] = x0;
      blanket_.refresh(rng);
    }
    if (adapting)
      log_width_[i] =
          adapted_log_scale(log_width_[i], adaptation_gain(steps_) * 0.5 *
                                               (expansions - shrinks));
    return result;
  }

  Blanket blanket_;
  double* x_;
  arma::uword n_;
  Transform transform_;
  std::vector<double> log_width_;
  double steps_;
};

}  // namespace tessel

#endif
