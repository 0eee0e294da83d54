// dirichlet_counts.h: exact draws of a Dirichlet node that weighs
// categorical children, from the counts of their categories.
#ifndef TESSEL_ENGINE_UPDATES_DIRICHLET_COUNTS_H
#define TESSEL_ENGINE_UPDATES_DIRICHLET_COUNTS_H

#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/updates/component_conjugate.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"
#include "engine/updates/variates.h"

namespace tessel {

/// A Dirichlet node w over k categories, prior Dirichlet(alpha) (scalar or
/// k values), whose children are categorical nodes with weights w: drawn
/// as Dirichlet(alpha + counts), k gamma draws normalised. Values outside
/// 1..k are not counted (their state has no density).
class DirichletCounts : public Update {
 public:
  DirichletCounts(Blanket blanket, double* w, arma::uword k, LiveOperand alpha,
                  std::vector<std::pair<const double*, arma::uword> > children)
      : blanket_(std::move(blanket)),
        w_(w),
        k_(k),
        alpha_(alpha),
        children_(std::move(children)),
        shape_(k, 0.0),
        draw_(k, 0.0) {
    if (!alpha_.valid() || (alpha_.size() != 1 && alpha_.size() != k))
      throw std::logic_error(
          "ERROR: a Dirichlet's alpha must hold one value or one per "
          "category.");
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      for (arma::uword c = 0; c < k_; ++c)
        shape_[c] = operand_at(alpha_, alpha_.size() == 1 ? 0 : c);
      const double top = static_cast<double>(k_);
      for (const auto& child : children_) {
        for (arma::uword i = 0; i < child.second; ++i) {
          const double code = child.first[i];
          if (code >= 1.0 && code <= top && code == std::floor(code))
            shape_[static_cast<arma::uword>(code) - 1] += 1.0;
        }
      }
      for (arma::uword c = 0; c < k_; ++c) detail::check_gamma_shape(shape_[c]);
      // On the log scale, so that tiny shapes do not all underflow to 0.
      double top_log = -HUGE_VAL;
      for (arma::uword c = 0; c < k_; ++c) {
        draw_[c] = log_gamma_draw(rng, shape_[c]);
        if (draw_[c] > top_log) top_log = draw_[c];
      }
      double total = 0.0;
      for (arma::uword c = 0; c < k_; ++c) {
        draw_[c] = std::exp(draw_[c] - top_log);
        total += draw_[c];
      }
      for (arma::uword c = 0; c < k_; ++c) w_[c] = draw_[c] / total;
    });
  }

 private:
  Blanket blanket_;
  double* w_;
  arma::uword k_;
  LiveOperand alpha_;
  std::vector<std::pair<const double*, arma::uword> > children_;
  std::vector<double> shape_;
  std::vector<double> draw_;
};

}  // namespace tessel

#endif
