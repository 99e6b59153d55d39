/*
 * Checks the movement step and the queries beneath it on small hand-built worlds: sweeping a box,
 * reading cells with missing chunks, submersion and ray casts. A test edits a ChunkMap, wraps it
 * in a Voxels view and either calls one query or feeds a Body through step_shaped, whose result is
 * the input of the next tick. Lengths are in cells, three to a block and 48 to a chunk. Many
 * results are compared as bit patterns, so the expected values repeat the calculation in matching
 * floating-point order.
 */
#include "core/phys/body.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/phys/ray.h"
#include "core/phys/swim.h"
#include "core/phys/voxels.h"
#include "tests/core/support/chunk_map.h"

namespace orrvik_core::phys {
namespace {

using namespace orrvik_core::testing;  // the fixture world's types and materials

constexpr float kBodyRest = testing::kRestOnFloor;
constexpr MaterialId kBodyPassable[] = {kPlant};
// Without any friction a body on ice can neither slow down nor push off, which the ice test relies
// on.
constexpr Friction kBodyFrictions[] = {{kIce, 0.0f}};
const MoveTuning kTuning{};

// Makes comparisons exact, including the sign of zero, and shows a difference in the last bit that
// a tolerance would hide.
std::uint32_t bits(float f) {
  return std::bit_cast<std::uint32_t>(f);
}

/// An open world of nine by three by three air chunks with a stone floor (blocks y = 0,
/// cells 0 to 2) under all of chunk (0, 0, 0).
ChunkMap open_floor() {
  ChunkMap world;
  world.add_air({-1, -1, -1}, {1, 1, 1});
  world.fill({0, 0, 0}, {15, 0, 15}, block::Full{kStone});
  return world;
}

// The view keeps a pointer to the world, so the world must be a named object that outlives it.
Voxels view(const ChunkMap& world) {
  Voxels v(&world, {0, 0, 0});
  v.passable = kBodyPassable;
  v.friction = kBodyFrictions;
  v.fluids = &world;
  return v;
}

// A position is the middle of the body's bottom face: with a width of 1.8 the body reaches 0.9 to
// each side.
Body standing(float x, float z) {
  return Body{{x, kBodyRest, z}, {0, 0, 0}, 0, true};
}
Intent walk_x(Gait gait = Gait::Walk) {
  return Intent{{1.0f, 0.0f}, gait, false, false};
}

TEST(Body, FloorCellFlooringSaturates) {
  struct Case {
    float v;
    std::int32_t floor;
  };
  // 2147483520 is the largest float below 2^31 and converts exactly; anything beyond the range is
  // clamped to the nearest int32 limit, and NaN becomes 0. A plain cast would be undefined for
  // those. The minimum is written as a subtraction because 2147483648 does not fit an int literal.
  for (const Case c :
       {Case{0.0f, 0}, Case{-0.5f, -1}, Case{2.9999998f, 2}, Case{3.0f, 3},
        Case{2147483520.0f, 2147483520}, Case{2147483648.0f, 2147483647}, Case{1e30f, 2147483647},
        Case{-1e30f, -2147483647 - 1}, Case{NAN, 0}, Case{INFINITY, 2147483647}}) {
    EXPECT_EQ(floor_cell(c.v), c.floor) << c.v;
  }
}

TEST(Body, DebugTexts) {
  // Whole numbers keep a ".0", and fractions print in short form, 1.8 rather than the exact value
  // of the float.
  EXPECT_EQ(debug_string(Aabb{{0, 1.5f, -2}, {1, 3, 0.25f}}),
            "Aabb { min: [0.0, 1.5, -2.0], max: [1.0, 3.0, 0.25] }");
  // Also pins the player's size, which the other tests write out as 1.8 and 5.4.
  EXPECT_EQ(debug_string(kPlayerShape), "Shape { width: 1.8, height: 5.4 }");
}

TEST(Body, SweepStopsShortOfTheFirstBlockingLayer) {
  ChunkMap world = open_floor();
  world.set_cell({1, 5, 1}, kStone);  // above a box whose top is 3.0
  world.set_cell({0, 4, 0}, kPlant);  // passable: never blocks
  const Voxels v = view(world);
  // The box begins inside the floor, which does not stop it from moving up, because a sweep tests
  // the layers ahead of the box and not those it already occupies.
  const Aabb box{{0.5f, 0.0f, 0.5f}, {1.5f, 3.0f, 1.5f}};  // cells y 0..2 only
  struct Case {
    const char* what;
    Aabb box;
    int axis;
    float d;
    bool hit;
    float allowed;
  };
  const Aabb resting{{0.5f, kBodyRest, 0.5f}, {1.5f, 4.0f, 1.5f}};
  // A blocked sweep stops kEdge short of the surface. Going up 2.5 from a top at 3, the stone in
  // layer 5 leaves 5 - 3 - kEdge. For the box that already touches the floor the same sum would
  // point away from it, so the allowed distance is 0 and the hit is still reported. The last case
  // meets chunk x 2, which begins at cell 96 and is not loaded.
  const Case cases[] = {
      {"zero distance", box, 1, 0.0f, false, 0.0f},
      {"layer 3 is tested first and is free", box, 1, 1.0f, false, 1.0f},
      {"reaches layer 5", box, 1, 2.5f, true, 5.0f - 3.0f - kEdge},
      {"down onto the floor", resting, 1, -2.0f, true, 3.0f - kBodyRest + kEdge},
      {"already touching the floor", Aabb{{0.5f, 3.0f, 0.5f}, {1.5f, 4.0f, 1.5f}}, 1, -1.0f, true,
       0.0f},
      {"sideways into unloaded space", Aabb{{94.0f, 5.0f, 1.0f}, {95.5f, 8.0f, 2.0f}}, 0, 1.0f,
       true, 96.0f - 95.5f - kEdge},
  };
  for (const Case& c : cases) {
    const Sweep s = sweep(v, c.box, c.axis, c.d);
    EXPECT_EQ(s.hit, c.hit) << c.what;
    EXPECT_EQ(bits(s.allowed), bits(c.allowed)) << c.what << ": " << s.allowed;
  }
  // One of the cases above reaches an unloaded chunk; the others must leave no trace in the list.
  EXPECT_EQ(v.missing().size(), 1u);
  EXPECT_EQ(v.missing()[0], (ChunkPos{2, 0, 0}));
  EXPECT_TRUE(v.touched_missing());
}

TEST(Body, MissingChunksAreNotedOnceAndAtMostEight) {
  ChunkMap world;
  const Voxels v(&world, {0, 0, 0});
  for (int round = 0; round < 2; ++round) {
    // Steps of 48 cells visit twelve different chunks. The second round repeats them, so
    // duplicates would show in the size; of the twelve, the first eight are kept in the order they
    // were met.
    for (std::int32_t i = 0; i < 12; ++i) EXPECT_TRUE(v.solid(i * 48, 0, 0));
  }
  ASSERT_EQ(v.missing().size(), Voxels::kMaxMissing);
  for (std::size_t i = 0; i < Voxels::kMaxMissing; ++i) {
    EXPECT_EQ(v.missing()[i], (ChunkPos{static_cast<std::int32_t>(i), 0, 0}));
  }
  // Relative to another origin: chunk = origin + floor(cell / 48).
  const Voxels shifted(&world, {-3, 7, 2});
  // Cell -1 lies in chunk -1 because the division rounds down, giving -3 - 1 = -4; truncation
  // would give -3. Cell 95 is the last one of chunk 1, giving 2 + 1 = 3. A missing cell has no
  // material, although solid() reports it as solid.
  EXPECT_FALSE(shifted.material(-1, 0, 95).has_value());
  EXPECT_EQ(shifted.missing()[0], (ChunkPos{-4, 7, 3}));
}

TEST(Body, FallingLandsOnTheFloorTop) {
  const ChunkMap world = open_floor();
  const Voxels v = view(world);
  Body b{{10.5f, 9.0f, 10.5f}, {0, 0, 0}, 0, false};
  // The limit of ten ticks makes a body that never lands fail the check below instead of looping
  // forever.
  for (int tick = 0; tick < 10 && !b.on_ground; ++tick)
    b = step_shaped(v, b, kRestingIntent, kTuning, 1.8f, 5.4f);
  EXPECT_TRUE(b.on_ground);
  EXPECT_EQ(bits(b.pos[1]), bits(kBodyRest));
  EXPECT_EQ(b.vel[1], 0.0f);
}

TEST(Body, OneCellLedgeIsClimbedTwoCellsStop) {
  struct Case {
    const char* what;
    std::uint32_t mask;
    float y_after;
    bool stopped;
  };
  for (const Case c : {Case{"one cell", kBottomCells, kBodyRest + 1.0f, false},
                       Case{"two cells", kLowerTwoThirds, kBodyRest, true}}) {
    ChunkMap world = open_floor();
    world.fill({4, 1, 0}, {4, 1, 15}, block::Partial{kStone, c.mask});  // ledge from cell x 12
    const Voxels v = view(world);
    // The body's right edge starts at 11.9, just short of the ledge at 12, so the first tick
    // already meets it.
    const float start = 11.0f;
    Body b = standing(start, 10.5f);
    b.vel = {0.5f, 0, 0};
    const Body after = step_shaped(v, b, walk_x(), kTuning, 1.8f, 5.4f);
    EXPECT_EQ(bits(after.pos[1]), bits(c.y_after)) << c.what;
    EXPECT_TRUE(after.on_ground) << c.what;
    EXPECT_EQ(after.vel[0] == 0.0f, c.stopped) << c.what;
    if (c.stopped) {
      // The parentheses follow the order of the sweep's calculation; regrouping them could change
      // the last bit.
      EXPECT_EQ(bits(after.pos[0]), bits(start + ((12.0f - (start + 0.9f)) - kEdge))) << c.what;
    } else {
      // Climbing costs no speed: the body moves by its full velocity for the tick, which is the
      // old one plus the walking acceleration, times the ground drag of 0.7.
      EXPECT_EQ(bits(after.pos[0]), bits(start + 0.7f * (0.5f + kTuning.walk_accel))) << c.what;
    }
  }
}

TEST(Body, AirborneWallHitKeepsVelocity) {
  ChunkMap world = open_floor();
  world.fill({4, 1, 0}, {4, 4, 15}, block::Full{kStone});
  const Voxels v = view(world);
  Body b{{11.0f, 6.0f, 10.5f}, {0.6f, 0.5f, 0}, 0, false};
  const Body after = step_shaped(v, b, kRestingIntent, kTuning, 1.8f, 5.4f);
  EXPECT_EQ(bits(after.pos[0]), bits(11.0f + ((12.0f - (11.0f + 0.9f)) - kEdge)));
  // In the air the wall stops the position but not the velocity, which loses just the air drag of
  // 0.91. On the ground the same hit sets it to zero, as the two-cell ledge shows.
  EXPECT_EQ(bits(after.vel[0]), bits(0.91f * 0.6f));
}

TEST(Body, SneakingStopsAtTheEdge) {
  const ChunkMap world = open_floor();  // the floor ends at cell x 48
  const Voxels v = view(world);
  // A move of 0.3 from 47.5 would leave the ground: a 1.8-wide probe stands while its
  // left edge is below 48, i.e. while the centre is below 48.9.
  Body b = standing(48.8f, 10.5f);
  // The whole move would put the centre at 49.1 and the probe's left edge at 48.2, beyond the end
  // of the floor.
  b.vel = {0.3f, 0, 0};
  StepRules rules{1.8f, 5.4f, kTuning, true, true, true};
  // Works on the body in place. The velocity is cleared although part of the move is made.
  resolve_horizontal(v, b, 0, rules);
  EXPECT_EQ(b.vel[0], 0.0f);
  // The halvings of 0.3: 0.15 leaves the ground, 0.075 stands, 0.1125 does not, 0.09375
  // stands: the body moves by 4/16 + 1/16 of the allowed move.
  const float quarter = 0.3f / 2.0f / 2.0f;
  const float sixteenth = quarter / 2.0f / 2.0f;
  // The body ends near 48.894, just below the limit of 48.9 given above.
  EXPECT_EQ(bits(b.pos[0]), bits(48.8f + (quarter + sixteenth))) << b.pos[0];

  // The probe is a player's width even for a narrow body.
  Body narrow = standing(48.8f, 10.5f);
  narrow.vel = {0.3f, 0, 0};
  StepRules narrow_rules{0.5f, 1.0f, kTuning, true, true, true};
  resolve_horizontal(v, narrow, 0, narrow_rules);
  EXPECT_EQ(bits(narrow.pos[0]), bits(b.pos[0]));
}

TEST(Body, JumpCooldown) {
  const ChunkMap world = open_floor();
  const Voxels v = view(world);
  Intent jump{};
  jump.jump = true;
  // A cooldown of 1 already allows a jump, as if the count dropped before the test, while 2
  // becomes 1 and keeps the body on the ground. The tick that jumps ends with a full 20 and has
  // already risen by the whole jump speed.
  for (const std::uint8_t cooldown : {0, 1, 2, 5}) {
    Body b = standing(10.5f, 10.5f);
    b.cooldown = cooldown;
    const Body after = step_shaped(v, b, jump, kTuning, 1.8f, 5.4f);
    if (cooldown < 2) {
      EXPECT_EQ(bits(after.vel[1]), bits(1.3416408f)) << int{cooldown};
      EXPECT_EQ(after.cooldown, 20) << int{cooldown};
      EXPECT_EQ(bits(after.pos[1]), bits(kBodyRest + 1.3416408f)) << int{cooldown};
      EXPECT_FALSE(after.on_ground);
    } else {
      EXPECT_EQ(after.vel[1], 0.0f) << int{cooldown};
      EXPECT_EQ(after.cooldown, cooldown - 1) << int{cooldown};
      EXPECT_TRUE(after.on_ground);
    }
  }
}

TEST(Body, GroundDragAndIce) {
  ChunkMap world = open_floor();
  // Ice covers cells z 0 to 11, so the body at z 4.5 slides on it while the one at 30.5 stays on
  // stone.
  world.fill({0, 0, 0}, {15, 0, 3}, block::Full{kIce});
  const Voxels v = view(world);
  Body plain = standing(20.5f, 30.5f);
  plain.vel = {0.5f, 0, 0};
  Body icy = standing(20.5f, 4.5f);
  icy.vel = {0.5f, 0, 0};
  for (int tick = 0; tick < 3; ++tick) {
    // Read anew on each tick because the drag compounds: 0.5, 0.35, 0.245 and then 0.1715.
    const float before = plain.vel[0];
    plain = step_shaped(v, plain, kRestingIntent, kTuning, 1.8f, 5.4f);
    EXPECT_EQ(bits(plain.vel[0]), bits(0.7f * before));
    // The first tick shows that ice does not brake, the later ones that even a sprint sideways
    // gains no speed on it.
    icy = step_shaped(v, icy, tick == 0 ? kRestingIntent : Intent{{0, 1}, Gait::Sprint}, kTuning,
                      1.8f, 5.4f);
    EXPECT_EQ(icy.vel[0], 0.5f);
    EXPECT_EQ(icy.vel[2], 0.0f);
    EXPECT_TRUE(icy.on_ground);
  }
}

TEST(Body, SubmersionAndBuoyancy) {
  ChunkMap world = open_floor();
  // Water one block deep over the floor (cells 3 to 6), and a second layer of another
  // fluid filled to one cell (6 to 7).
  for (std::int32_t x = 0; x <= 8; ++x) {
    for (std::int32_t z = 0; z <= 8; ++z) {
      world.set_fluid({x, 1, z}, fluid::make_word(1, 27));
      world.set_fluid({x, 2, z}, fluid::make_word(2, 9));
    }
  }
  const Voxels v = view(world);
  struct Case {
    const char* what;
    Aabb box;
    float share;
  };
  // "Half in" spans heights 5 to 9: one cell of the lower fluid and one of the upper make 2 of 4.
  // The third box has 1 of its 3 cells under the upper surface at 7. A box without volume gives 0
  // instead of dividing by zero.
  const Case cases[] = {
      {"under the surface", {{6, 3, 6}, {9, 6, 9}}, 1.0f},
      {"half in", {{6, 5, 6}, {9, 9, 9}}, 0.5f},
      {"second layer counts to its surface", {{6, 6, 6}, {9, 9, 9}}, 1.0f / 3.0f},
      {"above everything", {{6, 7, 6}, {9, 10, 9}}, 0.0f},
      {"no volume", {{6, 4, 6}, {6, 5, 9}}, 0.0f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bits(swim::submersion(v, c.box)), bits(c.share)) << c.what;
  }
  EXPECT_EQ(swim::fluid_at(v, {7.0f, 5.9f, 7.0f}), 1);
  EXPECT_EQ(swim::fluid_at(v, {7.0f, 6.9f, 7.0f}), 2);
  // A point exactly at the surface is already outside the fluid.
  EXPECT_EQ(swim::fluid_at(v, {7.0f, 7.0f, 7.0f}), 0);

  // Half submerged: gravity × (1 - 1.25 × 0.5) pulls down, then the fluid's drag.
  const Body half{{7.5f, 5.0f, 7.5f}, {0, 0, 0}, 0, false};
  ASSERT_EQ(swim::submersion(v, body_box(half.pos, 3.0f, 4.0f)), 0.5f);
  // In numbers: 0.375 of 0.24 is 0.09, and half of the fluid's drag leaves a factor of 0.9, so the
  // body falls at about 0.081.
  const float g = (1.0f - 1.25f * 0.5f) * 0.24f;
  EXPECT_EQ(g, 0.375f * 0.24f);
  EXPECT_EQ(bits(step_shaped(v, half, kRestingIntent, kTuning, 3.0f, 4.0f).vel[1]),
            bits(-g * (1.0f + (0.8f - 1.0f) * 0.5f)));
  // At 0.8 submerged gravity is cancelled.
  const Body floating{{7.5f, 4.0f, 7.5f}, {0, 0, 0}, 0, false};
  // The box reaches from 4 to 7.75 and the fluid ends at 7, so 3 of 3.75 are submerged, and 1.25 ×
  // 0.8 = 1 balances gravity.
  ASSERT_EQ(swim::submersion(v, body_box(floating.pos, 3.0f, 3.75f)), 0.8f);
  EXPECT_EQ(step_shaped(v, floating, kRestingIntent, kTuning, 3.0f, 3.75f).vel[1], 0.0f);
}

TEST(Body, StepDownSnapsAndGapsAreCrossed) {
  ChunkMap world = open_floor();
  // One cell lower from cell x 24 on: the floor's top layer is removed there.
  world.fill({8, 0, 0}, {15, 0, 15}, block::Partial{kStone, kLowerTwoThirds});
  const Voxels v = view(world);
  // The left edge starts at 23.7, still over the higher floor. The move carries it past 24, and
  // the body must then be set down in the same tick rather than begin to fall.
  Body b = standing(24.6f, 10.5f);
  b.vel = {0.5f, 0, 0};
  const Body after = step_shaped(v, b, walk_x(), kTuning, 1.8f, 5.4f);
  EXPECT_TRUE(after.on_ground);
  EXPECT_EQ(after.vel[1], 0.0f);
  EXPECT_NEAR(after.pos[1], kBodyRest - 1.0f, 1e-6f);

  // A trench one cell deep and a little wider than the body, with ground again one body
  // width ahead: the body crosses at its starting height.
  ChunkMap trench = open_floor();
  trench.fill({8, 0, 0}, {8, 0, 15}, block::Partial{kStone, kLowerTwoThirds});  // cells 24..26
  const Voxels t = view(trench);
  Body crossing = standing(23.4f, 10.5f);
  crossing.vel = {0.6f, 0, 0};
  bool was_over_it = false;
  for (int tick = 0; tick < 6; ++tick) {
    crossing = step_shaped(t, crossing, walk_x(), kTuning, 1.8f, 5.4f);
    EXPECT_EQ(bits(crossing.pos[1]), bits(kBodyRest)) << tick;
    EXPECT_TRUE(crossing.on_ground) << tick;
    // Requires the whole body to be between the trench's walls after some tick. Without this the
    // height checks could pass on a body that never lost its support.
    was_over_it =
        was_over_it || (crossing.pos[0] - 0.9f >= 24.0f && crossing.pos[0] + 0.9f <= 27.0f);
  }
  EXPECT_TRUE(was_over_it);
}

TEST(Body, RayCast) {
  ChunkMap world = open_floor();
  world.set_cell({5, 4, 0}, kStone);
  const Voxels v = view(world);
  struct Case {
    const char* what;
    Vec3 origin, dir;
    // The nearest case is the block at x 5 seen from 0.5: its face is 4.5 away, so a reach of 4.4
    // finds nothing.
    float reach;
    // A hit holds the axis crossed, the cell, and the face normal, which points back against the
    // ray. A ray that starts inside a solid cell hits that cell, with the axis taken from the
    // largest direction component; of the equal x and y in the "x dominant" case, x is chosen.
    std::optional<ray::RayHit> hit;
  };
  const Case cases[] = {
      {"along +x", {0.5f, 4.5f, 0.5f}, {1, 0, 0}, 10.0f, ray::RayHit{0, {5, 4, 0}, {-1, 0, 0}}},
      {"short of it", {0.5f, 4.5f, 0.5f}, {1, 0, 0}, 4.4f, std::nullopt},
      {"down to the floor",
       {7.5f, 8.5f, 7.5f},
       {0, -3, 0},
       10.0f,
       ray::RayHit{1, {7, 2, 7}, {0, 1, 0}}},
      {"inside a solid cell",
       {1.5f, 1.5f, 1.5f},
       {0.2f, -1.0f, 0.5f},
       10.0f,
       ray::RayHit{1, {1, 1, 1}, {0, 1, 0}}},
      {"inside, x dominant",
       {1.5f, 1.5f, 1.5f},
       {-1.0f, 1.0f, 0.5f},
       10.0f,
       ray::RayHit{0, {1, 1, 1}, {1, 0, 0}}},
      {"no direction", {0.5f, 4.5f, 0.5f}, {0, 0, 0}, 10.0f, std::nullopt},
      // Equal x and y boundaries: y is crossed first, into the floor-level cell below.
      {"tie crosses y first",
       {4.5f, 3.5f, 0.5f},
       {1, -1, 0},
       10.0f,
       ray::RayHit{1, {4, 2, 0}, {0, 1, 0}}},
      // Crossings that are not numbers never pass the reach: the march gives up instead of
      // running on through the air chunks to the first missing one.
      {"origin not a number",
       {0.5f, 4.5f, std::numeric_limits<float>::quiet_NaN()},
       {0, 0, 1},
       10.0f,
       std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ray::cast(v, c.origin, c.dir, c.reach), c.hit) << c.what;
  }
}

}  // namespace
}  // namespace orrvik_core::phys
