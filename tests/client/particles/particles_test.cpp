// The session's particles: the random stream that scatters a burst, the cap on live
// particles, ageing, gravity, the fade, and dying against the client's chunks.
#include "client/particles/particles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "client/world/chunk_store.h"
#include "tests/client/support/counting_new.h"

namespace client::particles {
namespace {

using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::particle::Burst;

// Stone counts as solid here only because the passable list below leaves it out; the plant is the
// one material in that list.
constexpr MaterialId kStone = 5;
constexpr MaterialId kPlant = 7;
constexpr std::array<MaterialId, 1> kPassable{kPlant};
constexpr std::array<float, 3> kFullLight{1, 1, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A zero spread and a zero area take chance out of place and velocity, so tests can compare both
// exactly. Only the lifetime still varies, between 0.75 and 1.25 times the value set here.
Burst one_still(std::uint16_t count = 1) {
  Burst b;
  b.pos = {10.25, -3.5, 1e6};
  b.count = count;
  b.colour = {255, 255, 255, 255};
  b.size = 0.2f;
  b.lifetime = 1;
  b.velocity = {1.5f, -2, 0.25f};
  b.spread = 0;
  b.area = {0, 0, 0};
  return b;
}

// Velocity and gravity keep their defaults. The lifetime of 10 outlasts the short advances below,
// so a particle that vanishes there did not die of age.
Particle at(std::array<double, 3> position, bool collide, float lifetime = 10) {
  Particle p;
  p.position = position;
  p.lifetime = lifetime;
  p.collide = collide;
  p.colour = {1, 1, 1, 1};
  return p;
}

// Each draw is a 24-bit integer over 2^24, which a float holds without rounding, so the
// comparisons can be exact. The order of the draws matters: a changed seed, shift or multiplier
// shows up here first.
TEST(Particles, TheStreamIsXorshiftStarFromTheSessionSeed) {
  System system;
  EXPECT_EQ(system.state, 0x9E3779B97F4A7C15ull);
  // The first three draws' top 24 bits, worked out apart from this code.
  EXPECT_EQ(system.next_unit(), 885683.0f / 16777216.0f);
  EXPECT_EQ(system.next_unit(), 5555276.0f / 16777216.0f);
  EXPECT_EQ(system.next_unit(), 11027955.0f / 16777216.0f);
}

TEST(Particles, AStillBurstOfOneLandsAtItsCentreWithTheBurstsVelocity) {
  System system;
  const Burst burst = one_still();
  system.spawn(burst, kFullLight, 0.5f);
  ASSERT_EQ(system.particles.size(), 1u);
  const Particle& p = system.particles[0];
  EXPECT_EQ(p.position, burst.pos);
  EXPECT_EQ(p.velocity, burst.velocity);
  // The lifetime is the burst's own times 0.75 + 0.5u, with u in [0, 1), hence the open upper end.
  // Here u is about 0.4035, which gives about 0.9518.
  EXPECT_GE(p.lifetime, 0.75f);
  EXPECT_LT(p.lifetime, 1.25f);
  // Eight draws (three for the box, one for the kick, one accepted ball point of three,
  // one for the lifetime): the eighth is 6769662 / 2^24, and the state after it carries on.
  EXPECT_EQ(p.lifetime, 0.75f + 0.5f * (6769662.0f / 16777216.0f));
  // Pins the number of draws as well as their values: a draw added or skipped, even for the zero
  // area or spread, changes this state and every later burst.
  EXPECT_EQ(system.state, 0x4f71090f8482f848ull);
  EXPECT_EQ(p.age, 0.0f);
  EXPECT_EQ(p.sky, 0.5f);
  EXPECT_EQ(p.size, 0.2f);
  EXPECT_FALSE(p.picture);
}

TEST(Particles, AScatteredBurstStaysInsideItsBoxAndItsBall) {
  System system;
  Burst burst = one_still(200);
  // The area is a half extent on each axis: with the centre at x = 10.25, places run from 8.25 to
  // 12.25.
  burst.area = {2, 0.5f, 1};
  burst.spread = 3;
  burst.texture = orrvik_core::particle::ContentHash{7};
  burst.collide = true;
  burst.gravity = 9;
  system.spawn(burst, kFullLight, 1);
  ASSERT_EQ(system.particles.size(), 200u);
  bool spread_out = false;
  for (const Particle& p : system.particles) {
    for (std::size_t a = 0; a < 3; ++a) {
      EXPECT_LE(std::abs(p.position[a] - burst.pos[a]), burst.area[a]);
    }
    const float dx = p.velocity[0] - burst.velocity[0];
    const float dy = p.velocity[1] - burst.velocity[1];
    const float dz = p.velocity[2] - burst.velocity[2];
    // The small margin absorbs float rounding from adding the kick to the burst's velocity and
    // subtracting it again.
    EXPECT_LE(std::sqrt(dx * dx + dy * dy + dz * dz), burst.spread * 1.0001f);
    // The bounds alone would also pass if all the particles sat on the centre, so at least one has
    // to differ from the first.
    spread_out = spread_out || p.position != system.particles[0].position;
    EXPECT_EQ(p.picture, burst.texture);
    EXPECT_TRUE(p.collide);
    EXPECT_EQ(p.gravity, 9.0f);
  }
  EXPECT_TRUE(spread_out);
}

TEST(Particles, TheColourIsTheBurstsLitByTheSpawnPoint) {
  System system;
  Burst burst = one_still();
  burst.colour = {255, 51, 0, 102};
  system.spawn(burst, {0.5f, 1, 0.25f}, 1);
  ASSERT_EQ(system.particles.size(), 1u);
  // Each channel is divided by 255 and then multiplied by its light: 255 under 0.5 gives 0.5, and
  // 51 under 1 gives 0.2. Alpha is not lit, so 102 stays 0.4.
  EXPECT_EQ(system.particles[0].colour, (std::array<float, 4>{0.5f, 0.2f, 0.0f, 0.4f}));
}

TEST(Particles, TheLiveCountNeverPassesTheCap) {
  struct Case {
    const char* what;
    std::size_t live;
    std::uint16_t count;
    std::size_t after;
    // Whether the random stream moves. A burst that adds nothing must leave the state at the seed,
    // so it cannot shift the scatter of later bursts.
    bool draws;
  };
  const Case cases[] = {
      {"room for two of five", 8190, 5, 8192, true},
      {"full", 8192, 5, 8192, false},
      {"count 0", 0, 0, 0, false},
      {"room for all", 100, 5, 105, true},
  };
  for (const Case& c : cases) {
    System system;
    system.particles.assign(c.live, at({0, 0, 0}, false));
    system.spawn(one_still(c.count), kFullLight, 1);
    EXPECT_EQ(system.particles.size(), c.after) << c.what;
    EXPECT_EQ(system.state != kSeed, c.draws) << c.what;
  }
}

TEST(Particles, SkyValuesAreClampedAndNonFiniteOnesAreOpenSky) {
  // Minus infinity is the telling case: a clamp alone would make it 0, so the finite check has to
  // come before the clamp.
  const std::pair<float, float> cases[] = {{-0.5f, 0.0f}, {2.0f, 1.0f},  {kNaN, 1.0f},
                                           {kInf, 1.0f},  {-kInf, 1.0f}, {0.25f, 0.25f}};
  for (const auto& [given, kept] : cases) {
    System system;
    system.spawn(one_still(), kFullLight, given);
    ASSERT_EQ(system.particles.size(), 1u);
    EXPECT_EQ(system.particles[0].sky, kept) << given;
  }
}

TEST(Particles, ALifetimeOfOneEndsAtTheAdvanceThatReachesIt) {
  const client::world::ChunkStore nothing;
  System system;
  system.particles.push_back(at({0, 0, 0}, false, 1));
  // Quarter steps are exact in binary, so the age reaches exactly 1 on the fourth advance.
  // Reaching the lifetime is enough to die; the age need not pass it.
  for (int step = 1; step <= 3; ++step) {
    system.advance(nothing, kPassable, 0.25f);
    ASSERT_EQ(system.particles.size(), 1u) << step;
    EXPECT_EQ(system.particles[0].age, 0.25f * static_cast<float>(step));
  }
  system.advance(nothing, kPassable, 0.25f);
  EXPECT_TRUE(system.particles.empty());
}

TEST(Particles, TheSpriteFadesOverTheSecondHalfOfItsLife) {
  struct Case {
    float alpha, age, lifetime, faded;
  };
  // The factor is twice the share of life left, held between 0 and 1. At age 0.75 of 1 that is 2 *
  // 0.25 = 0.5, so an alpha of 0.5 becomes 0.25; at 0.4 it would be 1.2 and is held at 1.
  const Case cases[] = {
      {1, 0.0f, 1, 1}, {1, 0.4f, 1, 1},         {1, 0.5f, 1, 1}, {1, 0.75f, 1, 0.5f},
      {1, 1.0f, 1, 0}, {0.5f, 0.75f, 1, 0.25f}, {1, 0, 0, 1},  // a zero life divides by epsilon
      {1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    Particle p;
    p.colour[3] = c.alpha;
    p.age = c.age;
    p.lifetime = c.lifetime;
    EXPECT_EQ(faded_alpha(p), c.faded) << c.age << " of " << c.lifetime;
  }
}

TEST(Particles, GravityActsBeforeTheMove) {
  const client::world::ChunkStore nothing;
  System system;
  Particle p = at({1, 2, 3}, false);
  p.velocity = {4, 0, -2};
  p.gravity = 4;
  system.particles.push_back(p);
  system.advance(nothing, kPassable, 0.25f);
  const Particle& moved = system.particles.at(0);
  // The new speed is 0 - 4 * 0.25 = -1, and the move uses it: y = 2 - 1 * 0.25 = 1.75. Moving
  // first would have left y at 2.
  EXPECT_EQ(moved.velocity, (std::array<float, 3>{4, -1, -2}));
  EXPECT_EQ(moved.position, (std::array<double, 3>{2, 1.75, 2.5}));
}

TEST(Particles, TheFrameTimeIsClampedToAQuarterSecond) {
  const client::world::ChunkStore nothing;
  const std::pair<float, float> cases[] = {
      {10.0f, 0.25f}, {kInf, 0.25f}, {-1.0f, 0.0f}, {kNaN, 0.0f}, {0.1f, 0.1f}};
  for (const auto& [dt, used] : cases) {
    System system;
    Particle p = at({0, 0, 0}, false);
    // At a speed of 1 along x, the position shows the time step that was really used, next to the
    // age.
    p.velocity = {1, 0, 0};
    system.particles.push_back(p);
    system.advance(nothing, kPassable, dt);
    ASSERT_EQ(system.particles.size(), 1u) << dt;
    EXPECT_EQ(system.particles[0].age, used) << dt;
    EXPECT_EQ(system.particles[0].position[0], static_cast<double>(used)) << dt;
  }
}

TEST(Particles, ALifetimeThatIsNotANumberEndsAtOnce) {
  const client::world::ChunkStore nothing;
  System system;
  system.particles.push_back(at({0, 0, 0}, false, kNaN));
  // Every ordered comparison with NaN is false, so removal on age >= lifetime would keep this
  // particle for ever. Survival has to be the condition that is tested, and even a step of zero
  // must apply it.
  system.advance(nothing, kPassable, 0.0f);
  EXPECT_TRUE(system.particles.empty());
}

/// Chunk (0, 0, 0) is air with stone in block (1, 1, 1) and a plant in block (3, 1, 1);
/// chunk (-1, 0, 0) is all stone; nothing else is held.
client::world::ChunkStore garden() {
  client::world::ChunkStore store;
  Chunk air = Chunk::filled({0, 0, 0}, orrvik_core::material::kAir);
  // A block is three subnodes wide, so 27 fill it: block 1 covers subnodes 3 to 5 and block 3
  // covers 9 to 11. The index unpacks with x fastest; i = 14 gives (2, 1, 1).
  for (int i = 0; i < 27; ++i) {
    const int x = i % 3, y = i / 3 % 3, z = i / 9;
    EXPECT_TRUE(air.set_subnode({3 + x, 3 + y, 3 + z}, kStone).has_value());
    EXPECT_TRUE(air.set_subnode({9 + x, 3 + y, 3 + z}, kPlant).has_value());
  }
  store.insert({0, 0, 0}, std::move(air));
  store.insert({-1, 0, 0}, Chunk::filled({-1, 0, 0}, kStone));
  return store;
}

TEST(Particles, CollidingParticlesDieInSolidCellsOfHeldChunksOnly) {
  const client::world::ChunkStore store = garden();
  struct Case {
    const char* what;
    std::array<double, 3> position;
    bool collide;
    bool lives;
  };
  // Cells are thirds of a block, rounded down: 1.99 falls in cell 5, the stone's last, and 2.0 in
  // cell 6, which is air. Likewise -0.01 is cell -1 in the stone chunk, where rounding towards
  // zero would find air. Places without a held chunk never kill.
  const Case cases[] = {
      {"air", {0.5, 0.5, 0.5}, true, true},
      {"stone", {1.5, 1.5, 1.5}, true, false},
      {"stone's last cell", {1.99, 1.99, 1.99}, true, false},
      {"just past the stone", {2.0, 1.5, 1.5}, true, true},
      {"plant, passable", {3.5, 1.5, 1.5}, true, true},
      {"stone without collide", {1.5, 1.5, 1.5}, false, true},
      {"missing chunk", {20.0, 1.5, 1.5}, true, true},
      {"negative side is chunk -1", {-0.01, 1.5, 1.5}, true, false},
      {"not a number", {std::nan(""), 1.5, 1.5}, true, true},
      {"far beyond the i32 cells", {1e300, -1e300, 1e12}, true, true},
      {"infinite", {HUGE_VAL, -HUGE_VAL, 0}, true, true},
  };
  System system;
  for (const Case& c : cases) system.particles.push_back(at(c.position, c.collide));
  // With a step of zero nothing moves or ages, so only the collision check can remove a particle.
  system.advance(store, kPassable, 0.0f);
  // Built in case order, so the comparison below also requires the survivors to keep their order.
  std::vector<std::array<double, 3>> expected;
  for (const Case& c : cases) {
    if (c.lives) expected.push_back(c.position);
  }
  std::vector<std::array<double, 3>> survivors;
  for (const Particle& p : system.particles) survivors.push_back(p.position);
  // NaN never equals itself: compare that one by its place.
  ASSERT_EQ(survivors.size(), expected.size());
  for (std::size_t i = 0; i < survivors.size(); ++i) {
    if (std::isnan(expected[i][0])) {
      EXPECT_TRUE(std::isnan(survivors[i][0])) << i;
    } else {
      EXPECT_EQ(survivors[i], expected[i]) << i;
    }
  }
}

TEST(Particles, AStoneParticleAmongOthersLeavesTheRestInOrder) {
  const client::world::ChunkStore store = garden();
  System system;
  for (int i = 0; i < 6; ++i) {
    Particle p = at({0.5 + 0.25 * i, 1.5, 1.5}, true);  // 1.0 to 1.75 lie in the stone
    // The size serves as a label here, telling which particles remain. Those at 0.5 and 0.75 lie
    // short of the stone.
    p.size = static_cast<float>(i);
    system.particles.push_back(p);
  }
  system.advance(store, kPassable, 0.0f);
  ASSERT_EQ(system.particles.size(), 2u);
  EXPECT_EQ(system.particles[0].size, 0.0f);
  EXPECT_EQ(system.particles[1].size, 1.0f);
}

TEST(Particles, AdvancingAFullListAllocatesNothing) {
  // The count needs the test's own operator new, which is not in place under a sanitizer.
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  const client::world::ChunkStore store = garden();
  System system;
  // 32 bursts of 256 fill the list to exactly 8192. The box reaches from -2.5 to 5.5 on each axis,
  // so it takes in the stone, the plant and the chunk on the negative side.
  Burst burst = one_still(256);
  burst.pos = {1.5, 1.5, 1.5};
  burst.area = {4, 4, 4};
  burst.spread = 2;
  burst.collide = true;
  while (system.particles.size() < kMaxLive) system.spawn(burst, kFullLight, 1);
  // Only the advance runs inside the watched call; building the store and filling the list
  // allocate beforehand.
  const auto seen =
      client::testing::watch_allocations([&] { system.advance(store, kPassable, 0.05f); });
  EXPECT_EQ(seen.count, 0u);
  // Shows that the removal path ran too, so the zero above covers more than ageing and moving.
  EXPECT_LT(system.particles.size(), kMaxLive);  // the stone took some
}

}  // namespace
}  // namespace client::particles
