// build_options.h: how an entry point asks the factories to build nodes.
#ifndef TESSEL_BRIDGE_BUILD_OPTIONS_H
#define TESSEL_BRIDGE_BUILD_OPTIONS_H

#include <string>

/// Choices an entry point passes down to every factory. The defaults are
/// what the native runModel and logp build.
struct BuildOptions {
  /// Kernels use the standard logarithm instead of the table one.
  bool exact_log = false;
  /// An R function's result must have exactly its node's length (and a
  /// matrix node's shape) and finite values, or the run fails naming the
  /// node; otherwise the result is copied as it comes.
  bool strict_functions = false;
  /// The name of the node being built, for messages; set per node.
  std::string node_name;
};

#endif
