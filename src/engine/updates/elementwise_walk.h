// elementwise_walk.h: random walks on the elements of a node whose elements
// are conditionally independent, all moved and judged in one pass.
#ifndef TESSEL_ENGINE_UPDATES_ELEMENTWISE_WALK_H
#define TESSEL_ENGINE_UPDATES_ELEMENTWISE_WALK_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/armadillo.h"
#include "engine/blanket.h"
#include "engine/likelihood.h"
#include "engine/transform.h"
#include "engine/updates/update.h"

namespace tessel {

/// One log-density of the blanket, element by element, and the unit each
/// of its elements belongs to (-1: it does not read the node).
struct ElementTerm {
  const ElementwiseLikelihood* density;
  std::vector<long> unit_of;
};

/// Pass c holds the c-th element (in storage order) of every unit, so no
/// two elements of a pass share a log-density term. Checks the units and
/// the terms' element maps, sizes one buffer per term and returns the
/// number of units.
using ElementPass = std::vector<std::pair<arma::uword, long> >;
inline long element_passes(const std::vector<long>& unit_of_element,
                           arma::uword n, const std::vector<ElementTerm>& terms,
                           std::vector<ElementPass>& passes,
                           std::vector<std::vector<double> >& buffers) {
  if (unit_of_element.size() != n)
    throw std::logic_error("ERROR: element units do not match the node.");
  long units = 0;
  for (long u : unit_of_element) {
    if (u < 0) throw std::logic_error("ERROR: element without a unit.");
    units = std::max(units, u + 1);
  }
  std::vector<arma::uword> seen(units, 0);
  for (arma::uword e = 0; e < n; ++e) {
    const long u = unit_of_element[e];
    if (seen[u] == passes.size()) passes.emplace_back();
    passes[seen[u]].push_back(std::make_pair(e, u));
    ++seen[u];
  }
  for (const ElementTerm& t : terms) {
    if (t.density == nullptr || t.density->n_elements() != t.unit_of.size())
      throw std::logic_error(
          "ERROR: a log-density does not match the node's element map.");
    for (long u : t.unit_of)
      if (u >= units) throw std::logic_error("ERROR: unit out of range.");
    buffers.emplace_back(t.unit_of.size());
  }
  return units;
}

/// The node's elements fall into units that share no child: an element's
/// unit is all its children read of the node. Pass c proposes the c-th
/// element of every unit together, recomputes the descendants once, reads
/// every term's per-element log-densities once and accepts or rejects each
/// unit on its own: independent Metropolis steps, one likelihood pass.
class ElementwiseWalk : public Update {
 public:
  static constexpr double kTarget = 0.44;

  /// unit_of_element: the unit of each of the n elements at x, 0 to U - 1.
  ElementwiseWalk(Blanket blanket, double* x, arma::uword n,
                  Transform transform, const std::vector<long>& unit_of_element,
                  std::vector<ElementTerm> terms)
      : blanket_(std::move(blanket)),
        x_(x),
        transform_(transform),
        terms_(std::move(terms)),
        log_scale_(n, 0.0),
        steps_(0.0) {
    const long units =
        element_passes(unit_of_element, n, terms_, passes_, buffers_);
    old_lp_.assign(units, 0.0);
    new_lp_.assign(units, 0.0);
    proposed_.resize(n);
    saved_.resize(n);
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

  double acceptance() const override { return counter_.rate(); }

  /// The log proposal scale of every element and the adaptation steps
  /// taken.
  TunedState tuned_state() const override {
    return TunedState{TunedPart{"log_scale", log_scale_, log_scale_.size()},
                      TunedPart{"steps", {steps_}}};
  }
  void set_tuned_state(const TunedState& state) override {
    tuned_parts(state, 2);
    const std::vector<double>& log_scale =
        tuned_part(state, "log_scale", log_scale_.size());
    const double steps = tuned_steps(state);
    log_scale_ = log_scale;
    steps_ = steps;
  }

 private:
  using Pass = ElementPass;

  // Sums every term's element log-densities into their units.
  void unit_logp(std::vector<double>& out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t k = 0; k < terms_.size(); ++k) {
      std::vector<double>& buf = buffers_[k];
      std::fill(buf.begin(), buf.end(), 0.0);
      terms_[k].density->add_elements(buf.data());
      const std::vector<long>& unit_of = terms_[k].unit_of;
      for (std::size_t i = 0; i < buf.size(); ++i)
        if (unit_of[i] >= 0) out[unit_of[i]] += buf[i];
    }
  }

  void run_pass(RngBase& rng, const Pass& pass, bool adapting) {
    unit_logp(old_lp_);
    for (const auto& eu : pass) {
      const arma::uword e = eu.first;
      const double u = transform_.to_free(x_[e]);
      old_lp_[eu.second] += transform_.log_jacobian(u);
      saved_[e] = x_[e];
      proposed_[e] = u + std::exp(log_scale_[e]) * rng.normal();
      x_[e] = transform_.from_free(proposed_[e]);
    }
    blanket_.refresh(rng);
    unit_logp(new_lp_);
    bool any_rejected = false;
    for (const auto& eu : pass) {
      const arma::uword e = eu.first;
      const double f1 =
          new_lp_[eu.second] + transform_.log_jacobian(proposed_[e]);
      bool accepted = false;
      if (!std::isnan(f1) && f1 > -std::numeric_limits<double>::infinity())
        accepted = !(std::log(rng.uniform()) > f1 - old_lp_[eu.second]);
      if (!accepted) {
        x_[e] = saved_[e];
        any_rejected = true;
      }
      if (adapting) {
        log_scale_[e] = adapted_log_scale(
            log_scale_[e],
            adaptation_gain(steps_) * ((accepted ? 1.0 : 0.0) - kTarget));
      } else {
        counter_.count(accepted);
      }
    }
    if (any_rejected) blanket_.refresh(rng);
  }

  Blanket blanket_;
  double* x_;
  Transform transform_;
  std::vector<ElementTerm> terms_;
  std::vector<std::vector<double> > buffers_;
  std::vector<Pass> passes_;
  std::vector<double> log_scale_;
  std::vector<double> old_lp_;
  std::vector<double> new_lp_;
  std::vector<double> proposed_;
  std::vector<double> saved_;
  double steps_;
  AcceptCounter counter_;
};

}  // namespace tessel

#endif
