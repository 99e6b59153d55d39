/*
 * Follows a lightning bolt from script input to drawing: sanitising repairs bad values, the
 * validity check only accepts or refuses, and the wire form must decode to the same bolt. The path
 * builder then splits the bolt into a main channel and tapered branches by random displacement,
 * and brightness gives its flicker over time. Path and brightness depend only on the bolt and its
 * seed, so exact float bits are pinned. Changing the number or order of random draws, or of float
 * operations, therefore breaks the golden values.
 */
#include "core/world/lightning.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "core/base/codec.h"
#include "tests/core/support/hostile.h"

namespace orrvik_core::lightning {
namespace {

using testing::hostile;
using testing::kInf64;
using testing::kNaN;
using testing::kNaN64;
using testing::hostile_int;


// The fixed colour and width are the same values sanitising puts in place of NaN.
Lightning bolt(std::array<double, 3> from, std::array<double, 3> to, std::uint64_t seed,
               std::uint8_t branches, std::uint16_t ticks = 30) {
  return Lightning{.from = from,
                   .to = to,
                   .seed = seed,
                   .colour = {0.85f, 0.8f, 1.0f},
                   .width = 0.4f,
                   .branches = branches,
                   .ticks = ticks};
}

// The radius of 64 differs from the 256 that replaces a NaN, so the two cannot be confused.
Strike strike_of(Lightning b, float radius = 64) {
  return Strike{.domain = "overworld", .bolt = b, .radius = radius, .player = {}};
}

// FNV-1a over the bit patterns of every coordinate and weight, in order.
std::uint64_t fingerprint(const std::vector<Segment>& segments) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Takes a whole 32-bit word per step, not a byte as FNV-1a usually does, so the results compare
  // only with hashes made the same way. Working on bits also tells 0.0 from -0.0.
  const auto mix = [&](float v) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 0x100000001b3ull;
  };
  for (const Segment& s : segments) {
    for (float v : s.start) mix(v);
    for (float v : s.end) mix(v);
    mix(s.weight);
  }
  return h;
}

