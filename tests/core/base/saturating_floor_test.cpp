// The branch-free floor against the plain saturating one: the same i32 for every float,
// checked over the limits, the whole numbers around them, NaNs, infinities, fractions of
// both signs and a stride through every bit pattern.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/base/saturating.h"

namespace orrvik_core {
namespace {

void expect_same(float v) {
  ASSERT_EQ(saturating_floor_branchless(v), saturating_floor(v))
      << "v = " << v << " (bits 0x" << std::hex << std::bit_cast<std::uint32_t>(v) << ")";
}

TEST(SaturatingFloorBranchless, MatchesTheSaturatingFloorAtTheEdges) {
  const float inf = std::numeric_limits<float>::infinity();
  for (const float v : {0.0f,
                        -0.0f,
                        0.5f,
                        -0.5f,
                        1.0f,
                        -1.0f,
                        0.999999940f,
                        -0.999999940f,
                        1e-45f,
                        -1e-45f,
                        8388607.5f,
                        -8388607.5f,
                        16777216.0f,
                        -16777216.0f,
                        16777218.0f,
                        -16777218.0f,
                        2147483520.0f,
                        -2147483520.0f,
                        2147483648.0f,
                        -2147483648.0f,
                        2147483904.0f,
                        -2147483904.0f,
                        3e38f,
                        -3e38f,
                        inf,
                        -inf,
                        std::numeric_limits<float>::quiet_NaN(),
                        std::bit_cast<float>(0xFFC00001u),
                        std::bit_cast<float>(0x7F800001u)}) {
    expect_same(v);
    expect_same(std::nextafter(v, inf));
    expect_same(std::nextafter(v, -inf));
  }
}

TEST(SaturatingFloorBranchless, MatchesTheSaturatingFloorThroughTheBitPatterns) {
  // 4099 is prime: the stride meets every exponent with many mantissas, both signs.
  for (std::uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 4099) {
    expect_same(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  }
}

}  // namespace
}  // namespace orrvik_core
