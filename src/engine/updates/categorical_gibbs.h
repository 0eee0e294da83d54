// categorical_gibbs.h: exact draws of categorical elements from their
// K-point conditionals.
#ifndef TESSEL_ENGINE_UPDATES_CATEGORICAL_GIBBS_H
#define TESSEL_ENGINE_UPDATES_CATEGORICAL_GIBBS_H

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/likelihood.h"
#include "engine/updates/elementwise_walk.h"
#include "engine/updates/update.h"

namespace tessel {

/// Draws one of k categories (1..k) from their log-densities, spaced
/// `stride` apart in lp, with one uniform; NaN counts as -Inf. Returns 0
/// when every category is impossible.
inline double draw_category(const double* lp, arma::uword k, arma::uword stride,
                            double u) {
  double top = -HUGE_VAL;
  for (arma::uword c = 0; c < k; ++c) {
    const double v = lp[c * stride];
    if (v > top) top = v;  // NaN never compares greater
  }
  if (top == -HUGE_VAL) return 0.0;
  double total = 0.0;
  for (arma::uword c = 0; c < k; ++c) {
    const double v = lp[c * stride];
    if (v > -HUGE_VAL) total += std::exp(v - top);
  }
  // The last possible category takes what rounding leaves.
  double target = u * total;
  arma::uword last = 0;
  for (arma::uword c = 0; c < k; ++c) {
    const double v = lp[c * stride];
    if (!(v > -HUGE_VAL)) continue;
    last = c;
    const double w = std::exp(v - top);
    if (target < w) return static_cast<double>(c + 1);
    target -= w;
  }
  return static_cast<double>(last + 1);
}

/// A free categorical node over k categories. With element terms (the
/// node's elements fall into units that share no child, as for the
/// element-wise walk), pass p sets the p-th element of every unit to each
/// category in turn, reading every term's per-element log-densities once
/// per category, then draws each of those elements from its k-point
/// conditional: k + 1 passes over the data for all the elements. Without
/// them, each element in turn scores the whole blanket at each category.
class CategoricalGibbs : public Update {
 public:
  CategoricalGibbs(Blanket blanket, double* x, arma::uword n, arma::uword k,
                   const std::vector<long>& unit_of_element,
                   std::vector<ElementTerm> terms)
      : blanket_(std::move(blanket)),
        x_(x),
        n_(n),
        k_(k),
        terms_(std::move(terms)) {
    if (k_ < 1)
      throw std::logic_error("ERROR: a categorical needs categories.");
    if (terms_.empty()) {
      lp_.assign(k_, 0.0);
      return;
    }
    const long units =
        element_passes(unit_of_element, n, terms_, passes_, buffers_);
    units_ = static_cast<arma::uword>(units);
    lp_.assign(k_ * units_, 0.0);
    std::size_t widest = 0;
    for (const Pass& pass : passes_) widest = std::max(widest, pass.size());
    saved_.reserve(widest);
  }

  void step(RngBase& rng, bool) override {
    blanket_.preserve();
    try {
      if (terms_.empty()) {
        for (arma::uword i = 0; i < n_; ++i) whole_step(rng, i);
      } else {
        for (const auto& pass : passes_) run_pass(rng, pass);
      }
    } catch (...) {
      blanket_.revert();
      throw;
    }
  }

 private:
  using Pass = ElementPass;

  // Every term's element log-densities, summed into the units' slots of
  // category c.
  void unit_logp(arma::uword c) {
    double* out = lp_.data() + c * units_;
    std::fill(out, out + units_, 0.0);
    for (std::size_t t = 0; t < terms_.size(); ++t) {
      std::vector<double>& buf = buffers_[t];
      std::fill(buf.begin(), buf.end(), 0.0);
      terms_[t].density->add_elements(buf.data());
      const std::vector<long>& unit_of = terms_[t].unit_of;
      for (std::size_t i = 0; i < buf.size(); ++i)
        if (unit_of[i] >= 0) out[unit_of[i]] += buf[i];
    }
  }

  void run_pass(RngBase& rng, const Pass& pass) {
    for (arma::uword c = 0; c < k_; ++c) {
      const double v = static_cast<double>(c + 1);
      for (const auto& eu : pass) {
        if (c == 0) saved_.push_back(x_[eu.first]);
        x_[eu.first] = v;
      }
      blanket_.refresh(rng);
      unit_logp(c);
    }
    std::size_t at = 0;
    for (const auto& eu : pass) {
      const double drawn =
          draw_category(lp_.data() + eu.second, k_, units_, rng.uniform());
      x_[eu.first] = drawn > 0.0 ? drawn : saved_[at];
      ++at;
    }
    saved_.clear();
    blanket_.refresh(rng);
  }

  void whole_step(RngBase& rng, arma::uword i) {
    const double old = x_[i];
    for (arma::uword c = 0; c < k_; ++c) {
      x_[i] = static_cast<double>(c + 1);
      blanket_.refresh(rng);
      lp_[c] = blanket_.logp();
    }
    const double drawn = draw_category(lp_.data(), k_, 1, rng.uniform());
    x_[i] = drawn > 0.0 ? drawn : old;
    blanket_.refresh(rng);
  }

  Blanket blanket_;
  double* x_;
  arma::uword n_;
  arma::uword k_;
  arma::uword units_ = 1;
  std::vector<ElementTerm> terms_;
  std::vector<std::vector<double> > buffers_;
  std::vector<Pass> passes_;
  std::vector<double> lp_;     // category-major: lp_[c * units + u]
  std::vector<double> saved_;  // a pass's old values
};

}  // namespace tessel

#endif
