// What the player aims at over fixture chunks: the cell march of the view ray, the dig
// target held on its block, block versus single-cell targets and the outlined selection.
#include "client/app/targeting.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/render/null_renderer.h"
#include "client/world/chunk_store.h"
#include "core/script/hud_vm/hud_vm.h"
#include "tests/client/support/counting_new.h"

namespace client::app {
namespace {

using orrvik_core::Chunk;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::SubNodePos;
using orrvik_core::phys::Vec3;
using orrvik_core::proto::ToolDef;

constexpr MaterialId kStone = 5;
constexpr MaterialId kChest = 9;  // a whole material
constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
using Cells = std::vector<SubNodePos>;

/// The session state targeting reads: held chunks (air unless a test builds something), a
/// body whose feet stand at local (24.5, 10, 0.5) of chunk (0, 0, 0), so its eye is at
/// (24.5, 14.86, 0.5) in cell (24, 14, 0), looking along +z.
class Targeting : public ::testing::Test {
 protected:
  Targeting() {
    for (const ChunkPos pos : {ChunkPos{0, 0, 0}, ChunkPos{0, 0, -1}, ChunkPos{-1, 0, 0}}) {
      store.insert(pos, Chunk::filled(pos, orrvik_core::material::kAir));
    }
    body.position = {24.5f, 10.0f, 0.5f};
    whole = {kChest};
    tools = {ToolDef{.id = "pick", .name = "Pick", .brush = "block", .default_ = true},
             ToolDef{.id = "chisel", .name = "Chisel", .brush = "subnode", .default_ = false}};
  }

  Aim aim(bool with_body = true) const {
    return Aim{.chunks = &store,
               .body = with_body ? &body : nullptr,
               .yaw = yaw,
               .pitch = pitch,
               .tools = tools,
               .held_tool = held_tool,
               .whole = &whole,
               .dig_target = dig_target};
  }

  void set(SubNodePos cell, MaterialId m) {
    Chunk copy = *store.chunk(cell.chunk());
    ASSERT_TRUE(copy.set_subnode(cell, m).has_value());
    store.insert(cell.chunk(), std::move(copy));
  }
  /// Fills the 27 cells of the block whose first cell is `first`.
  void fill_block(SubNodePos first, MaterialId m) {
    for (int i = 0; i < 27; ++i) set({first.x + i % 3, first.y + i / 3 % 3, first.z + i / 9}, m);
  }

  client::world::ChunkStore store;
  predict::Predictor body;
  std::set<MaterialId> whole;
  std::vector<ToolDef> tools;
  std::size_t held_tool = 0;
  float yaw = 0;
  float pitch = 0;
  std::optional<SubNodePos> dig_target;
};

TEST_F(Targeting, WithoutABodyNothingIsAimedAt) {
  fill_block({24, 12, 3}, kStone);
  dig_target = SubNodePos{24, 12, 3};
  const Aim a = aim(false);
  EXPECT_EQ(looking_at(a), std::nullopt);
  EXPECT_EQ(held_dig_target(a), std::nullopt);
  EXPECT_FALSE(block_has_material(a, {24, 12, 3}));
  EXPECT_TRUE(selection(a).empty());
  // The same state with a body sees the stone.
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 3}, 2, {0, 0, -1}}));
}

