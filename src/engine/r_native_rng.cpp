// r_native_rng.cpp: R's generator behind RngBase.
#include "engine/r_native_rng.h"

#include <R_ext/Random.h>
#include <Rmath.h>

namespace tessel {

namespace {
// A count, not a flag: with two instances alive, destroying one leaves active() true.
int live_instances = 0;
}

RNativeRng::RNativeRng() {
  GetRNGstate();
  ++live_instances;
}

RNativeRng::~RNativeRng() {
  --live_instances;
  // Stores the advanced seed back in R, so later draws there continue the stream.
  PutRNGstate();
}

double RNativeRng::normal() { return norm_rand(); }
double RNativeRng::uniform() { return unif_rand(); }

bool RNativeRng::active() { return live_instances > 0; }

}  // namespace tessel
