// factln.h: log-factorials from a process-wide memo table, scalar and
// element-wise.
#ifndef TESSEL_DISTRIBUTIONS_FACTLN_H
#define TESSEL_DISTRIBUTIONS_FACTLN_H

#include <climits>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

#include <boost/math/special_functions/factorials.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "engine/armadillo.h"

namespace tessel {

/// Memo of ln k! for 0 <= k <= kMax, filled lazily from Boost's factorial
/// table and only as far as the largest k asked for.
class LogFactorialTable {
 public:
  static constexpr int kMax = 100;

  LogFactorialTable() { entries_.reserve(kMax + 1); }

  /// ln k! for 0 <= k <= kMax; appends the missing entries up to k first.
  double operator()(int k) {
    for (int i = static_cast<int>(entries_.size()); i <= k; ++i)
      entries_.push_back(std::log(boost::math::unchecked_factorial<double>(i)));
    return entries_[k];
  }

  std::size_t size() const { return entries_.size(); }

 private:
  std::vector<double> entries_;
};

/// The table shared by the whole process; built on first use.
inline LogFactorialTable& log_factorial_table() {
  static LogFactorialTable table;
  return table;
}

}  // namespace tessel

namespace arma {

/// ln k!: -Inf for k < 0, the memo table up to 100, Boost's lgamma above.
inline double factln(int k) {
  if (k < 0) return -std::numeric_limits<double>::infinity();
  if (k > tessel::LogFactorialTable::kMax)
    return boost::math::lgamma(static_cast<double>(k) + 1.0);
  return tessel::log_factorial_table()(k);
}

}  // namespace arma

namespace tessel {

/// factln of v truncated toward zero. Values beyond int's range never reach
/// the int conversion: they continue the log-gamma form (which overflows to
/// +Inf rather than raising), -Inf below zero, and NaN stays NaN.
inline double truncated_factln(double v) {
  if (std::isnan(v)) return v;
  const double t = std::trunc(v);
  if (t < 0.0) return -std::numeric_limits<double>::infinity();
  if (t <= static_cast<double>(INT_MAX))
    return arma::factln(static_cast<int>(t));
  if (std::isinf(t)) return t;
  using namespace boost::math::policies;
  return boost::math::lgamma(t + 1.0, policy<overflow_error<ignore_error> >());
}

}  // namespace tessel

namespace arma {

/// Element-wise factln inside Armadillo expressions, factln(X), for real
/// elements: each element truncated toward zero first.
class eop_factln : public eop_core<eop_factln>, public eop_use_mp_false {};

template <>
template <typename eT>
arma_inline eT eop_core<eop_factln>::process(const eT val, const eT) {
  return static_cast<eT>(tessel::truncated_factln(val));
}

template <typename T1>
arma_inline typename enable_if2<is_arma_type<T1>::value &&
                                    is_real<typename T1::elem_type>::value,
                                const eOp<T1, eop_factln> >::result
factln(const T1& A) {
  return eOp<T1, eop_factln>(A);
}

}  // namespace arma

#endif