TEST_F(Targeting, TheEyeAndTheViewDirection) {
  const float eye_y = 10.0f + kEyeHeight;
  EXPECT_EQ(eye_of(body, 0), (Vec3{24.5f, eye_y, 0.5f}));
  // Yaw 0 looks along +z exactly; a positive pitch looks up.
  const Vec3 ahead = view_direction(0, 0);
  EXPECT_EQ(ahead[0], 0.0f);
  EXPECT_EQ(ahead[1], 0.0f);
  EXPECT_EQ(ahead[2], 1.0f);
  EXPECT_GT(view_direction(0, 0.5f)[1], 0.0f);
  EXPECT_GT(view_direction(-kPi / 2, 0)[0], 0.99f);  // a negative yaw turns toward +x

  // Riding: the seat offset, turned by the negated yaw, is added to the eye.
  body.riding.emplace();
  body.riding->seat = {0, 2, 1};
  EXPECT_EQ(eye_of(body, 0), (Vec3{24.5f, eye_y + 2.0f, 1.5f}));
  const Vec3 turned = eye_of(body, kPi / 2);
  EXPECT_NEAR(turned[0], 24.5f - 1.0f, 1e-3f);  // the seat's +z turned to −x
  EXPECT_NEAR(turned[2], 0.5f, 1e-3f);
  body.riding->seat = {0, 3, 0};  // no horizontal part: unchanged by any yaw
  EXPECT_EQ(eye_of(body, 1.234f), (Vec3{24.5f, eye_y + 3.0f, 0.5f}));
}

TEST_F(Targeting, AnEyeInASolidOrUnloadedCellHitsThatCellFacingTheViewer) {
  struct Case {
    const char* what;
    float yaw, pitch;
    Hit hit;
  };
  const Case cases[] = {
      {"straight down", 0, -kPi / 2, {{24, 14, 0}, 1, {0, 1, 0}}},
      {"straight up", 0, kPi / 2, {{24, 14, 0}, 1, {0, -1, 0}}},
      {"along +z", 0, 0, {{24, 14, 0}, 2, {0, 0, -1}}},
      {"toward -x", kPi / 2, 0, {{24, 14, 0}, 0, {1, 0, 0}}},
      {"x and z equal: x", -kPi / 4, 0, {{24, 14, 0}, 0, {-1, 0, 0}}},
      {"y and z equal: y", 0, kPi / 4, {{24, 14, 0}, 1, {0, -1, 0}}},
  };
  fill_block({24, 12, 0}, kStone);
  for (const Case& c : cases) {
    yaw = c.yaw;
    pitch = c.pitch;
    EXPECT_EQ(looking_at(aim()), c.hit) << c.what;
  }
  // A body in a chunk that has not arrived is inside an unloaded cell.
  body.chunk = {7, 7, 7};
  yaw = 0;
  pitch = -kPi / 2;
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 0}, 1, {0, 1, 0}}));
}

TEST_F(Targeting, TheMarchCrossesOnlyTheAxesTheRayMovesAlong) {
  // Along +z exactly, from x = 24.0 on a cell boundary: x is never crossed, so the stone
  // in the next x column is never reached while the stone ahead is.
  body.position = {24.0f, 10.0f, 0.5f};
  set({23, 14, 2}, kStone);
  set({23, 14, 5}, kStone);
  set({24, 14, 5}, kStone);
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 5}, 2, {0, 0, -1}}));
  // Straight down: only y changes, down to the top face of the stone floor below.
  fill_block({24, 6, 0}, kStone);
  pitch = -kPi / 2;
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 8, 0}, 1, {0, 1, 0}}));
}

TEST_F(Targeting, EqualCrossingsGoToZBeforeYAndToXOnlyWhenStrictlySmallest) {
  struct Case {
    const char* what;
    float yaw, pitch;
    Hit hit;
  };
  // From the eye at (24.5, 14.5, 0.5) every first crossing on a moving axis is equally far.
  body.position = {24.5f, 14.5f - kEyeHeight, 0.5f};
  ASSERT_EQ(eye_of(body, 0)[1], 14.5f);
  set({25, 14, 0}, kStone);  // the next cell on +x
  set({24, 14, 1}, kStone);  // the next cell on +z
  set({24, 15, 0}, kStone);  // the next cell on +y
  const Case cases[] = {
      {"x and z tie: z", -kPi / 4, 0, {{24, 14, 1}, 2, {0, 0, -1}}},
      {"y and z tie: z", 0, kPi / 4, {{24, 14, 1}, 2, {0, 0, -1}}},
      {"x alone", -kPi / 2 + 0.01f, 0, {{25, 14, 0}, 0, {-1, 0, 0}}},
      {"x nearer than z", -kPi / 4 - 0.01f, 0, {{25, 14, 0}, 0, {-1, 0, 0}}},
  };
  for (const Case& c : cases) {
    yaw = c.yaw;
    pitch = c.pitch;
    EXPECT_EQ(looking_at(aim()), c.hit) << c.what;
  }
}

