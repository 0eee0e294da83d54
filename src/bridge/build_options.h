// build_options.h: how an entry point asks the factories to build nodes.
#ifndef TESSEL_BRIDGE_BUILD_OPTIONS_H
#define TESSEL_BRIDGE_BUILD_OPTIONS_H

/// Choices an entry point passes down to every factory. The defaults are
/// what the native runModel and logp build.
struct BuildOptions {
  /// Kernels use the standard logarithm instead of the table one.
  bool exact_log = false;
};

#endif
