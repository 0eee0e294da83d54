// build_options.h: how an entry point asks the factories to build nodes.
#ifndef TESSEL_BRIDGE_BUILD_OPTIONS_H
#define TESSEL_BRIDGE_BUILD_OPTIONS_H

#include "bridge/r_headers.h"

/// Choices an entry point passes down to every factory. The defaults are
/// what the native runModel and logp build.
struct BuildOptions {
  /// Kernels use the standard logarithm instead of the table one.
  bool exact_log = false;
  /// Logistic nodes keep their linear predictor, and their Bernoulli and
  /// binomial children score from it.
  bool logit_link = false;
};

/// The options of the R interface's entry points from a named list: its
/// defaults are the exact logarithm and the logit link; `fast_log = TRUE`
/// asks for the table logarithm. Names it does not know are left to others.
/// @throws std::logic_error for a known name with a value of the wrong kind.
BuildOptions readBuildOptions(SEXP options);

#endif