TEST(LightningSanitise, Table) {
  // Each case changes a valid strike and then inspects what sanitising made of it. Lambdas without
  // captures convert to these plain function pointers.
  struct Case {
    const char* name;
    void (*change)(Strike&);
    bool (*check)(const Strike&);
  };
  const Case cases[] = {
      {"long bolt pulled to 4096",
       [](Strike& s) {
         // The end is pulled along the line towards the start, which stays where it is: 10000
         // becomes 4096.
         s.bolt.to = {0, 10000, 0};
       },
       [](const Strike& s) {
         return s.bolt.to == std::array<double, 3>{0, 4096, 0};
       }},
      {"NaN end takes from's coordinate",
       [](Strike& s) {
         s.bolt.from = {7, 0, 0};
         s.bolt.to = {kNaN64, 5, 0};
       },
       [](const Strike& s) {
         return s.bolt.to == std::array<double, 3>{7, 5, 0};
       }},
      {"far start clamped",
       [](Strike& s) {
         s.bolt.from = {1e9, 0, 0};
         // The end already sits at the limit, so once the start is clamped the two meet and no
         // pull for length is mixed in.
         s.bolt.to = {64096, 0, 0};
       },
       [](const Strike& s) { return s.bolt.from[0] == 64096.0; }},
      {"infinite start becomes 0",
       [](Strike& s) {
         s.bolt.from = {-kInf64, 3, 4};
         // The end is not finite either and takes the start's coordinate, which has to be the
         // repaired 0 and not the infinity it began with.
         s.bolt.to = {kInf64, 3, 4};
       },
       [](const Strike& s) {
         return s.bolt.from == std::array<double, 3>{0, 3, 4} && s.bolt.to == s.bolt.from;
       }},
      {"ticks 0", [](Strike& s) { s.bolt.ticks = 0; },
       [](const Strike& s) { return s.bolt.ticks == 1; }},
      {"ticks 999", [](Strike& s) { s.bolt.ticks = 999; },
       [](const Strike& s) { return s.bolt.ticks == 200; }},
      {"branches 20", [](Strike& s) { s.bolt.branches = 20; },
       [](const Strike& s) { return s.bolt.branches == 8; }},
      {"width -1", [](Strike& s) { s.bolt.width = -1; },
       [](const Strike& s) { return s.bolt.width == 0.0f; }},
      {"width NaN", [](Strike& s) { s.bolt.width = kNaN; },
       [](const Strike& s) { return s.bolt.width == 0.4f; }},
      {"colour NaN",
       [](Strike& s) {
         s.bolt.colour = {kNaN, kNaN, kNaN};
       },
       [](const Strike& s) {
         return s.bolt.colour == std::array<float, 3>{0.85f, 0.8f, 1.0f};
       }},
      {"colour 3",
       [](Strike& s) {
         // Each channel is limited to 0 to 2 by itself: 3 drops to 2, -1 rises to 0, and 0.5
         // passes through.
         s.bolt.colour = {3, -1, 0.5f};
       },
       [](const Strike& s) {
         return s.bolt.colour == std::array<float, 3>{2, 0, 0.5f};
       }},
      {"radius NaN", [](Strike& s) { s.radius = kNaN; },
       [](const Strike& s) { return s.radius == 256.0f; }},
      {"radius 5000", [](Strike& s) { s.radius = 5000; },
       [](const Strike& s) { return s.radius == 1024.0f; }},
      {"seed kept", [](Strike& s) { s.bolt.seed = 99; },
       [](const Strike& s) { return s.bolt.seed == 99 && s.domain == "overworld"; }},
  };
  for (const Case& c : cases) {
    // Built anew for each case so that no change leaks into the next.
    Strike s = strike_of(bolt({0, 0, 0}, {0, 10, 0}, 1, 2));
    c.change(s);
    EXPECT_TRUE(c.check(sanitise_lightning(s))) << c.name;
  }
}

TEST(LightningSanitise, AnyScriptBoltComesOutValid) {
  for (std::size_t trial = 0; trial < testing::kHostileTrials; ++trial) {
    // Counts up with each field, so every field of a trial asks for its own value.
    std::size_t f = 0;
    Lightning b;
    for (double& c : b.from) c = hostile<double>(trial, f++);
    for (double& c : b.to) c = hostile<double>(trial, f++);
    for (float& c : b.colour) c = hostile<float>(trial, f++);
    b.width = hostile<float>(trial, f++);
    b.branches = hostile_int<std::uint8_t>(trial, f++);
    b.ticks = hostile_int<std::uint16_t>(trial, f++);
    const Strike s = sanitise_lightning(strike_of(b, hostile<float>(trial, f++)));
    EXPECT_TRUE(s.bolt.is_valid()) << "trial " << trial;
    // Written as two comparisons joined by a logical and, so a NaN radius fails as well.
    EXPECT_TRUE(s.radius >= 0.0f && s.radius <= 1024.0f) << "trial " << trial;
  }
  // Ends at opposite corners of the world's box are pulled together and stay valid.
  const Strike corners =
      sanitise_lightning(strike_of(bolt({-64096, -64096, -64096}, {64096, 64096, 64096}, 0, 0)));
  EXPECT_TRUE(corners.bolt.is_valid());
}

