// build_options.h: how an entry point asks the factories to build nodes.
#ifndef TESSEL_BRIDGE_BUILD_OPTIONS_H
#define TESSEL_BRIDGE_BUILD_OPTIONS_H

#include <string>

#include "bridge/r_headers.h"

/// Choices an entry point passes down to every factory. The defaults are
/// what the native runModel and logp build.
struct BuildOptions {
  /// Kernels use the standard logarithm instead of the table one.
  bool exact_log = false;
  /// Logistic nodes keep their linear predictor, and their Bernoulli and
  /// binomial children score from it.
  bool logit_link = false;
  /// An R function's result must have exactly its node's length (and a
  /// matrix node's shape) and finite values, or the run fails naming the
  /// node; otherwise the result is copied as it comes.
  bool strict_functions = false;
  /// The name of the node being built, for messages; set per node.
  std::string node_name;
};

/// The options of the R interface's entry points from a named list: its
/// defaults are the exact logarithm, the logit link and checked R-function
/// results; `fast_log = TRUE` asks for the table logarithm,
/// `strict_functions = FALSE` for unchecked results. Names it does not know are
/// left to others.
/// @throws std::logic_error for a known name with a value of the wrong kind.
BuildOptions readBuildOptions(SEXP options);

#endif
