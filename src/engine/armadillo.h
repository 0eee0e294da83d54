// armadillo.h: one include for Armadillo, configured by RcppArmadillo in the
// package.
#ifndef TESSEL_ENGINE_ARMADILLO_H
#define TESSEL_ENGINE_ARMADILLO_H

#if defined(TESSEL_WITH_R)
// Inside R, Armadillo must see RcppArmadillo's configuration (R's BLAS,
// LAPACK and random generator).
#include <RcppArmadillo.h>
#else
#include <armadillo>
#endif

#endif