TEST(LightningIsValid, Table) {
  struct Case {
    const char* name;
    Lightning bolt;
    bool valid;
  };
  // Applies one change to a valid bolt, so a refused row can be blamed on that change alone.
  const auto with = [](auto change) {
    Lightning b = bolt({0, 0, 0}, {0, 100, 0}, 1, 2);
    change(b);
    return b;
  };
  const Case cases[] = {
      {"plain", with([](Lightning&) {}), true},
      {"ticks 0", with([](Lightning& b) { b.ticks = 0; }), false},
      {"ticks 201", with([](Lightning& b) { b.ticks = 201; }), false},
      {"ticks 200", with([](Lightning& b) { b.ticks = 200; }), true},
      {"branches 9", with([](Lightning& b) { b.branches = 9; }), false},
      {"width 8.5", with([](Lightning& b) { b.width = 8.5f; }), false},
      {"width NaN", with([](Lightning& b) { b.width = kNaN; }), false},
      {"colour 2.1", with([](Lightning& b) { b.colour[1] = 2.1f; }), false},
      {"ends 4096 apart", with([](Lightning& b) {
         // The length limit is inclusive: 4096 passes and 4097 does not.
         b.to = {4096, 0, 0};
       }),
       true},
      {"ends 4097 apart", with([](Lightning& b) {
         b.to = {4097, 0, 0};
       }),
       false},
      {"coordinate 64096", with([](Lightning& b) {
         // Both ends move together, which keeps the length at 0 and leaves the coordinate limit as
         // the only rule in play.
         b.from = b.to = {64096, 0, 0};
       }),
       true},
      {"coordinate 64097", with([](Lightning& b) {
         b.from = b.to = {0, -64097, 0};
       }),
       false},
      {"coordinate NaN", with([](Lightning& b) { b.to[2] = kNaN64; }), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bolt.is_valid(), c.valid) << c.name;
}

TEST(LightningWire, BranchesBeforeTicks) {
  const Lightning b = bolt({1, 2, 3}, {4, 5, 6}, 300, 7, 150);
  // Appending to a reserved buffer: GCC 12 at -O3 reports a false overflow when the
  // first write lands in an empty vector here.
  std::vector<std::uint8_t> bytes;
  bytes.reserve(80);
  proto::encode_append(bytes, b);
  // Six doubles take 48 bytes, the seed 2, three colour floats and the width 16, the branches 1
  // and the ticks 2.
  ASSERT_EQ(bytes.size(), 48u + 2u + 16u + 1u + 2u);
  // Integers go out seven bits at a time, lowest first, with the top bit marking that more follow:
  // 300 is 2 × 128 + 44, giving 0xAC and then 0x02.
  EXPECT_EQ(bytes[48], 0xAC);  // seed 300
  EXPECT_EQ(bytes[66], 7);     // branches
  // Likewise 150 is 128 + 22, giving 0x96 and then 0x01.
  EXPECT_EQ(bytes[67], 0x96);  // ticks 150
  EXPECT_EQ(bytes[68], 0x01);
  EXPECT_EQ(proto::decode_prefix<Lightning>(bytes).value(), b);
}

TEST(Displace, KeepsEndsAndDoubles) {
  auto rng = detgen::StreamRng::from_key(5);
  const auto points = displace(rng, Point{1, 2, 3}, Point{4, 5, 6}, 3);
  // Each pass halves every segment, so three passes give 8 segments and 9 points.
  ASSERT_EQ(points.size(), 9u);
  EXPECT_EQ(points.front(), (Point{1, 2, 3}));
  EXPECT_EQ(points.back(), (Point{4, 5, 6}));
  // A degenerate pair still draws twice per pair: zero passes draw nothing.
  auto a = detgen::StreamRng::from_key(9);
  // A copy at the same state, used to count how many numbers displace consumes.
  auto b = a;
  displace(a, Point{0, 0, 0}, Point{0, 0, 0}, 2);  // 1 + 2 pairs
  // Three pairs at two draws each. If a pair of equal points skipped its draws, everything
  // generated after it would shift.
  for (int i = 0; i < 6; ++i) b.next_u64();
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_EQ(displace(a, Point{1, 1, 1}, Point{2, 2, 2}, 0).size(), 2u);
}

// Paths of a fixed set of bolts, fingerprinted from an independent step-by-step model of
// the same rules; both build types must give these exact bits.
TEST(BuildPath, GoldenPaths) {
  struct Case {
    Lightning bolt;
    std::size_t segments;
    std::uint64_t fingerprint;
    std::array<std::uint32_t, 3> last_end;
  };
  // The segment counts are 64 for the main channel plus 16 per branch: 64 + 8 × 16 = 192 and 64 +
  // 5 × 16 = 144. The bolt of zero length grows no branches and stays at 64.
  const Case cases[] = {
      {bolt({10.5, 80.0, -3.25}, {40.0, -20.0, 12.0}, 0x0123456789ABCDEFull, 8),
       192,
       0xc5ab7cd7be280644ull,
       {0x41a660f1u, 0xc27825e9u, 0x41d1b937u}},
      {bolt({0, 0, 0}, {0, 100, 0}, 42, 8),
       192,
       0x992766d13b9254b8ull,
       {0xc1824116u, 0x424d9c3cu, 0x4052f176u}},
      {bolt({5, 5, 5}, {5, 5, 5}, 7, 8), 64, 0xc5a3bdafafa76625ull, {0, 0, 0}},
      {bolt({100, 200, 300}, {-900.5, -2000.25, 1500.75}, ~0ull, 5),
       144,
       0xb1ea26155ba2dfe5ull,
       {0x42bad207u, 0xc4a1c55cu, 0x4486d7dcu}},
  };
  for (const Case& c : cases) {
    const auto path = build_path(c.bolt);
    ASSERT_EQ(path.size(), c.segments);
    EXPECT_EQ(fingerprint(path), c.fingerprint) << c.bolt.seed;
    // Checked apart from the fingerprint, because a mismatch here shows which coordinate moved,
    // and a hash cannot.
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(path.back().end[i]), c.last_end[i]) << c.bolt.seed;
    }
    // A second build must match, so nothing may carry over from one call to the next.
    EXPECT_EQ(build_path(c.bolt), path);
  }
}

