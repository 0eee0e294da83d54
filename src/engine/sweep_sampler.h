// sweep_sampler.h: a sampler that updates every free node once per
// iteration, each by its own update over its Markov blanket.
#ifndef TESSEL_ENGINE_SWEEP_SAMPLER_H
#define TESSEL_ENGINE_SWEEP_SAMPLER_H

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/likelihood.h"
#include "engine/monitor.h"
#include "engine/node.h"
#include "engine/updates/update.h"

namespace tessel {

/// Runs the updates in a fixed order, once per iteration. Adaptation runs
/// for the first `adapt` sweeps and is then frozen, so burn-in and the
/// recorded sweeps follow one fixed kernel. Nodes are not owned; the
/// updates are. Rng's lifetime is the sampler's, as for MCModel.
template <typename Rng>
class SweepSampler {
 public:
  /// recorded: the nodes whose values are tallied (every node that is not
  /// observed); terms: every log-density of the model, for the start check.
  template <typename... RngArgs>
  SweepSampler(std::vector<std::unique_ptr<Update> > updates,
               std::vector<MCMCObject*> recorded,
               const std::vector<const Likelihiood*>& terms,
               RngArgs&&... rng_args)
      : rng(std::forward<RngArgs>(rng_args)...),
        updates_(std::move(updates)),
        recorded_(std::move(recorded)),
        monitor(nullptr),
        checked_sweeps(0) {
    double lp = 0.0;
    for (const Likelihiood* f : terms) lp += f->calc();
    if (lp == -std::numeric_limits<double>::infinity())
      throw std::logic_error("ERROR: cannot start from a logp of -Inf.");
  }

  SweepSampler(const SweepSampler&) = delete;
  SweepSampler& operator=(const SweepSampler&) = delete;

  /// adapt sweeps with tuning, then burn + iterations fixed sweeps, every
  /// thin-th of the last iterations recorded. The deferred nodes hold their
  /// value again when it returns or throws.
  void sample(int iterations, int burn, int adapt, int thin) {
    try {
      sweeps(iterations, burn, adapt, thin);
    } catch (...) {
      try {
        settle();
      } catch (...) {
      }
      throw;
    }
    settle();
  }

  const std::vector<std::unique_ptr<Update> >& updates() const {
    return updates_;
  }

  Rng rng;

 private:
  void sweeps(int iterations, int burn, int adapt, int thin) {
    if (iterations % thin != 0)
      throw std::logic_error("ERROR: interations not a multiple of thin.");
    const long long tuning = adapt > 0 ? adapt : 0;
    const long long last = static_cast<long long>(iterations) + burn;
    if (monitor != nullptr) monitor->begin(tuning + last);
    long long sweep = 0;
    for (long long i = 1; i <= tuning; ++i) {
      if (++sweep <= checked_sweeps && after_update) {
        checkedSweep(true);
      } else {
        for (auto& u : updates_) u->step(rng, true);
      }
      notify();
    }
    for (auto& u : updates_) u->freeze();
    for (long long i = 1; i <= last; ++i) {
      if (++sweep <= checked_sweeps && after_update) {
        checkedSweep(false);
      } else {
        for (auto& u : updates_) u->step(rng, false);
      }
      // Counted from the end of burn-in, so the last sweep is always kept
      // and the nodes end on the last recorded draw.
      if (i > burn && (i - burn) % thin == 0) {
        if (settle_recorded) settle();
        for (MCMCObject* p : recorded_) p->tally();
      }
      notify();
    }
    if (monitor != nullptr) monitor->end();
  }

  // Recomputes the deferred nodes from their parents.
  void settle() {
    for (MCMCObject* d : deferred) d->jump(rng);
  }

  void notify() {
    if (monitor != nullptr) monitor->step();
  }

  void checkedSweep(bool adapting) {
    for (std::size_t k = 0; k < updates_.size(); ++k) {
      updates_[k]->step(rng, adapting);
      after_update(k, rng);
    }
  }

  std::vector<std::unique_ptr<Update> > updates_;
  std::vector<MCMCObject*> recorded_;

 public:
  /// Optional observer; not owned.
  Monitor* monitor;
  /// Called with the update's position after every update of the first
  /// checked_sweeps sweeps (adapting or not), to check the model while it
  /// starts; it may throw to stop the run. Later sweeps never call it.
  std::function<void(std::size_t, RngBase&)> after_update;
  long long checked_sweeps;
  /// Deterministic nodes that no update reads nor refreshes (a predictor
  /// whose readers all keep statistics of their own): recomputed, in
  /// order, only before a sweep is recorded when settle_recorded (one of
  /// them records), and when the run ends. Not owned.
  std::vector<MCMCObject*> deferred;
  bool settle_recorded = false;
};

}  // namespace tessel

#endif
