// component_conjugate.h: exact draws of per-component parameters read
// through a node index (mu_k[z], tau_k[z]), from the sufficient statistics
// of the observations assigned to each component now.
#ifndef TESSEL_ENGINE_UPDATES_COMPONENT_CONJUGATE_H
#define TESSEL_ENGINE_UPDATES_COMPONENT_CONJUGATE_H

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/updates/live_operand.h"
#include "engine/updates/update.h"
#include "engine/updates/variates.h"

namespace tessel {

/// A normal child y ~ N(m, 1 / t) whose mean (or precision) is the node
/// indexed by a node z: element i reads the node's element z[i]. `other`
/// is the parameter that does not move with the node: t for a mean, m for
/// a precision (scalar or one per element).
struct ComponentChild {
  const double* z;
  LiveOperand value;
  LiveOperand other;
  arma::uword n;
};

inline double operand_at(const LiveOperand& o, arma::uword i) {
  return o.scalar != nullptr ? *o.scalar : (*o.array)[i];
}

/// The node b of k components, prior N(mu0, 1 / tau0) (kMean) or
/// Gamma(alpha, beta) (kPrecision), each parameter scalar or one per
/// component. One pass over the children gathers each component's
/// statistics (precision sum and weighted sum; count and squared
/// residuals), then every component is drawn from its conjugate: a
/// component no observation is assigned to is drawn from its prior.
/// Elements whose index is not one of 1..k are passed over (the state
/// they are in has no density).
class ComponentConjugate : public Update {
 public:
  enum Family { kMean, kPrecision };

  ComponentConjugate(Blanket blanket, double* b, arma::uword k, Family family,
                     LiveOperand prior_a, LiveOperand prior_b,
                     std::vector<ComponentChild> children)
      : blanket_(std::move(blanket)),
        b_(b),
        k_(k),
        family_(family),
        prior_a_(prior_a),
        prior_b_(prior_b),
        children_(std::move(children)),
        s0_(k, 0.0),
        s1_(k, 0.0) {
    for (const LiveOperand* o : {&prior_a_, &prior_b_})
      if (!o->valid() || (o->size() != 1 && o->size() != k))
        throw std::logic_error(
            "ERROR: a component prior must hold one value or one per "
            "component.");
    for (const ComponentChild& c : children_) {
      if (c.z == nullptr || !c.value.valid() || !c.other.valid() ||
          c.value.size() != c.n ||
          (c.other.size() != 1 && c.other.size() != c.n))
        throw std::logic_error(
            "ERROR: a component child does not match its index.");
    }
  }

  void step(RngBase& rng, bool) override {
    blanket_.exact_step(rng, [&] {
      gather();
      if (family_ == kMean)
        draw_means(rng);
      else
        draw_precisions(rng);
    });
  }

 private:
  void gather() {
    std::fill(s0_.begin(), s0_.end(), 0.0);
    std::fill(s1_.begin(), s1_.end(), 0.0);
    const double top = static_cast<double>(k_);
    for (const ComponentChild& c : children_) {
      for (arma::uword i = 0; i < c.n; ++i) {
        const double code = c.z[i];
        if (!(code >= 1.0 && code <= top) || code != std::floor(code)) continue;
        const arma::uword at = static_cast<arma::uword>(code) - 1;
        const double y = operand_at(c.value, i);
        const double o = operand_at(c.other, i);
        if (family_ == kMean) {
          s0_[at] += o;
          s1_[at] += o * y;
        } else {
          const double d = y - o;
          s0_[at] += 1.0;
          s1_[at] += d * d;
        }
      }
    }
  }

  // All checked before any draw, so that a failure writes nothing.
  void draw_means(RngBase& rng) {
    for (arma::uword c = 0; c < k_; ++c) {
      const double tau0 = operand_at(prior_b_, prior_b_.size() == 1 ? 0 : c);
      const double precision = tau0 + s0_[c];
      if (!(precision > 0.0) || !std::isfinite(precision) ||
          !std::isfinite(s1_[c]))
        throw std::logic_error(
            "ERROR: component mean: the conditional precision of component " +
            std::to_string(c + 1) + " is not positive and finite.");
    }
    for (arma::uword c = 0; c < k_; ++c) {
      const arma::uword p = prior_a_.size() == 1 ? 0 : c;
      const double mu0 = operand_at(prior_a_, p);
      const double tau0 = operand_at(prior_b_, prior_b_.size() == 1 ? 0 : c);
      const double precision = tau0 + s0_[c];
      const double mean = (tau0 * mu0 + s1_[c]) / precision;
      b_[c] = mean + rng.normal() / std::sqrt(precision);
    }
  }

  void draw_precisions(RngBase& rng) {
    for (arma::uword c = 0; c < k_; ++c) {
      s0_[c] =
          operand_at(prior_a_, prior_a_.size() == 1 ? 0 : c) + 0.5 * s0_[c];
      s1_[c] =
          operand_at(prior_b_, prior_b_.size() == 1 ? 0 : c) + 0.5 * s1_[c];
      detail::check_gamma_shape(s0_[c]);
      detail::check_gamma_rate(s1_[c]);
    }
    for (arma::uword c = 0; c < k_; ++c)
      b_[c] = gamma_draw(rng, s0_[c], s1_[c]);
  }

  Blanket blanket_;
  double* b_;
  arma::uword k_;
  Family family_;
  LiveOperand prior_a_;
  LiveOperand prior_b_;
  std::vector<ComponentChild> children_;
  std::vector<double> s0_;
  std::vector<double> s1_;
};

}  // namespace tessel

#endif