TEST(BuildPath, MainChannelThenTaperedBranches) {
  const Lightning b = bolt({0, 0, 0}, {30, 200, -10}, 77, 8);
  const auto path = build_path(b);
  ASSERT_LE(path.size(), kMaxSegments);
  ASSERT_GE(path.size(), kMainSegments);
  // Branches come in whole runs only, which lets the loops below find each one by stepping
  // kBranchSegments.
  EXPECT_EQ((path.size() - kMainSegments) % kBranchSegments, 0u);
  EXPECT_EQ(path.front().start, (Point{0, 0, 0}));
  EXPECT_EQ(path[kMainSegments - 1].end, (Point{30, 200, -10}));
  for (std::size_t i = 0; i < kMainSegments; ++i) {
    EXPECT_EQ(path[i].weight, 1.0f);
    if (i > 0) {
      // Exact equality is right here: neighbouring segments must share the very same point, or the
      // channel would show gaps.
      EXPECT_EQ(path[i].start, path[i - 1].end);
    }
  }
  for (std::size_t i = kMainSegments; i < path.size(); ++i) {
    const std::size_t k = (i - kMainSegments) % kBranchSegments;
    // Branches start at about half the main weight and thin out: k = 0 gives 0.484375 and k = 15
    // gives 0.015625.
    EXPECT_EQ(path[i].weight, (1.0f - (static_cast<float>(k) + 0.5f) / 16.0f) * 0.5f);
  }
  EXPECT_EQ(build_path(bolt({0, 0, 0}, {30, 200, -10}, 77, 0)).size(), kMainSegments);
  // 255 branches would be refused as invalid, yet building the path still stays within the segment
  // limit by itself.
  EXPECT_LE(build_path(bolt({0, 0, 0}, {30, 200, -10}, 77, 255)).size(), kMaxSegments);
  const auto still = build_path(bolt({3, 3, 3}, {3, 3, 3}, 77, 8));
  ASSERT_EQ(still.size(), kMainSegments);
  for (const Segment& s : still) {
    // Points are relative to the bolt's start, so a bolt that stays at {3, 3, 3} yields zeros.
    EXPECT_EQ(s.start, (Point{0, 0, 0}));
    EXPECT_EQ(s.end, (Point{0, 0, 0}));
  }
}

