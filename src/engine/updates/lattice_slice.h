// lattice_slice.h: slice sampling of whole-number elements through their
// continuous extension: u has density f(floor(u)), so u given x is uniform
// on [x, x + 1) and a slice step on u moves x on the lattice exactly.
#ifndef TESSEL_ENGINE_UPDATES_LATTICE_SLICE_H
#define TESSEL_ENGINE_UPDATES_LATTICE_SLICE_H

#include <cmath>
#include <limits>
#include <vector>

#include "engine/blanket.h"
#include "engine/updates/slice.h"
#include "engine/updates/update.h"

namespace tessel {

/// Updates the n whole-number elements at x one after the other, each by
/// a stepping-out and shrinkage slice step of the blanket's density
/// extended to the real line as f(floor(u)). Widths adapt while adapting.
class LatticeSlice : public Update {
 public:
  static constexpr int kMaxSteps = 64;
  static constexpr int kMaxShrinks = 200;

  LatticeSlice(Blanket blanket, double* x, arma::uword n)
      : blanket_(std::move(blanket)),
        x_(x),
        n_(n),
        log_width_(n, std::log(4.0)),
        steps_(0.0) {}

  void step(RngBase& rng, bool adapting) override {
    blanket_.preserve();
    try {
      if (adapting) steps_ += 1.0;
      double lp = blanket_.logp();
      for (arma::uword i = 0; i < n_; ++i)
        lp = element_step(rng, i, adapting, lp);
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

  double width(arma::uword i) const { return std::exp(log_width_[i]); }

 private:
  double target(RngBase& rng, arma::uword i, double u) {
    const double x = std::floor(u);
    if (!std::isfinite(x)) return -std::numeric_limits<double>::infinity();
    x_[i] = x;
    blanket_.refresh(rng);
    const double lp = blanket_.logp();
    return std::isnan(lp) ? -std::numeric_limits<double>::infinity() : lp;
  }

  double element_step(RngBase& rng, arma::uword i, bool adapting, double lp) {
    const double x0 = x_[i];
    if (!std::isfinite(x0) || x0 != std::floor(x0) ||
        !(lp > -std::numeric_limits<double>::infinity()))
      return lp;
    const double u0 = x0 + rng.uniform();
    const double w = std::exp(log_width_[i]);
    const double y = lp + std::log(rng.uniform());
    const SliceOutcome out =
        slice_interval(rng, u0, y, w, kMaxSteps, kMaxShrinks,
                       [&](double u) { return target(rng, i, u); });
    const int expansions = out.expansions;
    const int shrinks = out.shrinks;
    double result = lp;
    if (out.found) {
      result = out.f;
    } else {
      x_[i] = x0;
      blanket_.refresh(rng);
    }
    // Widths below one lattice step only waste evaluations.
    if (adapting) {
      log_width_[i] =
          adapted_log_scale(log_width_[i], adaptation_gain(steps_) * 0.5 *
                                               (expansions - shrinks));
      if (log_width_[i] < 0.0) log_width_[i] = 0.0;
    }
    return result;
  }

  Blanket blanket_;
  double* x_;
  arma::uword n_;
  std::vector<double> log_width_;
  double steps_;
};

}  // namespace tessel

#endif
