// r_headers.h: R's API for the bridge, with RcppArmadillo first as it requires.
#ifndef TESSEL_BRIDGE_R_HEADERS_H
#define TESSEL_BRIDGE_R_HEADERS_H

#include <RcppArmadillo.h>
#include <Rinternals.h>

#endif
