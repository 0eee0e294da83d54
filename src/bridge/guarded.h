// guarded.h: what one entry-point call builds, and the guard that reports its
// failures R's way.
#ifndef TESSEL_BRIDGE_GUARDED_H
#define TESSEL_BRIDGE_GUARDED_H

#include <exception>
#include <map>
#include <memory>
#include <vector>

#include "bridge/arma_context.h"
#include "bridge/eval.h"
#include "bridge/messages.h"
#include "bridge/run_monitor.h"
#include "bridge/traces.h"
#include "engine/node.h"
#include "bridge/r_native_rng.h"

extern "C" void Rf_onintr(void);

using NodeMap = std::map<void*, tessel::MCMCObject*>;

// Everything one call builds. The destructor releases it on every path:
// sampler first (R's generator state stored back), then views, then nodes,
// then the protections this call pushed itself.
struct CallState {
  ViewMap views;
  NodeMap nodes;
  std::vector<tessel::MCMCObject*> node_list;  // every node built, once
  std::unique_ptr<tessel::RMCModel> sampler;
  int own_protections = 0;
  CallArena arena;

  ~CallState() {
    sampler.reset();
    std::size_t view_count = views.size();
    releaseMap(views);
    for (tessel::MCMCObject* node : node_list) delete node;
    Rf_unprotect(static_cast<int>(view_count) + own_protections);
  }

  SEXP protect(SEXP x) {
    Rf_protect(x);
    ++own_protections;
    return x;
  }
};

// Runs body with every failure reported R's way: C++ errors are reported
// (reportFailure) and give NULL; R errors and interrupts, also those raised
// while the call's state is released, continue in R after the release.
template <typename Body>
inline SEXP guarded(Body&& body) {
  SEXP result = R_NilValue;
  SEXP unwind_token = nullptr;
  bool interrupted = false;
  try {
    CallState state;
    try {
      result = body(state);
    } catch (Rcpp::LongjumpException& jump) {
      unwind_token = jump.token;
    } catch (RunInterrupted&) {
      interrupted = true;
    } catch (Rcpp::internal::InterruptedException&) {
      interrupted = true;
    } catch (std::exception& e) {
      const char* what = e.what();
      if (what[0] != '\0') reportFailure(what);
      result = R_NilValue;
    } catch (...) {
      reportFailure("ERROR: unknown failure in the native library.");
      result = R_NilValue;
    }
  } catch (Rcpp::LongjumpException& jump) {  // the arena could not be set up
    unwind_token = jump.token;
  } catch (std::exception& e) {
    reportFailure(e.what());
    result = R_NilValue;
  }
  // An R error kept by a destructor (storing R's generator state) is raised
  // unless another one is already on its way.
  SEXP deferred = takeDeferredJump();
  if (deferred != nullptr) {
    if (unwind_token == nullptr && !interrupted) {
      unwind_token = deferred;
    } else {
      R_ReleaseObject(deferred);
    }
  }
  // No C++ object is alive past this point, so R may jump over this frame.
  if (unwind_token != nullptr) Rcpp::internal::resumeJump(unwind_token);
  if (interrupted) Rf_onintr();
  return result;
}

#endif
