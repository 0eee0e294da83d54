// dim_size.h: element counts of scalar and array operands.
#ifndef TESSEL_ENGINE_DIM_SIZE_H
#define TESSEL_ENGINE_DIM_SIZE_H

#include "engine/armadillo.h"

namespace tessel {

inline double dim_size(double) { return 1.0; }
inline double dim_size(int) { return 1.0; }
inline double dim_size(bool) { return 1.0; }

template <typename eT>
inline double dim_size(const arma::Mat<eT>& x) {
  return static_cast<double>(x.n_elem);
}

}  // namespace tessel

#endif
