// Table sine and cosine, the only trigonometry of the simulation, and the check that a
// thread keeps subnormal floats. Both exist so that every machine computes the same bits:
// platform sin/cos differ in their last bits between math libraries, and a thread in
// flush-to-zero mode silently replaces subnormal results with zero.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <expected>
#include <string>

#include "core/base/error.h"

namespace orrvik_core::detgen {

namespace trig {

/// Entries of the quarter-wave table: 256 steps from 0 to pi/2 plus the end point.
inline constexpr std::size_t kTableLen = 257;

/// T[k] = the f32 nearest to sin(k * pi / 512), k = 0..256, as constant data.
extern const std::array<float, kTableLen> kSineTable;

/// pi / 2 as an f32 (1.5707964).
inline constexpr float kHalfPi = std::bit_cast<float>(0x3fc90fdbu);
/// 2 * pi as an f32 (6.2831855).
inline constexpr float kTwoPi = std::bit_cast<float>(0x40c90fdbu);
/// Table steps per quarter turn.
inline constexpr float kSteps = 256.0f;

/// Sine of `x` radians by linear interpolation in the table, every operation in f32.
/// A non-finite `x` gives +0.0.
float sin(float x);

/// `sin(x + kHalfPi)`, the sum taken in f32; a non-finite sum gives +0.0.
float cos(float x);

/// A[k] = the f32 nearest to atan(k / 256), k = 0..256 (A[256] is pi / 4), as constant data.
extern const std::array<float, kTableLen> kArctanTable;

/// pi as an f32 (3.1415927).
inline constexpr float kPi = std::bit_cast<float>(0x40490fdbu);

/// The yaw of the ground direction (dx, dz) in radians, -pi..pi: the angle from +z toward
/// +x, from the arctangent table with linear interpolation, every operation in f32.
/// 0 when either component is not finite or both are 0, so no NaN comes out.
float heading(float dx, float dz);

}  // namespace trig

/// The floating-point mode check failed: halving the smallest normal f32 did not give
/// the subnormal 2^-127, so this thread flushes subnormals to zero.
class NotIeeeMode : public Error {
 public:
  explicit NotIeeeMode(float result) : result(result) {}
  /// The fatal text, naming the result's bit pattern and the expected 0x00400000.
  std::string message() const override;

  float result;  // what halving 2^-126 gave on the checked thread (0x00000000 under FTZ)
};

/// Halves 2^-126 at run time on the calling thread. Returns `NotIeeeMode` when the
/// result is not 2^-127 (bits 0x00400000); the thread must then stop with its message.
/// Run it first on every thread that simulates or generates: the mode is per thread.
[[nodiscard]] std::expected<void, NotIeeeMode> check_float_mode();

}  // namespace orrvik_core::detgen