TEST(BuildPath, BranchesAreCapped) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    // Going down: no branch point lower than 80% of the way from the branch's start
    // height to the bolt's end height.
    const Lightning down = bolt({0, 0, 0}, {20, -300, 5}, seed, 8);
    const auto path = build_path(down);
    for (std::size_t start = kMainSegments; start < path.size(); start += kBranchSegments) {
      const float s_y = path[start].start[1];
      // A branch leaving at height -100 has 200 left to fall and may use 160 of it, so its floor
      // is -260. The small tolerance below allows for float rounding.
      const float floor = s_y + 0.8f * (-300.0f - s_y);
      for (std::size_t i = start; i < start + kBranchSegments; ++i) {
        EXPECT_GE(path[i].end[1], floor - 1e-3f) << seed;
      }
    }
    // Going up: no branch point past 80% of the remaining way along the bolt's axis.
    const Lightning up = bolt({0, 0, 0}, {0, 300, 0}, seed, 8);
    const auto up_path = build_path(up);
    for (std::size_t start = kMainSegments; start < up_path.size(); start += kBranchSegments) {
      const float s_y = up_path[start].start[1];
      const float ceiling = s_y + 0.8f * (300.0f - s_y);
      for (std::size_t i = start; i < start + kBranchSegments; ++i) {
        EXPECT_LE(up_path[i].end[1], ceiling + 1e-3f) << seed;
      }
    }
  }
}

TEST(Brightness, CurveAndEdges) {
  const Lightning b = bolt({0, 0, 0}, {0, 10, 0}, 0x0123456789ABCDEFull, 0, 30);
  struct Case {
    float t;
    std::uint32_t bits;
  };
  // From the same independent model as the paths.
  const Case cases[] = {
      {0.0f, 0x3f800000u},   {3.0f, 0x3f75c28fu},    {7.5f, 0x3e558f03u},
      {12.25f, 0x3f562fc9u}, {29.999f, 0x3f199a79u}, {-5.0f, 0x3f800000u},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(brightness(b, c.t)), c.bits) << c.t;
  }
  // The end is exclusive: at t equal to ticks the bolt is already dark. NaN also gives 0, so a bad
  // time draws nothing.
  EXPECT_EQ(brightness(b, 30.0f), 0.0f);
  EXPECT_EQ(brightness(b, 1e9f), 0.0f);
  EXPECT_EQ(brightness(b, kNaN), 0.0f);
  EXPECT_EQ(brightness(b, -std::numeric_limits<float>::infinity()), 1.0f);
  // A bolt without ticks is dark even at a negative time, where a normal bolt would be at full
  // brightness.
  EXPECT_EQ(brightness(bolt({0, 0, 0}, {0, 1, 0}, 1, 0, 0), -1.0f), 0.0f);  // no ticks
  for (std::uint64_t seed = 0; seed < 50; ++seed) {
    const Lightning s = bolt({0, 0, 0}, {0, 10, 0}, seed, 0, 40);
    EXPECT_EQ(brightness(s, 0.0f), 1.0f) << seed;
    // The fade only goes down to 0.6 just before the end, and the bolt then cuts to 0 instead of
    // dimming out.
    EXPECT_NEAR(brightness(s, 40.0f - 0.001f), 0.6f, 1e-4f) << seed;
    for (float t = 0; t < 40; t += 0.25f) {
      const float v = brightness(s, t);
      // The lower bound is 0.09, so the flicker must not black out the bolt at any sampled time
      // before its ticks run out.
      EXPECT_TRUE(v >= 0.15f * 0.6f && v <= 1.0f) << seed << " " << t;
    }
  }
}

}  // namespace
}  // namespace orrvik_core::lightning
