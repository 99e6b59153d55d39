// Integer sums and float-to-integer conversions that saturate at the integer's limits, where a
// plain cast of an out-of-range value is undefined behaviour; NaN gives 0. Positions, sizes and
// counts that scripts, peers or stored data hand in pass through these before any integer use.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace orrvik_core {

/// ⌊v⌋ as an i32, saturating at the i32 limits; NaN gives 0.
inline std::int32_t saturating_floor(float v) {
  if (std::isnan(v)) return 0;
  const float f = std::floor(v);
  // 2^31 is the first float above the largest i32; -2^31 is exactly the smallest.
  if (f >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

/// The same as `saturating_floor(float)` for every float, without branches, so that a loop
/// over many values vectorises: the conversion truncates a value clamped into the i32 range
/// (exact there, since a float of 2^24 or more is whole), one less below a negative fraction.
inline std::int32_t saturating_floor_branchless(float v) {
  // 2147483520 is the largest float below 2^31.
  const float finite = v == v ? v : 0.0f;
  const float low = finite < -2147483648.0f ? -2147483648.0f : finite;
  const float c = low > 2147483520.0f ? 2147483520.0f : low;
  const auto t = static_cast<std::int32_t>(c);
  const std::int32_t f = t - static_cast<std::int32_t>(static_cast<float>(t) > c);
  return v >= 2147483648.0f ? std::numeric_limits<std::int32_t>::max() : f;
}

/// ⌊v⌋ as an i32, saturating at the i32 limits; NaN gives 0.
inline std::int32_t saturating_floor(double v) {
  if (std::isnan(v)) return 0;
  const double f = std::floor(v);
  if (f >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (f <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(f);
}

/// `v` truncated toward zero as an i64, saturating at the i64 limits; NaN gives 0.
inline std::int64_t saturating_trunc(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double above the largest i64; -2^63 is exactly the smallest.
  if (v >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

/// a + b as an i32, saturating at the i32 limits.
inline std::int32_t saturating_add(std::int32_t a, std::int64_t b) {
  const std::int64_t lo = std::numeric_limits<std::int32_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int32_t>::max();
  // Both within the i32 range after the first clamp, so the sum cannot overflow.
  const std::int64_t sum = std::int64_t{a} + (b < lo - hi ? lo - hi : b > hi - lo ? hi - lo : b);
  return static_cast<std::int32_t>(sum < lo ? lo : sum > hi ? hi : sum);
}

}  // namespace orrvik_core
