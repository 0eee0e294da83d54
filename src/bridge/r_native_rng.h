// r_native_rng.h: the random source backed by R's generator, and the sampler
// over it.
#ifndef TESSEL_BRIDGE_R_NATIVE_RNG_H
#define TESSEL_BRIDGE_R_NATIVE_RNG_H

#include "engine/rng.h"
#include "engine/sampler.h"

namespace tessel {

/// Draws from R's generator. R's state is loaded for exactly the lifetime
/// of one instance; instances nest safely (a run started from R code that
/// a run calls back). Loading the state may raise an R error (a damaged
/// .Random.seed): it leaves the constructor as Rcpp::LongjumpException.
class RNativeRng : public RngBase {
 public:
  RNativeRng();
  ~RNativeRng();
  RNativeRng(const RNativeRng&) = delete;
  RNativeRng& operator=(const RNativeRng&) = delete;

  double normal() override;
  double uniform() override;

  /// True while some instance holds R's generator state in C memory, so
  /// that R code run from a callback must see it stored back first.
  static bool active();
};

using RMCModel = MCModel<RNativeRng>;

}  // namespace tessel

#endif