TEST_F(Targeting, TheReachEndsAtThirteenAndAHalfCells) {
  set({24, 14, 14}, kStone);  // its near face at z = 14
  struct Case {
    float eye_z;
    bool hit;
  };
  for (const Case c : {Case{0.5f, true}, Case{0.49f, false}, Case{0.6f, true}}) {
    body.position[2] = c.eye_z;
    EXPECT_EQ(looking_at(aim()).has_value(), c.hit) << c.eye_z;
  }
}

TEST_F(Targeting, AChunkThatHasNotArrivedStopsTheView) {
  // From z = 40.5 along +z the first cell of chunk (0, 0, 1), not held, is 7.5 cells away.
  body.position[2] = 40.5f;
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 48}, 2, {0, 0, -1}}));
  // Looking back along −z, through held air into chunk (0, 0, -1), which is air too: no hit.
  yaw = kPi;
  body.position[2] = 5.5f;
  EXPECT_EQ(looking_at(aim()), std::nullopt);
}

TEST_F(Targeting, TheDigTargetIsAWorldCell) {
  body.chunk = {0, 0, -1};  // the body now stands in the chunk behind
  fill_block({24, 12, -45}, kStone);
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 3}, 2, {0, 0, -1}}));
  EXPECT_EQ(held_dig_target(aim()), (SubNodePos{24, 14, -45}));
}

TEST_F(Targeting, LocksOntoTheWholeBlockUnlessASingleCellToolMeetsAPartMaterial) {
  set({3, 3, 3}, kChest);
  set({4, 3, 3}, kStone);
  struct Case {
    const char* what;
    std::size_t tool;
    bool whole_known;
    SubNodePos cell;
    bool locks;
  };
  const Case cases[] = {
      {"no tool held", 7, true, {4, 3, 3}, true},
      {"block brush", 0, true, {4, 3, 3}, true},
      {"cell brush on stone", 1, true, {4, 3, 3}, false},
      {"cell brush on a whole material", 1, true, {3, 3, 3}, true},
      {"cell brush, no whole materials", 1, false, {3, 3, 3}, false},
      {"cell brush, chunk not held", 1, true, {3, 3, 300}, false},
  };
  for (const Case& c : cases) {
    held_tool = c.tool;
    whole = c.whole_known ? std::set<MaterialId>{kChest} : std::set<MaterialId>{};
    EXPECT_EQ(locks_onto(aim(), c.cell), c.locks) << c.what;
  }
  tools.clear();
  held_tool = 0;
  EXPECT_TRUE(locks_onto(aim(), {4, 3, 3})) << "an empty tool table";
}

TEST_F(Targeting, ABlockHasMaterialWhileAnyOfItsCellsIsSolid) {
  set({5, 4, 3}, kStone);  // one cell of block (1, 1, 1)
  EXPECT_TRUE(block_has_material(aim(), {3, 3, 3}));
  EXPECT_TRUE(block_has_material(aim(), {5, 5, 5}));
  EXPECT_FALSE(block_has_material(aim(), {6, 3, 3}));     // the next block is air
  EXPECT_FALSE(block_has_material(aim(), {3, 3, 300}));   // not held
  EXPECT_FALSE(block_has_material(aim(), {-1, -1, -1}));  // block (-1, -1, -1): not held
  EXPECT_FALSE(block_has_material(aim(), {-1, 1, 1}));    // block (-1, 0, 0): held air
  set({-3, 2, 2}, kStone);
  EXPECT_TRUE(block_has_material(aim(), {-1, 0, 0}));
}

