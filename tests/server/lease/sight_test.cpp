// Aim and the sight queries over the lent World: look directions, reach, the choice
// between blocks and entities, lines of sight, block readings and column surfaces.
#include <gtest/gtest.h>

#include <cmath>
#include <variant>

#include "core/fluid/fluid.h"
#include "server/fluid/ponds.h"
#include "tests/server/lease/lease_fixture.h"

namespace orrvik_server::lease::testing {
namespace {

namespace sight = orrvik_core::sight;
using orrvik_core::SubNodePos;
using sight::LineOfSight;

// Null both when nothing is aimed at and when the answer is an entity. The pointer reaches into
// the argument, so a test that goes on to read the cell keeps the optional in a local.
const sight::looked::Cell* cell_of(const std::optional<sight::Looked>& looked) {
  return looked ? std::get_if<sight::looked::Cell>(&*looked) : nullptr;
}

const sight::looked::Entity* entity_of(const std::optional<sight::Looked>& looked) {
  return looked ? std::get_if<sight::looked::Entity>(&*looked) : nullptr;
}

TEST(LookDirection, FollowsYawAndPitchInTurns) {
  struct Case {
    std::array<float, 2> facing;
    std::array<float, 3> direction;
  };
  // Angles are in turns, so 0.25 is a quarter circle. Yaw 0 looks along +z and a quarter turn
  // leads to -x; positive pitch looks up.
  const Case cases[] = {
      {{0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}},    {{0.25f, 0.0f}, {-1.0f, 0.0f, 0.0f}},
      {{0.5f, 0.0f}, {0.0f, 0.0f, -1.0f}},   {{0.0f, 0.25f}, {0.0f, 1.0f, 0.0f}},
      {{0.0f, -0.25f}, {0.0f, -1.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    const auto d = look_direction(c.facing);
    for (std::size_t a = 0; a < 3; ++a) {
      EXPECT_NEAR(d[a], c.direction[a], 1e-5) << c.facing[0] << "," << c.facing[1] << " " << a;
    }
  }
  // A non-finite angle has sine and cosine 0.
  const auto nan_yaw = look_direction({std::nanf(""), 0.0f});
  // Float equality holds -0.0 and 0.0 equal, so the signs are not checked; a NaN in any component
  // would fail, since it equals nothing.
  EXPECT_EQ(nan_yaw, (std::array<float, 3>{-0.0f, 0.0f, 0.0f}));
}

// Positions here count cells, three to a block, so the one resident chunk spans 0 to 48 on each
// axis. The tests hand the world straight to aim(), without lending it.
class AimTest : public LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    chunk({0, 0, 0}, 0);
  }
  void stone_cell(const SubNodePos& at) {
    ASSERT_TRUE(world().resident("overworld", at.chunk())->set_subnode(at, stone_));
  }
  // Looking along +z from (1.5, 1.5, z) cells of chunk (0, 0, 0).
  static Aimer along_z(float z) {
    Aimer aimer;
    aimer.domain = "overworld";
    aimer.eye = {1.5f, 1.5f, z};
    aimer.feet = {1.5f, -3.36f, z};
    aimer.player = uuid_of(9);
    return aimer;
  }
  // The box is one cell wide about the position, so its near face lies half a cell before z: a
  // target at 10.5 begins at 10.
  static Target target(std::uint64_t id, float z) {
    Target t;
    t.id = id;
    t.domain = "overworld";
    t.position = {1.5f, 0.0f, z};
    t.collider = std::array<float, 2>{1.0f, 3.0f};
    return t;
  }
};

TEST_F(AimTest, ReachesThirteenAndAHalfCells) {
  stone_cell({1, 1, 14});
  const auto near = aim(world(), {}, along_z(0.6f));  // near face 13.4 cells away
  const auto* cell = cell_of(near);
  ASSERT_NE(cell, nullptr);
  EXPECT_EQ((std::array<std::int32_t, 3>{cell->x, cell->y, cell->z}),
            (std::array<std::int32_t, 3>{1, 1, 14}));
  EXPECT_EQ(cell->material, stone_);
  EXPECT_EQ(cell->face, (std::array<std::int32_t, 3>{0, 0, -1}));
  EXPECT_EQ(cell->domain, "overworld");
  EXPECT_FALSE(aim(world(), {}, along_z(0.4f)));  // 13.6 cells away
}

TEST_F(AimTest, EntitiesWinTiesAndSkipTheUnaimable) {
  stone_cell({1, 1, 10});  // near face 9.5 cells from the eye
  const Aimer aimer = along_z(0.5f);

  // All three stand between the eye and the block, so counting any one of them would hide the
  // block. Each drops out for its own reason: owned by the aimer, no collider, another domain.
  Target owned = target(1, 3.5f);
  owned.owner = aimer.player;
  Target bodiless = target(2, 4.5f);
  bodiless.collider.reset();
  Target elsewhere = target(4, 5.5f);
  elsewhere.domain = "nether";
  const std::vector<Target> skipped{owned, bodiless, elsewhere};
  EXPECT_NE(cell_of(aim(world(), skipped, aimer)), nullptr);

  // The same distance as the block (box from z 10 to 11): the entity; of two, the smaller id.
  Target someone_elses = target(7, 10.5f);
  someone_elses.owner = uuid_of(3);
  // Id 8 comes before 7 in the list, so taking the first of two equals would give 8. The skipped
  // ids 1 and 2 are smaller still and must not win by that.
  const std::vector<Target> tied{owned, target(8, 10.5f), someone_elses, bodiless};
  const auto tie = aim(world(), tied, aimer);
  const auto* hit = entity_of(tie);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->id, 7u);
  // Ownership bars an entity only from its own owner's aim; another player's is hit and keeps its
  // owner in the answer.
  EXPECT_EQ(hit->owner, uuid_of(3));
  EXPECT_EQ(hit->domain, "overworld");

