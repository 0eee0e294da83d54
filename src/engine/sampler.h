// sampler.h: the adaptive random-walk Metropolis sampler over a flat node list.
#ifndef TESSEL_ENGINE_SAMPLER_H
#define TESSEL_ENGINE_SAMPLER_H

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/likelihood.h"
#include "engine/monitor.h"
#include "engine/node.h"
#include "engine/rng.h"

namespace tessel {

/// Sampler over nodes it does not own. Rng is the random source type; its
/// lifetime is the sampler's (R's generator state is loaded for exactly that
/// long when Rng is RNativeRng).
template <typename Rng>
class MCModel {
 public:
  template <typename... RngArgs>
  explicit MCModel(const std::vector<MCMCObject*>& model_nodes,
                   RngArgs&&... rng_args)
      : accepted(0),
        rejected(0),
        logp_value(-std::numeric_limits<double>::infinity()),
        old_logp_value(-std::numeric_limits<double>::infinity()),
        rng(std::forward<RngArgs>(rng_args)...),
        nodes(model_nodes),
        monitor(nullptr) {
    for (MCMCObject* node : nodes) {
      Stochastic* s = dynamic_cast<Stochastic*>(node);
      if (s != nullptr && s->likelihood_functor != nullptr)
        logp_functors.push_back(s->likelihood_functor);
      if (node->isDeterministc()) deterministic_nodes.push_back(node);
      if (!node->isObserved()) jumping_nodes.push_back(node);
    }
    if (logp_functors.empty()) {
      logp_value = 0.0;
      return;
    }
    logp_value = model_logp();
    if (logp_value == -std::numeric_limits<double>::infinity())
      throw std::logic_error("ERROR: cannot start from a logp of -Inf.");
  }

  MCModel(const MCModel&) = delete;
  MCModel& operator=(const MCModel&) = delete;

  /// Sum of every functor's log-density, in list order.
  double model_logp() const {
    double lp = 0.0;
    for (const Likelihiood* f : logp_functors) lp += f->calc();
    return lp;
  }

  /// Per-node adaptation: single-node moves, each node tuned every
  /// tuning_step rounds.
  void tune(int iterations, int tuning_step) {
    for (long long i = 1; i <= iterations; ++i) {
      for (MCMCObject* p : jumping_nodes) {
        old_logp_value = logp_value;
        p->preserve();
        bool accepted_move;
        try {
          p->jump(rng);
          for (MCMCObject* d : deterministic_nodes) d->jump(rng);
          accepted_move = accept_test(p->hastings());
        } catch (...) {
          // A run that fails mid-move leaves the state it moved from, not
          // a proposal the chain never accepted, and deterministic nodes
          // computed from that state.
          p->revert();
          logp_value = old_logp_value;
          recompute_after_failure();
          throw;
        }
        if (accepted_move) {
          p->accept();
          deterministic_stale_ = false;
        } else {
          p->revert();
          logp_value = old_logp_value;
          p->reject();
          deterministic_stale_ = !deterministic_nodes.empty();
        }
      }
      if (i % tuning_step == 0)
        for (MCMCObject* p : jumping_nodes) p->tune();
      notify();
    }
  }

  /// Joint adaptation: joint moves, one common scale factor every
  /// tuning_step moves.
  void tune_global(int iterations, int tuning_step) {
    double free_elements = 0.0;
    for (MCMCObject* p : jumping_nodes)
      if (p->isStochastic()) free_elements += p->size();
    const double target = std::max(0.234, 1.0 / std::log2(free_elements + 3.0));
    for (long long i = 1; i <= iterations; ++i) {
      joint_move();
      if (i % tuning_step == 0) {
        const double ar = accepted / (accepted + rejected);
        accepted = 0;
        rejected = 0;
        const double d = ar - target;
        if (std::fabs(d) > 0.1)
          for (MCMCObject* p : jumping_nodes)
            p->setScale(p->getScale() * (1 + 0.1 * d));
      }
      notify();
    }
  }

  /// The whole run: adaptation, burn-in, then thinned recording.
  void sample(int iterations, int burn, int adapt, int thin) {
    if (iterations % thin != 0)
      throw std::logic_error("ERROR: interations not a multiple of thin.");
    const int tuning_step = adapt / 100;
    if (monitor != nullptr) {
      long long total = static_cast<long long>(iterations) + burn;
      if (adapt > 0) total += adapt;
      if (adapt > 199) total += adapt;
      monitor->begin(total);
    }
    if (adapt > 199) tune(adapt, tuning_step);
    tune_global(adapt, tuning_step);
    const long long last = static_cast<long long>(iterations) + burn;
    for (long long i = 1; i <= last; ++i) {
      joint_move();
      if (i > burn && i % thin == 0)
        for (MCMCObject* p : jumping_nodes) p->tally();
      notify();
    }
    if (monitor != nullptr) monitor->end();
  }

  double acceptance_ratio() const { return accepted / (accepted + rejected); }

  double accepted;
  double rejected;
  double logp_value;
  double old_logp_value;
  Rng rng;
  std::vector<MCMCObject*> nodes;
  std::vector<MCMCObject*> jumping_nodes;
  std::vector<MCMCObject*> deterministic_nodes;
  std::vector<Likelihiood*> logp_functors;
  /// Optional observer; not owned.
  Monitor* monitor;

 private:
  // A rejected single-node move restores only the moved node: until the
  // next move recomputes them, deterministic nodes may hold values computed
  // from the rejected proposal.
  bool deterministic_stale_ = false;

  void notify() {
    if (monitor != nullptr) monitor->step();
  }

  // Metropolis-Hastings test of the state now in memory. NaN and -Inf
  // reject without a draw, so the random stream only advances on real tests.
  bool accept_test(double log_hastings) {
    const double lp = model_logp();
    logp_value = lp;
    if (std::isnan(lp) || lp == -std::numeric_limits<double>::infinity())
      return false;
    const double log_u = std::log(rng.uniform());
    return !(log_u > (lp - old_logp_value) + log_hastings);
  }

  void joint_move() {
    old_logp_value = logp_value;
    for (MCMCObject* p : jumping_nodes) p->preserve();
    bool accepted_move;
    try {
      double log_hastings = 0.0;
      for (MCMCObject* p : jumping_nodes) {
        p->jump(rng);
        log_hastings += p->hastings();
      }
      accepted_move = accept_test(log_hastings);
    } catch (...) {
      restore();
      // The values restored may be those of a rejected single-node move.
      if (deterministic_stale_) recompute_after_failure();
      throw;
    }
    if (accepted_move) {
      accepted += 1;
      deterministic_stale_ = false;
    } else {
      restore();
      rejected += 1;
    }
  }

  // After a failed move: every deterministic node recomputed from the
  // restored state. A failure here is dropped; the first one is reported.
  void recompute_after_failure() {
    try {
      for (MCMCObject* d : deterministic_nodes) d->jump(rng);
      deterministic_stale_ = false;
    } catch (...) {
    }
  }

  void restore() {
    for (MCMCObject* p : jumping_nodes) p->revert();
    logp_value = old_logp_value;
  }
};

}  // namespace tessel

#endif