TEST_F(Targeting, ALockedDigTargetHoldsWhileTheViewReachesItsBlock) {
  // The target block, 9 cells ahead, and a block behind it.
  fill_block({24, 12, 9}, kStone);
  fill_block({24, 12, 12}, kStone);
  dig_target = SubNodePos{25, 13, 10};
  EXPECT_EQ(held_dig_target(aim()), dig_target);
  // The row the ray runs along dug out: the view passes through the block's emptied cells to
  // the block behind, and the target stays.
  for (std::int32_t z = 9; z < 12; ++z) set({24, 14, z}, orrvik_core::material::kAir);
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 12}, 2, {0, 0, -1}}));
  EXPECT_EQ(held_dig_target(aim()), dig_target);

  // A cell in front of the block hides it: the target is the cell the view meets, which is
  // also where a place goes.
  set({24, 14, 5}, kStone);
  EXPECT_EQ(looking_at(aim()), (Hit{{24, 14, 5}, 2, {0, 0, -1}}));
  EXPECT_EQ(held_dig_target(aim()), (SubNodePos{24, 14, 5}));
  EXPECT_EQ(selection(aim()), (Cells{{24, 14, 5}}));
  // So does a cell right against the block's near face.
  set({24, 14, 5}, orrvik_core::material::kAir);
  set({24, 14, 8}, kStone);
  EXPECT_EQ(held_dig_target(aim()), (SubNodePos{24, 14, 8}));
  set({24, 14, 8}, orrvik_core::material::kAir);

  // Far beyond the reach, with nothing in front, the block is still held.
  fill_block({24, 12, 9}, orrvik_core::material::kAir);
  fill_block({24, 12, 12}, orrvik_core::material::kAir);
  fill_block({24, 12, 39}, kStone);
  dig_target = SubNodePos{24, 12, 39};
  EXPECT_EQ(looking_at(aim()), std::nullopt);
  EXPECT_EQ(held_dig_target(aim()), dig_target);

  // The view leaves the block: the target follows what is looked at again.
  yaw = 0.5f;
  const std::optional<Hit> seen = looking_at(aim());
  const std::optional<SubNodePos> now = held_dig_target(aim());
  ASSERT_NE(now, dig_target);
  if (seen) {
    EXPECT_EQ(now, (SubNodePos{seen->cell[0], seen->cell[1], seen->cell[2]}));
  } else {
    EXPECT_EQ(now, std::nullopt);
  }

  // The block emptied: the target follows the view to the stone in front.
  yaw = 0;
  dig_target = SubNodePos{24, 12, 39};
  fill_block({24, 12, 39}, orrvik_core::material::kAir);
  set({24, 14, 5}, kStone);
  EXPECT_EQ(held_dig_target(aim()), (SubNodePos{24, 14, 5}));
}

TEST_F(Targeting, ASingleCellTargetFollowsTheViewEveryFrame) {
  held_tool = 1;  // the cell brush
  fill_block({24, 12, 9}, kStone);
  dig_target = SubNodePos{25, 13, 10};
  set({24, 14, 5}, kStone);
  EXPECT_EQ(held_dig_target(aim()), (SubNodePos{24, 14, 5}));
  EXPECT_EQ(selection(aim()), (Cells{{24, 14, 5}}));
}

TEST_F(Targeting, TheCrossingTestSkipsAxesTheRayRunsAlong) {
  // Along +z exactly with the eye at x = 24.5: a block whose x slab holds the eye is
  // crossed, however far ahead; one beside it is not.
  store.insert({0, 0, 1}, Chunk::filled({0, 0, 1}, orrvik_core::material::kAir));
  fill_block({24, 12, 60}, kStone);
  fill_block({27, 12, 60}, kStone);
  body.position[2] = 40.5f;
  dig_target = SubNodePos{24, 12, 60};
  EXPECT_EQ(held_dig_target(aim()), dig_target);
  dig_target = SubNodePos{27, 12, 60};  // the block beside it: the view, out of reach, has none
  EXPECT_EQ(held_dig_target(aim()), std::nullopt);
}

