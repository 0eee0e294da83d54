// function_checks.h: the R interface's checks of R-function results, as
// build options.
#ifndef TESSEL_BRIDGE_FUNCTION_CHECKS_H
#define TESSEL_BRIDGE_FUNCTION_CHECKS_H

#include <string>

#include "bridge/build_options.h"
#include "bridge/r_headers.h"

/// Reads "strict_functions" (TRUE or FALSE) from an R options list into
/// opts; an absent element leaves opts as it is.
void readFunctionChecks(SEXP options, BuildOptions& opts);

/// opts for building the node called name.
BuildOptions forNode(const BuildOptions& opts, const std::string& name);

#endif
