/*
 * Checks the table-driven f32 sine, cosine and heading against stored bit patterns, and the check
 * that a thread's FPU keeps subnormals. Results are compared through `bits`, so one ulp or the
 * sign of a zero is enough to fail. The tables are verified entry by entry, then the functions by
 * golden cases and by sweeps over many angles. The float-mode tests cover a premise of the golden
 * bits, some of which are subnormal.
 */
#include "core/base/trig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <thread>

#include "tests/core/support/gen.h"

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace orrvik_core::detgen {
namespace {

using testing::bits;

float from_bits(std::uint32_t b) {
  return std::bit_cast<float>(b);
}

TEST(SineTable, HoldsTheNearestF32OfEachQuarterWaveStep) {
  // These four patterns are fixed, so they do not lean on the platform's `std::sin` as the loop
  // does; entry 128 is sin(pi/4), entry 256 is sin(pi/2) = 1.
  EXPECT_EQ(bits(trig::kSineTable[0]), 0x00000000u);
  EXPECT_EQ(bits(trig::kSineTable[128]), 0x3f3504f3u);
  EXPECT_EQ(bits(trig::kSineTable[255]), 0x3f7ffec4u);
  EXPECT_EQ(bits(trig::kSineTable[256]), 0x3f800000u);
  // The platform's double sine lands far enough from every f32 rounding boundary here
  // to confirm each stored entry.
  for (std::size_t k = 0; k < trig::kTableLen; ++k) {
    const auto nearest =
        static_cast<float>(std::sin(static_cast<double>(k) * std::numbers::pi / 512));
    EXPECT_EQ(bits(trig::kSineTable[k]), bits(nearest)) << "entry " << k;
  }
}

// Angle, sin and cos, all as bit patterns, worked out one f32 operation at a time.
struct TrigCase {
  std::uint32_t x;
  std::uint32_t sin;
  std::uint32_t cos;
  const char* what;
};

// The values are what the table and the f32 steps yield, not the nearest f32 to the true sine:
// sin(1) is expected as 0x3f576a9e, while the true value rounds to 0x3f576aa4. Nor is the sine
// exactly odd, as sin(-1) ends in 9f. More accurate arithmetic would fail here.
constexpr TrigCase kCases[] = {
    {0x00000000u, 0x00000000u, 0x3f800000u, "zero; cos(0) = sin(half_pi) = 1"},
    {0x80000000u, 0x00000000u, 0x3f800000u, "negative zero gives +0"},
    {0x3fc90fdbu, 0x3f800000u, 0x80000000u, "half_pi: sin 1; cos lands on -T[0]"},
    {0x40c90fdbu, 0x00000000u, 0x3f800000u, "two_pi: the remainder is 0"},
    {0x8da24260u, 0x00000000u, 0x3f800000u,
     "tiny negative: r + two_pi rounds to two_pi, wraps to T[0]"},
    {0x3fc90fdau, 0x3f800000u, 0x34490000u, "one ulp below a quarter turn"},
    {0x3fc90f77u, 0x3f7fffffu, 0x37491000u, "just below a quarter turn: between T[255] and T[256]"},
    {0x3f800000u, 0x3f576a9eu, 0x3f0a513bu, "1"},
    {0xbf800000u, 0xbf576a9fu, 0x3f0a513cu, "-1"},
    {0x3f000000u, 0x3ef576f7u, 0x3f60a8fbu, "0.5"},
    {0x40400000u, 0x3e1081b9u, 0xbf7d7010u, "3"},
    {0xc0200000u, 0xbf19354au, 0xbf4d1780u, "-2.5"},
    {0x42c80000u, 0xbf01a130u, 0x3f5cc077u, "100"},
    {0x49742400u, 0xbec078bau, 0x3f6c6a61u, "1e6"},
    {0xc0e80000u, 0xbf52b52du, 0x3f116353u, "-7.25"},
    {0x00000001u, 0x00000002u, 0x3f800000u, "smallest subnormal keeps a subnormal sine"},
    {0x7f7fffffu, 0x3f7cae76u, 0x3f7cae76u, "largest finite: adding half_pi leaves it unchanged"},
    {0xff7fffffu, 0xbf7cae76u, 0xbf7cae76u, "lowest finite"},
};

TEST(Trig, MatchesTheGoldenBits) {
  for (const TrigCase& c : kCases) {
    EXPECT_EQ(bits(trig::sin(from_bits(c.x))), c.sin) << "sin: " << c.what;
    EXPECT_EQ(bits(trig::cos(from_bits(c.x))), c.cos) << "cos: " << c.what;
  }
}

TEST(Trig, NonFiniteAnglesGivePositiveZero) {
  for (const float x :
       {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_EQ(bits(trig::sin(x)), 0u) << x;
    // Infinity plus half_pi is still infinite and NaN stays NaN, so shifting the angle for the
    // cosine cannot make it finite.
    EXPECT_EQ(bits(trig::cos(x)), 0u) << x;
  }
}

TEST(Trig, CosIsSineOfTheShiftedF32Sum) {
  for (float x = -20.0f; x < 20.0f; x += 0.37f) {
    // The sum is rounded to f32 before the sine sees it, and that rounding is part of the expected
    // result; a cosine worked out in double could differ in its last bits.
    EXPECT_EQ(bits(trig::cos(x)), bits(trig::sin(x + trig::kHalfPi))) << x;
  }
}

TEST(ArctanTable, HoldsTheNearestF32OfEachStep) {
  EXPECT_EQ(bits(trig::kArctanTable[0]), 0x00000000u);
  EXPECT_EQ(bits(trig::kArctanTable[128]), 0x3eed6338u);  // atan(1/2)
  EXPECT_EQ(bits(trig::kArctanTable[256]), 0x3f490fdbu);  // pi/4
  // As for the sine: the double arctangent rounds to the same f32 at every step.
  for (std::size_t k = 0; k < trig::kTableLen; ++k) {
    // k / 256 is exact in double. The table spans ratios 0 to 1; a steeper direction is folded, as
    // in pi/2 - atan(1/2) for (2, 1) below.
    const auto nearest = static_cast<float>(std::atan(static_cast<double>(k) / 256));
    EXPECT_EQ(bits(trig::kArctanTable[k]), bits(nearest)) << "entry " << k;
  }
}

// Direction, heading bits: the quarter turns are the f32 constants themselves.
TEST(Heading, MatchesTheGoldenBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float dx, dz;
    std::uint32_t heading;
    const char* what;
  } cases[] = {
      {0, 1, 0x00000000u, "north is 0"},
      {1, 0, 0x3fc90fdbu, "east is pi/2, 1.5707964"},
      {0, -1, 0x40490fdbu, "south is pi, 3.1415927"},
      {-1, 0, 0xbfc90fdbu, "west is -pi/2"},
      {1, 1, 0x3f490fdbu, "north-east is pi/4, 0.78539819"},
      {-1, -1, 0xc016cbe4u, "south-west: -(pi - pi/4)"},
      {1, 2, 0x3eed6338u, "atan(1/2): an entry hit exactly"},
      {2, 1, 0x3f8db70du, "pi/2 - atan(1/2)"},
      {0, 0, 0x00000000u, "no length: 0"},
      {nan, 1, 0x00000000u, "NaN: 0"},
      {1, inf, 0x00000000u, "infinite: 0"},
      {-0.0f, -1, 0x40490fdbu, "a negative zero does not flip the sign"},
  };
  for (const auto& c : cases) EXPECT_EQ(bits(trig::heading(c.dx, c.dz)), c.heading) << c.what;
}

TEST(Heading, FollowsTheTrueAngleAndStaysFiniteAtTheExtremes) {
  // The table's interpolation error is under 2e-6 radians; the f32 steps add a little.
  for (int step = -1800; step < 1800; ++step) {
    const double angle = step * std::numbers::pi / 1800;
    const auto dx = static_cast<float>(std::sin(angle));
    const auto dz = static_cast<float>(std::cos(angle));
    // The wanted angle comes from the rounded dx and dz, not from `angle`, so rounding the inputs
    // does not count as heading error. dx goes first because heading 0 points along +z.
    const double want = std::atan2(static_cast<double>(dx), static_cast<double>(dz));
    const float got = trig::heading(dx, dz);
    // Folds the difference into [-pi, pi]: at south, -pi and pi are the same direction, yet plain
    // subtraction could give about 6.28.
    const double diff = std::remainder(got - want, 2 * std::numbers::pi);
    EXPECT_LT(std::fabs(diff), 4e-6) << "step " << step;
  }
  const float huge = std::numeric_limits<float>::max();
  const float tiny = std::numeric_limits<float>::denorm_min();
  // The smaller part over the larger is far below the least subnormal, so the quarter turns come
  // out exact, while squaring `huge` would overflow to infinity. In the last check -tiny is truly
  // negative and gives -pi, unlike the -0.0 case above, which gives pi.
  EXPECT_EQ(bits(trig::heading(huge, tiny)), 0x3fc90fdbu);
  EXPECT_EQ(bits(trig::heading(tiny, huge)), 0x00000000u);
  EXPECT_EQ(bits(trig::heading(huge, huge)), 0x3f490fdbu);
  EXPECT_EQ(bits(trig::heading(-tiny, -huge)), 0xc0490fdbu);
}

TEST(FloatMode, PassesOnAThreadThatKeepsSubnormals) {
  EXPECT_TRUE(check_float_mode());
}

#if defined(__x86_64__) || defined(__i386__)
TEST(FloatMode, FailsWithTheFatalTextUnderFlushToZero) {
  // A default-constructed `std::expected<void, ...>` already means success, so the optional tells
  // a check that never ran from one that passed. Reading it is race-free because `join` comes
  // first.
  std::optional<std::expected<void, NotIeeeMode>> result;
  // MXCSR is per thread: set flush-to-zero (bit 15) and denormals-are-zero (bit 6) in a
  // thread of our own so that no other test runs under them.
  std::thread([&] {
    _mm_setcsr(_mm_getcsr() | 0x8040u);
    result = check_float_mode();
  }).join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(bits(result->error().result), 0u);
  EXPECT_EQ(result->error().message(),
            "this thread's FPU is in flush-to-zero or denormals-are-zero mode: halving the "
            "smallest normal f32 gave 0x00000000, expected 0x00400000. Subnormal results are "
            "being silently replaced with zero, so simulation on this thread will NOT match "
            "other machines. Audio backends and GPU drivers set this mode process-wide; "
            "simulation must never run on a thread owned by one.");
}
#endif

}  // namespace
}  // namespace orrvik_core::detgen