TEST_F(Targeting, TheSelectionOutlinesTheTargetsBlock) {
  // Block (8, 4, 3): stone on its lowest layer, a chest cell in its middle, air elsewhere.
  for (int x = 0; x < 3; ++x) {
    for (int z = 0; z < 3; ++z) set({24 + x, 12, 9 + z}, kStone);
  }
  set({25, 13, 10}, kChest);
  set({25, 14, 10}, kChest);
  auto looking_at_cell = [&](SubNodePos cell) {
    // Aim straight down from above the cell.
    body.position = {static_cast<float>(cell.x) + 0.5f, 20.0f - kEyeHeight,
                     static_cast<float>(cell.z) + 0.5f};
    pitch = -kPi / 2;
    ASSERT_EQ(held_dig_target(aim()), cell);
  };
  const Cells stone{{24, 12, 9},  {25, 12, 9},  {26, 12, 9},  {24, 12, 10}, {25, 12, 10},
                    {26, 12, 10}, {24, 12, 11}, {25, 12, 11}, {26, 12, 11}};

  looking_at_cell({24, 12, 9});  // a stone cell with the block brush: the stone cells
  EXPECT_EQ(selection(aim()), stone);
  looking_at_cell({25, 14, 10});  // the chest: its cells only, in walk order
  EXPECT_EQ(selection(aim()), (Cells{{25, 13, 10}, {25, 14, 10}}));

  held_tool = 1;  // the cell brush
  looking_at_cell({24, 12, 9});
  EXPECT_EQ(selection(aim()), (Cells{{24, 12, 9}}));
  looking_at_cell({25, 14, 10});  // a whole material still locks onto its block
  EXPECT_EQ(selection(aim()), (Cells{{25, 13, 10}, {25, 14, 10}}));

  // With no whole materials the chest is ordinary: every solid cell of the block.
  held_tool = 0;
  whole.clear();
  looking_at_cell({25, 14, 10});
  Cells all = stone;
  all.push_back({25, 13, 10});
  all.push_back({25, 14, 10});
  EXPECT_EQ(selection(aim()), all);
}

TEST_F(Targeting, AnOutlineWithNoCellFallsBackToTheTarget) {
  // A dig target on an air cell of a block that holds only a whole material: the block is
  // not empty, so the target holds, but no cell joins its outline.
  set({25, 13, 4}, kChest);
  dig_target = SubNodePos{24, 12, 3};
  EXPECT_EQ(selection(aim()), (Cells{{24, 12, 3}}));
  const Chunk* chunk = store.chunk({0, 0, 0});
  ASSERT_NE(chunk, nullptr);
  EXPECT_TRUE(outline_of(*chunk, {24, 12, 3}, whole).empty());

  // A stone cell in the block joins the air target's outline, as a cell that is not whole.
  set({26, 14, 5}, kStone);
  EXPECT_EQ(outline_of(*store.chunk({0, 0, 0}), {24, 12, 3}, whole), (Cells{{26, 14, 5}}));
  EXPECT_EQ(selection(aim()), (Cells{{26, 14, 5}}));
}

TEST_F(Targeting, ATargetInAChunkThatIsNotHeldIsOutlinedAlone) {
  body.position[2] = 40.5f;  // the first cell ahead lies in chunk (0, 0, 1), not held
  EXPECT_EQ(selection(aim()), (Cells{{24, 14, 48}}));
}

