// lgamma.h: log-gamma in its two forms: the standard one for scalars, Boost's
// for arrays.
#ifndef TESSEL_DISTRIBUTIONS_LGAMMA_H
#define TESSEL_DISTRIBUTIONS_LGAMMA_H

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>

#include "engine/armadillo.h"

namespace tessel {

/// Log-gamma of one array element: Boost.Math under its default policy, so
/// a pole raises std::domain_error and an overflow std::overflow_error.
inline double element_lgamma(double x) { return boost::math::lgamma(x); }

/// Log-gamma of a purely scalar quantity: the standard function (+Inf at
/// poles, no error).
inline double scalar_lgamma(double x) { return std::lgamma(x); }

/// Log-gamma of operand element i: the standard form when the operand is a
/// scalar, Boost's element-wise form when it is an array.
template <bool IsArray>
inline double operand_lgamma(double x) {
  return IsArray ? element_lgamma(x) : scalar_lgamma(x);
}

}  // namespace tessel

namespace arma {

/// Element-wise Boost log-gamma inside Armadillo expressions, boost_lgamma(X).
/// Armadillo's own eop_lgamma applies the standard function, so this one
/// carries its own name.
class eop_boost_lgamma : public eop_core<eop_boost_lgamma>,
                         public eop_use_mp_false {};

template <>
template <typename eT>
arma_inline eT eop_core<eop_boost_lgamma>::process(const eT val, const eT) {
  return static_cast<eT>(tessel::element_lgamma(static_cast<double>(val)));
}

template <typename T1>
arma_inline typename enable_if2<is_arma_type<T1>::value,
                                const eOp<T1, eop_boost_lgamma> >::result
boost_lgamma(const T1& A) {
  return eOp<T1, eop_boost_lgamma>(A);
}

}  // namespace arma

#endif
