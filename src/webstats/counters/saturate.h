// Arithmetic that cannot overflow or produce a non-finite value: counters
// built from hostile files or extreme inputs stay defined and encodable.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace nv::webstats {

inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

inline int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return r;
}

// A finite value, with +-infinity clamped to the largest finite magnitude
// and NaN taken as 0.
inline double Finite(double v) {
  if (std::isnan(v)) return 0;
  if (std::isinf(v)) {
    return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  }
  return v;
}

inline double FiniteAdd(double a, double b) { return Finite(a + b); }

// Float to integer conversions that saturate instead of being undefined.
inline uint64_t SatToU64(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

inline int64_t SatToI64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace nv::webstats