TEST_F(Targeting, HostileStateGivesAnAnswerWithoutCrashing) {
  const std::vector<Vec3> positions{{kNaN, kNaN, kNaN},
                                    {1e30f, -1e30f, 1e30f},
                                    {std::numeric_limits<float>::infinity(), 0, 0},
                                    {24.5f, 10, kNaN}};
  for (const Vec3& p : positions) {
    body.position = p;
    (void)looking_at(aim());
    (void)selection(aim());
    (void)held_dig_target(aim());
  }
  body.position = {24.5f, 10, 0.5f};
  // A view direction that is not a number sees nothing.
  yaw = kNaN;
  EXPECT_EQ(looking_at(aim()), std::nullopt);
  yaw = 0;
  // Chunks and cells at the ends of the i32 range.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  body.chunk = {kMax, kMin, kMax};
  dig_target = SubNodePos{kMin, kMax, kMin};
  (void)held_dig_target(aim());
  (void)selection(aim());
  EXPECT_FALSE(block_has_material(aim(), {kMin, kMin, kMin}));
  EXPECT_TRUE(locks_onto(aim(), {kMax, kMax, kMax}));
  const Aim none{};
  EXPECT_EQ(looking_at(none), std::nullopt);
  EXPECT_TRUE(selection(none).empty());
}

TEST_F(Targeting, AnswersAllocateAtMostTheirList) {
  if (!ORRVIK_ALLOC_COUNTING) GTEST_SKIP() << "the sanitizer owns operator new";
  fill_block({24, 12, 9}, kStone);
  dig_target = SubNodePos{25, 13, 10};
  const Aim a = aim();
  std::size_t cells = 0;
  const auto asked = client::testing::watch_allocations([&] {
    cells += looking_at(a).has_value();
    cells += held_dig_target(a).has_value();
    cells += block_has_material(a, *dig_target);
    cells += locks_onto(a, *dig_target);
  });
  EXPECT_EQ(asked.count, 0u);
  EXPECT_EQ(cells, 4u);
  std::vector<SubNodePos> outlined;
  const auto listed = client::testing::watch_allocations([&] { outlined = selection(a); });
  EXPECT_EQ(listed.count, 1u);
  EXPECT_EQ(outlined.size(), 27u);
}

TEST_F(Targeting, TheSessionAnswersFromItsOwnFields) {
  auto link = net::Connection::in_process();
  Seams seams;
  seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
    return std::unexpected("no runtime here");
  };
  App app =
      App::with_seams({}, std::move(link.connection), std::make_unique<render::NullRenderer>(),
                      input::Bindings{}, std::move(seams));
  EXPECT_EQ(app.held_tool, 0u);
  EXPECT_EQ(app.dig_target, std::nullopt);
  EXPECT_EQ(app.particles.state, 0x9E3779B97F4A7C15ull);
  EXPECT_TRUE(app.particles.particles.empty());
  EXPECT_EQ(app.looking_at(), std::nullopt);  // no body yet
  EXPECT_TRUE(app.selection().empty());

  // The fixture's state moved into the session gives the same answers.
  fill_block({24, 12, 9}, kStone);
  set({25, 13, 10}, kChest);
  set({24, 14, 5}, kStone);
  dig_target = SubNodePos{24, 12, 9};
  yaw = 0.01f;
  held_tool = 1;
  app.chunks = store;
  app.predictor = body;
  app.yaw = yaw;
  app.pitch = pitch;
  app.tools = tools;
  app.held_tool = held_tool;
  app.block_models.whole = whole;
  app.dig_target = dig_target;
  const Aim a = aim();
  EXPECT_EQ(app.looking_at(), looking_at(a));
  EXPECT_EQ(app.held_dig_target(), held_dig_target(a));
  EXPECT_EQ(app.selection(), selection(a));
  for (const SubNodePos cell : {SubNodePos{25, 13, 10}, SubNodePos{24, 12, 9}}) {
    EXPECT_EQ(app.locks_onto(cell), locks_onto(a, cell));
    EXPECT_EQ(app.block_has_material(cell), block_has_material(a, cell));
  }
  EXPECT_TRUE(app.locks_onto({25, 13, 10}));
  EXPECT_FALSE(app.locks_onto({24, 12, 9}));
  std::move(app).shutdown();
}

}  // namespace
}  // namespace client::app
