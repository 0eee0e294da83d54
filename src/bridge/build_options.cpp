// build_options.cpp: reading the R interface's build options.
#include "bridge/build_options.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "bridge/eval.h"
#include "bridge/function_checks.h"

namespace {

bool flag(SEXP value, const char* name) {
  if (TYPEOF(value) != LGLSXP || XLENGTH(value) != 1 ||
      logicalData(value)[0] == NA_LOGICAL)
    throw std::logic_error(std::string("ERROR: option ") + name +
                           " must be TRUE or FALSE.");
  return logicalData(value)[0] == TRUE;
}

}  // namespace

BuildOptions readBuildOptions(SEXP options) {
  BuildOptions opts;
  opts.exact_log = true;
  opts.logit_link = true;
  opts.strict_functions = true;
  if (options == R_NilValue) return opts;
  if (TYPEOF(options) != VECSXP)
    throw std::logic_error("ERROR: options must be a named list.");
  SEXP names = Rf_getAttrib(options, R_NamesSymbol);
  if (names == R_NilValue) return opts;
  for (R_xlen_t i = 0; i < XLENGTH(options); ++i) {
    SEXP name = STRING_ELT(names, i);
    if (name == NA_STRING) continue;
    if (std::strcmp(CHAR(name), "fast_log") == 0)
      opts.exact_log = !flag(VECTOR_ELT(options, i), "fast_log");
  }
  readFunctionChecks(options, opts);
  return opts;
}
