// fast_log.h: table-driven single-precision natural logarithm and its
// element-wise form.
#ifndef TESSEL_ENGINE_FAST_LOG_H
#define TESSEL_ENGINE_FAST_LOG_H

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/armadillo.h"

namespace tessel {

/// Table of log2 of the midpoints of the 2^n equal sub-intervals of [1, 2).
inline std::vector<float> fill_icsi_log_table2(unsigned n) {
  std::vector<float> table(static_cast<std::size_t>(std::pow(2.0, n)), 0.0f);
  const int count = 1 << n;
  if (count <= 0) return table;
  float x = 1.0f + 1.0f / static_cast<float>(1 << (n + 1));
  for (int i = 0; i < count; ++i) {
    table[i] =
        static_cast<float>(std::log(static_cast<double>(x))) / 0.6931472f;
    x += 1.0f / static_cast<float>(count);
  }
  return table;
}

namespace detail {

// The table, built on first use. Out of line and cold: with the one-time
// initialisation inlined into every kernel loop, the compiler kept the loop's
// running sum in memory, and the lookup ran at less than half its speed.
#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
inline const float*
icsi_log_table() {
  static const std::vector<float> table = fill_icsi_log_table2(10);
  return table.data();
}

}  // namespace detail

/// Exponent plus tabled mantissa logarithm, in single precision.
inline double icsi_log(double x) {
  // Constant-initialised, so the hot path tests a pointer and no guard.
  static std::atomic<const float*> cached{nullptr};
  const float* table = cached.load(std::memory_order_acquire);
  if (table == nullptr) {
    table = detail::icsi_log_table();
    cached.store(table, std::memory_order_release);
  }
  const float f = static_cast<float>(x);
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const int e = static_cast<int>((bits >> 23) & 0xFFu) - 127;
  const std::uint32_t m = (bits >> 13) & 0x3FFu;
  const float r = (static_cast<float>(e) + table[m]) * 0.6931472f;
  return static_cast<double>(r);
}

/// Approximate natural logarithm, absolute error below 5e-4 for normal
/// floats; -Inf at or below zero, NaN for NaN (whose bits would otherwise
/// read as a large exponent and score about 89.13).
inline double log_approx(double x) {
  if (!(x > 0)) return x <= 0 ? -std::numeric_limits<double>::infinity() : x;
  return icsi_log(x);
}

}  // namespace tessel

namespace arma {

/// Element-wise fast logarithm inside Armadillo expressions, fast_log(X).
/// Armadillo reserves eop_log_approx and log_approx as unimplemented
/// placeholders, so the operation carries its own names.
class eop_fast_log : public eop_core<eop_fast_log>, public eop_use_mp_false {};

template <>
template <typename eT>
arma_inline eT eop_core<eop_fast_log>::process(const eT val, const eT) {
  return static_cast<eT>(tessel::log_approx(static_cast<double>(val)));
}

template <typename T1>
arma_inline typename enable_if2<is_arma_type<T1>::value,
                                const eOp<T1, eop_fast_log> >::result
fast_log(const T1& A) {
  return eOp<T1, eop_fast_log>(A);
}

}  // namespace arma

#endif
