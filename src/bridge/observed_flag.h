// observed_flag.h: reading a node object's "observed" attribute.
#ifndef TESSEL_BRIDGE_OBSERVED_FLAG_H
#define TESSEL_BRIDGE_OBSERVED_FLAG_H

#include <stdexcept>

#include "bridge/eval.h"
#include "bridge/r_headers.h"

/// The "observed" flag, one value read as R reads a logical. A missing
/// value, or one that is no logical ("no", a list), would convert to TRUE
/// and turn a free node into fixed data, so it is refused. Another length
/// fails as Rcpp's conversion does.
inline bool observedFlag(SEXP x) {
  if (Rf_length(x) != 1) return Rcpp::as<bool>(x);
  const int flag = asLogicalProtected(x);
  if (flag == NA_LOGICAL)
    throw std::logic_error(
        "ERROR: 'observed' is NA or cannot be read as TRUE or FALSE.");
  return flag != 0;
}

#endif