  // One cell farther than the block: the block.
  EXPECT_NE(cell_of(aim(world(), std::vector<Target>{target(1, 11.5f)}, aimer)), nullptr);
}

TEST_F(AimTest, AHitOnAMissingChunkAimsAtNothing) {
  // Chunk (0, 0, 1) is not resident: the ray meets it 1.5 cells ahead.
  const Aimer aimer = along_z(46.5f);
  EXPECT_FALSE(aim(world(), {}, aimer));
  // The target's box begins at 47, half a cell from the eye and before the missing chunk at 48, so
  // the entity is still found.
  const auto close = aim(world(), std::vector<Target>{target(5, 47.5f)}, aimer);
  const auto* hit = entity_of(close);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->id, 5u);
  // Nothing of the domain is resident.
  Aimer lost = aimer;
  lost.domain = "nether";
  EXPECT_FALSE(aim(world(), {}, lost));
}

TEST_F(LeaseTest, LookingAtUsesThePlayersBodyAndTheLentWorld) {
  stone_floor(0);
  add_player(uuid_of(1), {0, 4, 0}, {1.5f, 0.0f, 1.5f}, {0.0f, -0.25f});
  lend();
  const auto looked = shared_->looking_at(uuid_of(1));
  ASSERT_TRUE(looked);
  const auto* cell = std::get_if<sight::looked::Cell>(&*looked);
  ASSERT_NE(cell, nullptr);
  // Chunk y = 4 begins at cell 4 * 48 = 192, so the first stone under the feet is cell 191, the
  // top cell of block 63 (63 * 3 + 2).
  EXPECT_EQ((std::array<std::int32_t, 3>{cell->x, cell->y, cell->z}),
            (std::array<std::int32_t, 3>{1, 191, 1}));
  EXPECT_EQ(cell->face, (std::array<std::int32_t, 3>{0, 1, 0}));
  EXPECT_EQ(cell->material, stone_);
  // Player 2 was never added, and both queries answer an unknown player with nothing.
  EXPECT_FALSE(shared_->looking_at(uuid_of(2)));
  EXPECT_FALSE(shared_->gaze(uuid_of(2)));
}

