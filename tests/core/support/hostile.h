// Values a script might hand in, for tests that push every field of a record through
// its sanitiser: NaN, infinities, huge and tiny magnitudes, signed zeros, plain values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace orrvik_core::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();
inline constexpr double kNaN64 = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf64 = std::numeric_limits<double>::infinity();

template <class F>
inline constexpr std::array<F, 16> kHostile = {
    std::numeric_limits<F>::quiet_NaN(),
    -std::numeric_limits<F>::quiet_NaN(),
    std::numeric_limits<F>::infinity(),
    -std::numeric_limits<F>::infinity(),
    std::numeric_limits<F>::max(),
    std::numeric_limits<F>::lowest(),
    std::numeric_limits<F>::denorm_min(),
    -std::numeric_limits<F>::denorm_min(),
    F(0),
    -F(0),
    F(0.5),
    F(-1),
    F(3),
    F(100),
    F(5000),
    F(-1e9),
};

/// The hostile value for field number `field` of trial `trial`: every field cycles
/// through the list with its own stride, so trials mix values across fields.
template <class F>
F hostile(std::size_t trial, std::size_t field) {
  return kHostile<F>[(trial * (2 * field + 1) + field) % kHostile<F>.size()];
}

/// Number of trials that show every value in every field.
inline constexpr std::size_t kHostileTrials = 256;

/// Integers across their whole width, for count-like fields.
template <class U>
U hostile_int(std::size_t trial, std::size_t field) {
  constexpr std::array<std::uint64_t, 8> kInts = {0, 1, 4, 16, 200, 257, 5000, ~0ull};
  return static_cast<U>(kInts[(trial * 3 + field) % kInts.size()]);
}

}  // namespace orrvik_core::testing
