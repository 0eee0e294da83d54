// elementwise_slice.h: slice steps on the elements of a node whose elements
// are conditionally independent, taken in lock step so that every
// evaluation of the blanket serves all the elements at once.
#ifndef TESSEL_ENGINE_UPDATES_ELEMENTWISE_SLICE_H
#define TESSEL_ENGINE_UPDATES_ELEMENTWISE_SLICE_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/transform.h"
#include "engine/updates/elementwise_walk.h"
#include "engine/updates/update.h"

namespace tessel {

/// The units and passes of ElementwiseWalk, with the stepping-out and
/// shrinkage of SliceUpdate run for every element of a pass together: an
/// element whose step is over keeps its value while the others go on.
/// Unlike a walk of fixed scale, each step finds its own scale, so the
/// elements follow a hyper-parameter that moves over orders of magnitude.
class ElementwiseSlice : public Update {
 public:
  static constexpr int kMaxSteps = 64;
  static constexpr int kMaxShrinks = 200;

  ElementwiseSlice(Blanket blanket, double* x, arma::uword n,
                   Transform transform,
                   const std::vector<long>& unit_of_element,
                   std::vector<ElementTerm> terms)
      : blanket_(std::move(blanket)),
        x_(x),
        transform_(transform),
        terms_(std::move(terms)),
        log_width_(n, 0.0),
        steps_(0.0) {
    const long units =
        element_passes(unit_of_element, n, terms_, passes_, buffers_);
    lp_.assign(units, 0.0);
    const std::size_t widest = passes_.empty() ? 0 : passes_[0].size();
    state_.resize(widest);
  }

  void step(RngBase& rng, bool adapting) override {
    blanket_.preserve();
    try {
      if (adapting) steps_ += 1.0;
      for (const auto& pass : passes_) run_pass(rng, pass, adapting);
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

  double width(arma::uword e) const { return std::exp(log_width_[e]); }

  /// The log interval width of every element and the adaptation steps
  /// taken.
  TunedState tuned_state() const override {
    return TunedState{TunedPart{"log_width", log_width_, log_width_.size()},
                      TunedPart{"steps", {steps_}}};
  }
  void set_tuned_state(const TunedState& state) override {
    tuned_parts(state, 2);
    const std::vector<double>& log_width =
        tuned_part(state, "log_width", log_width_.size());
    const double steps = tuned_steps(state);
    log_width_ = log_width;
    steps_ = steps;
  }

 private:
  using Pass = ElementPass;
  enum Phase { kLeft, kRight, kShrink, kDone };
  struct Element {
    double x0, u0, y, left, right, trial;
    int j, k, expansions, shrinks;
    Phase phase;
  };

  void unit_logp() {
    std::fill(lp_.begin(), lp_.end(), 0.0);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      std::vector<double>& buf = buffers_[t];
      std::fill(buf.begin(), buf.end(), 0.0);
      terms_[t].density->add_elements(buf.data());
      const std::vector<long>& unit_of = terms_[t].unit_of;
      for (std::size_t i = 0; i < buf.size(); ++i)
        if (unit_of[i] >= 0) lp_[unit_of[i]] += buf[i];
    }
  }

  // Whether free value u maps inside the support; x is then its value.
  bool inside(double u, double& x) const {
    x = transform_.from_free(u);
    if (!std::isfinite(x)) return false;
    if (transform_.kind == Transform::kIdentity) return true;
    return x > transform_.lower &&
           (transform_.kind != Transform::kLogit || x < transform_.upper);
  }

  // The point an element in phase p is tried at.
  static double point(const Element& s) {
    return s.phase == kLeft ? s.left : s.phase == kRight ? s.right : s.trial;
  }

  void run_pass(RngBase& rng, const Pass& pass, bool adapting) {
    unit_logp();
    const double minus_inf = -std::numeric_limits<double>::infinity();
    std::size_t active = 0;
    for (std::size_t i = 0; i < pass.size(); ++i) {
      Element& s = state_[i];
      const arma::uword e = pass[i].first;
      s.x0 = x_[e];
      s.u0 = transform_.to_free(s.x0);
      const double f0 = lp_[pass[i].second] + transform_.log_jacobian(s.u0);
      s.expansions = s.shrinks = 0;
      // A state the density refuses cannot anchor a slice.
      if (!std::isfinite(s.u0) || !(f0 > minus_inf) || std::isnan(f0)) {
        s.phase = kDone;
        continue;
      }
      const double w = std::exp(log_width_[e]);
      s.y = f0 + std::log(rng.uniform());
      s.left = s.u0 - w * rng.uniform();
      s.right = s.left + w;
      s.j = static_cast<int>(std::floor(kMaxSteps * rng.uniform()));
      s.k = kMaxSteps - 1 - s.j;
      s.phase = s.j > 0 ? kLeft : s.k > 0 ? kRight : kShrink;
      if (s.phase == kShrink)
        s.trial = s.left + rng.uniform() * (s.right - s.left);
      ++active;
    }
    while (active > 0) {
      // Every element still going is tried at its point; the others hold.
      std::vector<char>& ok = inside_;
      ok.assign(pass.size(), 0);
      for (std::size_t i = 0; i < pass.size(); ++i) {
        Element& s = state_[i];
        if (s.phase == kDone) continue;
        double x;
        ok[i] = inside(point(s), x);
        x_[pass[i].first] = ok[i] ? x : s.x0;
      }
      blanket_.refresh(rng);
      unit_logp();
      for (std::size_t i = 0; i < pass.size(); ++i) {
        Element& s = state_[i];
        if (s.phase == kDone) continue;
        const double u = point(s);
        double f = ok[i] ? lp_[pass[i].second] + transform_.log_jacobian(u)
                         : minus_inf;
        if (std::isnan(f)) f = minus_inf;
        const arma::uword e = pass[i].first;
        const double w = std::exp(log_width_[e]);
        if (s.phase == kLeft) {
          x_[e] = s.x0;
          if (s.y < f) {
            s.left -= w;
            ++s.expansions;
            if (--s.j > 0) continue;
          }
          s.phase = s.k > 0 ? kRight : kShrink;
        } else if (s.phase == kRight) {
          x_[e] = s.x0;
          if (s.y < f) {
            s.right += w;
            ++s.expansions;
            if (--s.k > 0) continue;
          }
          s.phase = kShrink;
        } else {
          if (f > s.y) {  // the element keeps the value it was tried at
            finish(s, e, adapting);
            --active;
            continue;
          }
          if (++s.shrinks >= kMaxShrinks) {
            // Only with a density that is not continuous near u0.
            x_[e] = s.x0;
            finish(s, e, adapting);
            --active;
            continue;
          }
          x_[e] = s.x0;
          if (s.trial < s.u0)
            s.left = s.trial;
          else
            s.right = s.trial;
        }
        s.trial = s.left + rng.uniform() * (s.right - s.left);
      }
    }
    blanket_.refresh(rng);
  }

  void finish(Element& s, arma::uword e, bool adapting) {
    s.phase = kDone;
    if (adapting)
      log_width_[e] =
          adapted_log_scale(log_width_[e], adaptation_gain(steps_) * 0.5 *
                                               (s.expansions - s.shrinks));
  }

  Blanket blanket_;
  double* x_;
  Transform transform_;
  std::vector<ElementTerm> terms_;
  std::vector<std::vector<double> > buffers_;
  std::vector<Pass> passes_;
  std::vector<double> log_width_;
  std::vector<double> lp_;
  std::vector<Element> state_;
  std::vector<char> inside_;
  double steps_;
};

}  // namespace tessel

#endif