TEST_F(LeaseTest, LinesOfSight) {
  stone_floor(1);  // stone up to y = 63, air from 64 to 79, x and z from -16 to 31
  lend();
  struct Case {
    const char* name;
    std::array<double, 3> from;
    std::array<double, 3> to;
    LineOfSight answer;
  };
  // Equal points are clear even inside stone, whereas a solid cell at either end blocks the longer
  // lines here. The resident chunks end at x = 31, so the line to 40.5 leaves them at 32. From 0.5
  // to 64.51 is 64.01 blocks.
  const Case cases[] = {
      {"equal points inside stone", {0.5, 50.5, 0.5}, {0.5, 50.5, 0.5}, LineOfSight::Clear},
      {"through open air", {0.5, 65.5, 0.5}, {10.5, 70.5, 3.5}, LineOfSight::Clear},
      {"more than 64 blocks", {0.5, 65, 0.5}, {64.51, 65, 0.5}, LineOfSight::Blocked},
      {"into a solid cell", {0.5, 65.5, 0.5}, {0.5, 62.5, 0.5}, LineOfSight::Blocked},
      {"out of a solid cell", {0.5, 62.5, 0.5}, {0.5, 65.5, 0.5}, LineOfSight::Blocked},
      {"across a missing chunk", {0.5, 65.5, 0.5}, {40.5, 65.5, 0.5}, LineOfSight::Blocked},
      {"not finite", {0.5, 65.5, 0.5}, {0.5, std::nan(""), 0.5}, LineOfSight::Blocked},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shared_->line_of_sight("overworld", c.from, c.to), c.answer) << c.name;
  }
  EXPECT_EQ(shared_->line_of_sight("nether", {0.5, 65.5, 0.5}, {1.5, 65.5, 0.5}),
            LineOfSight::Blocked);
}

TEST_F(LeaseTest, BlockReadings) {
  chunk({0, 0, 0}, 0);
  put({1, 0, 0}, orrvik_core::block::Partial{stone_, 0x1c0e07});
  orrvik_core::CellMaterials mixed{};
  mixed[0] = stone_;
  mixed[26] = dirt_;
  put({2, 0, 0}, orrvik_core::block::MixedCells{mixed});
  lend();
  // Air reads as material 0 with no cells occupied, which keeps it apart from the Unloaded reading
  // below.
  EXPECT_EQ(block_reading(shared_->block_at("overworld", {0, 0, 0})),
            std::pair(MaterialId{0}, std::uint32_t{0}));
  EXPECT_EQ(block_reading(shared_->block_at("overworld", {1, 0, 0})),
            std::pair(stone_, std::uint32_t{0x1c0e07}));
  const auto cells = shared_->block_at("overworld", {2, 0, 0});
  ASSERT_TRUE(std::holds_alternative<sight::reading::Mixed>(cells));
  EXPECT_EQ(std::get<sight::reading::Mixed>(cells).cells, mixed);
  EXPECT_TRUE(
      std::holds_alternative<sight::reading::Unloaded>(shared_->block_at("overworld", {0, 16, 0})));
  EXPECT_TRUE(
      std::holds_alternative<sight::reading::Unloaded>(shared_->block_at("nether", {0, 0, 0})));
}

class SurfaceTest : public LeaseTest {
 protected:
  void SetUp() override {
    LeaseTest::SetUp();
    // Air from y = 0 to 479 over stone at y = -1; dirt is passable.
    chunk({0, -1, 0}, stone_);
    for (std::int32_t y = 0; y < 30; ++y) chunk({0, y, 0}, 0);
    ponds_ = std::make_shared<orrvik_core::PoisonableRw<fluid::Ponds>>();
    // with_terrain consumes the lease and returns one that knows the passable materials and the
    // ponds. shared_ is then taken again from that lease, so that the queries go by it.
    lease_ = std::move(lease_).with_terrain({dirt_}, ponds_);
    shared_ = std::make_unique<Shared>(lease_.shared());
  }
  // The column's z is fixed at 0. The depth counts blocks including the one at `from`: 20 with
  // depth 11 covers y = 20 to 10.
  std::optional<sight::Surface> surface(std::int32_t x, std::int32_t from, std::uint32_t depth,
                                        bool skip_passable = false, bool skip_fluid = false) {
    return shared_->surface_at("overworld", x, 0, from, depth, skip_passable, skip_fluid);
  }
  PondsHandle ponds_;
};

