// Integer sums and float-to-integer conversions that saturate at the integer's limits, where a
// plain cast of an out-of-range value is undefined behaviour; NaN gives 0. Positions, sizes and
// counts that scripts, peers or stored data hand in pass through these before any integer use.
#pragma once

#include <bit>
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
/// The choices are integer masks: GCC would branch around a `?:` between floats (it may not
/// speculate a float comparison while floating-point exceptions count).
inline std::int32_t saturating_floor_branchless(float v) {
  const auto mask = [](bool c) { return 0u - static_cast<std::uint32_t>(c); };
  const auto pick = [](std::uint32_t m, float yes, float no) {
    return std::bit_cast<float>((std::bit_cast<std::uint32_t>(yes) & m) |
                                (std::bit_cast<std::uint32_t>(no) & ~m));
  };
  // NaN becomes +0; 2147483520 is the largest float below 2^31.
  const float finite = std::bit_cast<float>(std::bit_cast<std::uint32_t>(v) & ~mask(v != v));
  const float low = pick(mask(finite < -2147483648.0f), -2147483648.0f, finite);
  const float c = pick(mask(low > 2147483520.0f), 2147483520.0f, low);
  const auto t = static_cast<std::int32_t>(c);
  const std::int32_t f = t - static_cast<std::int32_t>(static_cast<float>(t) > c);
  const auto top = static_cast<std::int32_t>(mask(v >= 2147483648.0f));
  return (f & ~top) | (std::numeric_limits<std::int32_t>::max() & top);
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
