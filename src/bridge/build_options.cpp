// build_options.cpp: reading the R interface's build options.
#include "bridge/build_options.h"

#include <stdexcept>
#include <string>

#include "bridge/eval.h"
#include "bridge/function_checks.h"
#include "bridge/r_list.h"

namespace {

// The type and length tests come first, so the element is read only from a length-one logical; 1L,
// NULL and NA all throw.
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
  const R_xlen_t fast_log = listIndex(options, "fast_log");
  // The option and the field have opposite senses: fast_log = TRUE gives exact_log = false. A
  // negative index means the name is absent and the default stands.
  if (fast_log >= 0)
    opts.exact_log = !flag(VECTOR_ELT(options, fast_log), "fast_log");
  readFunctionChecks(options, opts);
  return opts;
}