TEST_F(SurfaceTest, ScansDownToTheFirstSurface) {
  put({0, 10, 0}, orrvik_core::block::Full{dirt_});
  orrvik_core::CellMaterials mixed{};
  mixed[0] = dirt_;
  mixed[5] = stone_;
  put({1, 10, 0}, orrvik_core::block::MixedCells{mixed});
  lend();

  EXPECT_FALSE(surface(0, 20, 0));
  const auto dirt = surface(0, 20, 11);
  ASSERT_TRUE(dirt);
  EXPECT_EQ(dirt->kind, sight::Surface::Kind::Solid);
  EXPECT_EQ(dirt->y, 10);
  EXPECT_EQ(dirt->material, dirt_);
  // All 27 cell bits, one for each cell of a whole block.
  EXPECT_EQ(dirt->occupancy, 0x7FFFFFFu);
  EXPECT_FALSE(surface(0, 20, 10));  // stops just above it

  // The passable block is passed over down to the floor.
  const auto floor = surface(0, 20, 30, true);
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->y, -1);
  EXPECT_EQ(floor->material, stone_);

  // A mixed block reports its first material that is not passable.
  const auto mixed_top = surface(1, 20, 30, true);
  ASSERT_TRUE(mixed_top);
  EXPECT_EQ(mixed_top->y, 10);
  EXPECT_EQ(mixed_top->material, stone_);
  // The occupancy keeps the passable dirt cell at bit 0: skipping affects the choice of material,
  // not the cells reported.
  EXPECT_EQ(mixed_top->occupancy, (1u << 0) | (1u << 5));

  // At most 256 blocks: y = 255 down to 0 misses the floor at -1, 254 down to -1 finds it.
  EXPECT_FALSE(surface(2, 255, 1000));
  const auto deep = surface(2, 254, 1000);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->y, -1);
}

TEST_F(SurfaceTest, FluidInAnEmptyBlockAndMissingChunks) {
  // Column x = 40: air in chunk y 1, chunk y 0 missing, stone in chunk y -1.
  chunk({2, 1, 0}, 0);
  chunk({2, -1, 0}, stone_);
  {
    // The inner scope ends the write guard before the scans, which read the same ponds.
    auto ponds = ponds_->write();
    ASSERT_TRUE(ponds);
    (*ponds)->of("overworld").set({3, 5, 0}, orrvik_core::fluid::make_word(2, 5));
  }
  lend();
  const auto wet = surface(3, 20, 30);
  ASSERT_TRUE(wet);
  EXPECT_EQ(wet->kind, sight::Surface::Kind::Fluid);
  EXPECT_EQ(wet->y, 5);
  // The word written above: 2 * 32 + 5.
  EXPECT_EQ(wet->fluid, 69);
  const auto dry = surface(3, 20, 30, false, true);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->kind, sight::Surface::Kind::Solid);
  EXPECT_EQ(dry->y, -1);
  // The scan stops at the missing chunk although stone lies below it.
  EXPECT_FALSE(surface(40, 31, 100));
  // Starting below the gap finds the stone in one step, so the miss above comes from the gap
  // alone.
  ASSERT_TRUE(surface(40, -1, 1));
  EXPECT_FALSE(shared_->surface_at("nether", 0, 0, 20, 30, false, false));
}

TEST_F(SurfaceTest, ALeaseWithoutPondsSeesNoFluid) {
  {
    auto ponds = ponds_->write();
    (*ponds)->of("overworld").set({3, 5, 0}, orrvik_core::fluid::make_word(2, 5));
  }
  // The fluid stays in ponds_, but the new lease has no handle to it, so the scan passes y = 5 and
  // reaches the floor.
  lease_ = std::move(lease_).with_terrain({dirt_}, nullptr);
  shared_ = std::make_unique<Shared>(lease_.shared());
  lend();
  const auto floor = surface(3, 20, 30);
  ASSERT_TRUE(floor);
  EXPECT_EQ(floor->y, -1);
}

}  // namespace
}  // namespace orrvik_server::lease::testing
