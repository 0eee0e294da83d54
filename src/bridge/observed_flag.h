// observed_flag.h: reading a node object's "observed" attribute.
#ifndef TESSEL_BRIDGE_OBSERVED_FLAG_H
#define TESSEL_BRIDGE_OBSERVED_FLAG_H

#include <stdexcept>

#include "bridge/r_headers.h"

/// The "observed" flag as one value converts to bool. A missing value would
/// convert to TRUE and turn a free node into fixed data, so it is refused.
inline bool observedFlag(SEXP x) {
  if (Rf_length(x) == 1) {
    const bool missing =
        (TYPEOF(x) == LGLSXP && LOGICAL(x)[0] == NA_LOGICAL) ||
        (TYPEOF(x) == INTSXP && INTEGER(x)[0] == NA_INTEGER) ||
        (TYPEOF(x) == REALSXP && ISNAN(REAL(x)[0]));
    if (missing)
      throw std::logic_error(
          "ERROR: 'observed' is missing (NA); it must be TRUE or FALSE.");
  }
  return Rcpp::as<bool>(x);
}

#endif
