// sweep_entry.cpp: runSweep, the entry point of the node-by-node sampler.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/build_options.h"
#include "bridge/dispatch.h"
#include "bridge/eval.h"
#include "bridge/function_checks.h"
#include "bridge/guarded.h"
#include "bridge/hidden_reads.h"
#include "bridge/recording.h"
#include "bridge/run_flow.h"
#include "bridge/run_monitor.h"
#include "bridge/sweep_options.h"
#include "bridge/traces.h"
#include "bridge/tuning.h"
#include "engine/logit_link.h"
#include "bridge/r_native_rng.h"
#include "engine/sweep_sampler.h"

namespace {

// Sweeps at the start of a run during which R-function nodes are checked
// for reads the library cannot see (each update on its first moves only).
constexpr long long kHiddenReadSweeps = 50;

// R stores an integer NA as the smallest int, so without the test an NA count would pass on as a
// huge negative number and be refused with a misleading message.
int sweepCount(SEXP x, const char* name) {
  const int n = Rcpp::as<int>(x);
  if (n == NA_INTEGER)
    throw std::logic_error(std::string("ERROR: ") + name + " must not be NA.");
  return n;
}

// The order of steps matters: buildModelCall comes before all that reads args, names or
// state.node_list, and an exception at any step leaves before a sweep is run.
SEXP runSweepImpl(CallState& state, SEXP call, SEXP r_iterations, SEXP r_burn,
                  SEXP r_adapt, SEXP r_thin, SEXP options) {
  if (TYPEOF(options) != VECSXP)
    throw std::logic_error("ERROR: sweep options must be a list.");
  const BuildOptions build = readBuildOptions(options);

  std::vector<SEXP> args;
  std::vector<std::string> names;
  buildModelCall(state, call, build, args, names);

  const int iterations = sweepCount(r_iterations, "iterations");
  const int burn = sweepCount(r_burn, "burn");
  const int adapt = sweepCount(r_adapt, "adapt");
  const int thin = sweepCount(r_thin, "thin");
  if (iterations < 0)
    throw std::logic_error("ERROR: iterations must not be negative.");
  if (burn < 0) throw std::logic_error("ERROR: burn must not be negative.");
  // This test must precede the remainder and quotient by thin below, since a thin of 0 would
  // divide by zero. Zero iterations and zero burn are accepted.
  if (thin < 1) throw std::logic_error("ERROR: thin must be at least 1.");

  refuseBadStart(state.node_list, names);
  SweepModel model = buildSweepModel(options, args, state);
  HiddenReadCheck hidden_reads(options, args, names, state.node_list);
  // The tuned state has to go in while model still owns the updates; they are moved into the
  // sampler further down.
  if (SEXP tuning = tuningOption(options))
    installSweepTuning(model.updates, options, tuning);
  // Otherwise the sampler refuses the counts before any sweep.
  if (iterations % thin == 0) {
    // Each trace gets one row per kept draw: 1000 iterations with thin 10 make traces of 100
    // draws.
    prepareTraces(state, call, args, names, iterations / thin);
    // Nodes whose recording is off are dropped here, so the settle_recorded test below looks only
    // at nodes that keep their draws.
    std::vector<tessel::MCMCObject*> kept;
    for (tessel::MCMCObject* node : model.recorded)
      if (isRecording(node)) kept.push_back(node);
    model.recorded.swap(kept);
  }
  // The length is taken now because model.updates is moved from when the sampler is built.
  SEXP acceptance =
      state.protect(Rf_allocVector(REALSXP, model.updates.size()));

  SEXP progress = Rf_getAttrib(call, Rf_install("progress"));
  // A missing attribute, FALSE and NA all leave the progress display off.
  RunMonitor monitor(progress != R_NilValue && Rf_asLogical(progress) == TRUE);
  std::vector<tessel::TunedState> tuned;
  bool interrupted = false;
  {
    tessel::SweepSampler<tessel::RNativeRng> sampler(
        std::move(model.updates), model.recorded, model.terms);
    sampler.monitor = &monitor;
    sampler.deferred = model.deferred;
    // No update refreshes a deferred node, so the sampler has to be told when one of them is also
    // recorded.
    for (tessel::MCMCObject* node : model.recorded)
      for (tessel::MCMCObject* d : model.deferred)
        if (node == d) sampler.settle_recorded = true;
    if (!hidden_reads.empty()) {
      // The lambda holds hidden_reads by reference, which works because hidden_reads is declared
      // before the sampler and so outlives it.
      sampler.after_update = [&](std::size_t k, tessel::RngBase& rng) {
        hidden_reads(k, rng);
      };
      sampler.checked_sweeps = kHiddenReadSweeps;
    }
    // A run reported as interrupted goes on through the code below, so the draws kept so far are
    // returned and the trace is marked at the end.
    interrupted = sampleOrStop(
        call, [&] { sampler.sample(iterations, burn, adapt, thin); });
    // Acceptance and tuned state are copied out inside this block because the sampler owns the
    // updates and destroys them at its end.
    for (std::size_t i = 0; i < sampler.updates().size(); ++i)
      REAL(acceptance)[i] = sampler.updates()[i]->acceptance();
    for (const auto& update : sampler.updates())
      tuned.push_back(update->tuned_state());
  }  // R's generator state is stored back here

  // createTrace leaves NULL for observed nodes. The loop after it fills those slots for imputed
  // nodes, whose values are still alive through the shared pointers in model.imputed.
  SEXP trace = state.protect(createTrace(args, state.views, state.nodes));
  // An observed node's trace, when monitored, is that of its imputed
  // elements.
  for (const auto& imputed : model.imputed)
    if (isRecording(imputed.second.get()))
      SET_VECTOR_ELT(trace, static_cast<R_xlen_t>(imputed.first),
                     getHistory<arma::Col<double> >(imputed.second.get()));
  Rf_setAttrib(trace, R_NamesSymbol, makeNames(names));
  Rf_setAttrib(trace, Rf_install("update.acceptance"), acceptance);
  Rf_setAttrib(trace, Rf_install("tuning"), sweepTuning(state, tuned, options));
  if (interrupted) markInterrupted(trace);
  return trace;
}

}  // namespace

// All work happens inside the lambda, so an exception from runSweepImpl reaches guarded first
// instead of leaving this C function directly.
extern "C" SEXP runSweep(SEXP call, SEXP iterations, SEXP burn, SEXP adapt,
                         SEXP thin, SEXP options) {
  return guarded([&](CallState& state) {
    return runSweepImpl(state, call, iterations, burn, adapt, thin, options);
  });
}
