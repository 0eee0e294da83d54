// r_native_rng.cpp: R's generator behind RngBase.
#include "bridge/r_native_rng.h"

#include <R_ext/Random.h>
#include <Rmath.h>

#include "bridge/eval.h"

namespace tessel {

namespace {
int live_instances = 0;
}

RNativeRng::RNativeRng() {
  callProtected(&GetRNGstate);
  ++live_instances;
}

RNativeRng::~RNativeRng() {
  --live_instances;
  // Storing the state allocates; an R error here is raised by the entry
  // point once everything is released.
  callDeferred(&PutRNGstate);
}

double RNativeRng::normal() { return norm_rand(); }
double RNativeRng::uniform() { return unif_rand(); }

bool RNativeRng::active() { return live_instances > 0; }

}  // namespace tessel
