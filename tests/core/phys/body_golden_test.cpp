// Scripted movement over a small world, checked bit for bit: client prediction and the
// server must reach exactly these states in every build.
#include <gtest/gtest.h>

#include <bit>
#include <cstdio>
#include <string>
#include <vector>

#include "core/phys/body.h"
#include "core/phys/voxels.h"
#include "tests/core/support/chunk_map.h"

namespace orrvik_core::phys {
namespace {

using namespace orrvik_core::testing;  // the fixture world's types and materials

// Plants do not block movement, which the scenario through the plants depends on.
constexpr MaterialId kPassable[] = {kPlant};
// Ice keeps a little grip here, so the golden states of the ice scenario depend on this number.
constexpr Friction kFrictions[] = {{kIce, 0.05f}};

/// The fixture, in blocks of chunk (0, 0, 0), over a stone floor at y = 0:
/// - stairs at z 1..3: x 4 one cell high, x 5 two, x 6 three, x 7..8 four;
/// - a wall x 12, y 1..2 along the whole z range;
/// - a slab (bottom cell layer) at x 9, z 6..7, and plants at x 9, z 9..10;
/// - a pool x 1..3, z 6..9: the floor lowered to y = -1, water filling y = 0 and one cell
///   of y = 1;
/// - ice at x 0..3, z 12..15.
ChunkMap fixture() {
  ChunkMap w;
  // These chunks cover cells -48 to 95 on each axis, at 48 cells to a chunk. That leaves loaded
  // air around the floor for bodies that move near its edges.
  w.add_air({-1, -1, -1}, {1, 1, 1});
  w.fill({0, 0, 0}, {15, 0, 15}, block::Full{kStone});
  // A block is three cells high, so the stone floor's top is at cell height 3 and the steps top
  // out at 4, 5, 6 and 7. Each rise is a single cell, the height a walking body can climb.
  w.fill({4, 1, 1}, {4, 1, 3}, block::Partial{kStone, kBottomCells});
  w.fill({5, 1, 1}, {5, 1, 3}, block::Partial{kStone, kLowerTwoThirds});
  w.fill({6, 1, 1}, {8, 1, 3}, block::Full{kStone});
  w.fill({7, 2, 1}, {8, 2, 3}, block::Partial{kStone, kBottomCells});
  w.fill({12, 1, 0}, {12, 2, 15}, block::Full{kStone});
  w.fill({9, 1, 6}, {9, 1, 7}, block::Partial{kStone, kBottomCells});
  w.fill({9, 1, 9}, {9, 1, 10}, block::Full{kPlant});
  // Must come after the floor fill, since a later fill replaces the blocks of an earlier one.
  w.fill({1, 0, 6}, {3, 0, 9}, block::Full{material::kAir});
  w.fill({1, -1, 6}, {3, -1, 9}, block::Full{kStone});
  for (std::int32_t x = 1; x <= 3; ++x) {
    for (std::int32_t z = 6; z <= 9; ++z) {
      // The second argument sets the fill height: 27 fills all three cells of the block, 9 fills
      // one. The surface is therefore at cell height 4, one cell above the surrounding floor.
      w.set_fluid({x, 0, z}, fluid::make_word(1, 27));
      w.set_fluid({x, 1, z}, fluid::make_word(1, 9));
    }
  }
  w.fill({0, 0, 12}, {3, 0, 15}, block::Full{kIce});
  return w;
}

/// A body state as bit patterns.
struct Bits {
  // Integers compare exactly where floats would not: +0 and -0 count as different, and a NaN
  // equals the same NaN pattern.
  std::array<std::uint32_t, 3> pos;
  std::array<std::uint32_t, 3> vel;
  std::uint8_t cooldown;
  bool on_ground;
  bool operator==(const Bits&) const = default;
};

Bits bits_of(const Body& b) {
  return {{std::bit_cast<std::uint32_t>(b.pos[0]), std::bit_cast<std::uint32_t>(b.pos[1]),
           std::bit_cast<std::uint32_t>(b.pos[2])},
          {std::bit_cast<std::uint32_t>(b.vel[0]), std::bit_cast<std::uint32_t>(b.vel[1]),
           std::bit_cast<std::uint32_t>(b.vel[2])},
          b.cooldown,
          b.on_ground};
}

/// The state as it is written in the golden table below.
std::string golden_text(const Bits& b) {
  // The longest text is 94 characters (six 11-character numbers, a three-digit cooldown, "false"
  // and the punctuation), so it is never cut short.
  char text[200];
  std::snprintf(text, sizeof text,
                "{{0x%08xu, 0x%08xu, 0x%08xu}, {0x%08xu, 0x%08xu, 0x%08xu}, %u, %s}", b.pos[0],
                b.pos[1], b.pos[2], b.vel[0], b.vel[1], b.vel[2], unsigned{b.cooldown},
                b.on_ground ? "true" : "false");
  return text;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Bits.
// A mismatch is then printed in the notation of the table.
void PrintTo(const Bits& b, std::ostream* out) {
  *out << golden_text(b);
}

/// A run of ticks with one intent.
struct Leg {
  int ticks;
  Intent intent;
};

struct Scenario {
  const char* name;
  Body start;
  std::vector<Leg> legs;
  std::vector<Bits> after_each_leg;  // golden state at the end of every leg
};

// Bodies standing on the floor show up in the table as 0x40401000, which is 3 + 1/1024: the
// floor's top plus a small gap.
constexpr float kRest = testing::kRestOnFloor;
// x and z form the wished direction; y is not part of it, and going up or down is left to the jump
// flag and the gait.
Intent go(float x, float z, Gait gait = Gait::Walk, bool jump = false, bool fly = false) {
  return Intent{{x, z}, gait, jump, fly};
}

// Plays each scenario tick by tick, records the body at the end of each leg and compares the
// records with the golden row at the same index. A new or moved scenario therefore needs its row
// at the matching place.
TEST(BodyGolden, ScriptedMovement) {
  const ChunkMap world = fixture();
  // Positions are in cells, three to a block: the first body starts at x 6, and the stairs of
  // block 4 begin at x 12. After its last leg it stands at about x 35.099, which is the wall at 36
  // less half a width of 0.9 and a small gap. In the second scenario a jump sets the cooldown to
  // 20 on the first of three ticks, so the leg ends with 18.
  const std::vector<Scenario> scenarios = {
      {"stairs, drop and wall",
       {{6.0f, kRest, 6.0f}, {}, 0, true},
       {{10, go(1, 0)}, {8, go(1, 0)}, {14, go(1, 0, Gait::Sprint)}, {16, go(1, 0, Gait::Sprint)}},
       {}},
      {"jump against the wall",
       {{30.0f, kRest, 30.0f}, {}, 0, true},
       {{4, go(1, 0, Gait::Sprint)}, {3, go(1, 0.2f, Gait::Sprint, true)}, {25, go(1, 0)}},
       {}},
      {"into the pool, swim up, sink",
       {{15.0f, kRest, 24.0f}, {}, 0, true},
       {{14, go(-1, 0)}, {12, go(0, 0, Gait::Walk, true)}, {12, go(0, 0, Gait::Sneak)}},
       {}},
      {"fall onto the slab, through the plants",
       {{28.5f, 20.0f, 20.0f}, {}, 0, false},
       {{12, go(0, 0)}, {11, go(0, 1)}, {14, go(0, 1)}},
       {}},
      {"fly up and down",
       {{21.0f, kRest, 40.0f}, {}, 0, true},
       {{5, go(1, 1, Gait::Sprint, true, true)}, {6, go(0, -1, Gait::Sneak, false, true)}},
       {}},
      {"sneak to the floor's edge",
       {{45.0f, kRest, 21.0f}, {}, 0, true},
       {{15, go(1, 0, Gait::Sneak)}, {10, go(1, 0.3f, Gait::Sneak)}},
       {}},
      {"slide on ice",
       {{2.0f, kRest, 40.0f}, {0.6f, 0, 0}, 0, true},
       {{4, go(0, 0)}, {6, go(0, 1)}},
       {}},
  };
  // Printed by this test while the table is missing; check a new table's positions
  // against the fixture before taking it.
  const std::vector<std::vector<Bits>> golden = {
      {
          {{0x412fccdau, 0x40401000u, 0x40c00000u},
           {0x3f2074adu, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x4180dc10u, 0x40a00800u, 0x40c00000u},
           {0x3f24d9e3u, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x41db4e08u, 0x40e00800u, 0x40c00000u},
           {0x3f56b319u, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x420c6566u, 0x40401000u, 0x40c00000u},
           {0x00000000u, 0x00000000u, 0x00000000u},
           0,
           true},
      },
      {
          {{0x41fef6fbu, 0x40401000u, 0x41f00000u},
           {0x3f2368adu, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x4207b4acu, 0x40c9c9edu, 0x41f154f4u},
           {0x3f2d4978u, 0x3f5c947eu, 0x3d7b676bu},
           18,
           false},
          {{0x420c6566u, 0x40401000u, 0x41f4a9c6u},
           {0x00000000u, 0x00000000u, 0x38e41abeu},
           0,
           true},
      },
      {
          {{0x4101ec15u, 0x3e8faae8u, 0x41c00000u},
           {0xbee38f4eu, 0xbf1494f2u, 0x00000000u},
           0,
           false},
          {{0x40b1e5b3u, 0x4090a6bau, 0x41c00000u},
           {0xbdf18235u, 0xbf58c081u, 0x00000000u},
           0,
           false},
          {{0x409fa148u, 0x3a800000u, 0x41c00000u},
           {0xbc15fce2u, 0x00000000u, 0x00000000u},
           0,
           true},
      },
      {
          {{0x41e40000u, 0x40800800u, 0x41a00000u},
           {0x00000000u, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x41e40000u, 0x40401000u, 0x41ccf544u},
           {0x00000000u, 0x00000000u, 0x3f21dae4u},
           0,
           true},
          {{0x41e40000u, 0x40401000u, 0x420a7b15u},
           {0x00000000u, 0x00000000u, 0x3f25190du},
           0,
           true},
      },
      {
          {{0x41cc5648u, 0x41580400u, 0x42322b24u},
           {0x3f9e200cu, 0x40066666u, 0x3f9e200cu},
           0,
           false},
          {{0x41d44618u, 0x41293732u, 0x4229deb5u},
           {0x3c2501a2u, 0xbef99999u, 0xbef98bf5u},
           0,
           false},
      },
      {
          {{0x423fb1a9u, 0x40401000u, 0x41a80000u},
           {0x3e47ae15u, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x42438fd3u, 0x40401000u, 0x41adba72u},
           {0x00000000u, 0x00000000u, 0x3de96500u},
           0,
           true},
      },
      {
          {{0x4089f680u, 0x40401000u, 0x42200000u},
           {0x3f1096ddu, 0x00000000u, 0x00000000u},
           0,
           true},
          {{0x40f0da14u, 0x40401000u, 0x42211d8cu},
           {0x3f040dfbu, 0x00000000u, 0x3da1240fu},
           0,
           true},
      },
  };
  // Compares the number of scenarios alone; a row with the wrong number of legs fails the
  // comparison further down. When the counts differ, the run prints a new table instead of
  // checking.
  const bool print = golden.size() != scenarios.size();
  for (std::size_t s = 0; s < scenarios.size(); ++s) {
    const Scenario& sc = scenarios[s];
    Body body = sc.start;
    std::vector<Bits> states;
    for (const Leg& leg : sc.legs) {
      for (int tick = 0; tick < leg.ticks; ++tick) {
        // A fresh view per tick starts with an empty list of missing chunks. With chunk (0, 0, 0)
        // as origin, its cell coordinates are those of the fixture.
        Voxels v(&world, {0, 0, 0});
        v.passable = kPassable;
        v.friction = kFrictions;
        v.fluids = &world;
        // The default tuning and the player's shape feed into the golden states, so a change to
        // either calls for a new table.
        body =
            step_shaped(v, body, leg.intent, MoveTuning{}, kPlayerShape.width, kPlayerShape.height);
        // Missing chunks count as solid, so touching one would record a collision with unloaded
        // space and not with the fixture.
        EXPECT_TRUE(v.missing().empty()) << sc.name;
      }
      // Position, velocity and cooldown carry over into the next leg; the body is reset between
      // scenarios, not between legs.
      states.push_back(bits_of(body));
      if (print) {
        // Nine significant digits identify a float uniquely and are still readable enough to check
        // against the fixture's layout.
        std::printf("%s: pos (%.9g, %.9g, %.9g) vel (%.9g, %.9g, %.9g) cd %u ground %d\n", sc.name,
                    body.pos[0], body.pos[1], body.pos[2], body.vel[0], body.vel[1], body.vel[2],
                    unsigned{body.cooldown}, int{body.on_ground});
      }
    }
    if (print) {
      std::printf("      {\n");
      for (const Bits& b : states) std::printf("          %s,\n", golden_text(b).c_str());
      std::printf("      },\n");
      // The row golden[s] may not exist in this mode, so the comparison has to be skipped.
      continue;
    }
    EXPECT_EQ(states, golden[s]) << sc.name;
  }
  // Nothing was compared while printing, so the run must still fail; otherwise a missing table
  // would pass unnoticed.
  EXPECT_FALSE(print) << "golden states missing";
}

}  // namespace
}  // namespace orrvik_core::phys
