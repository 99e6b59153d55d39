// The dig, punch and place requests the session sends, frame by frame, on a clock the test
// moves: the command stream is written out as short lines and compared whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "client/app/app.h"
#include "core/rules/place.h"
#include "tests/client/support/joined_session.h"

namespace client::app::dig_requests {
namespace {

using namespace std::chrono_literals;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::SubNodePos;
using orrvik_core::proto::StackDef;
using Lines = std::vector<std::string>;
using Cells = std::vector<SubNodePos>;

constexpr MaterialId kStone = 5;
constexpr MaterialId kTorch = 7;  // an item
constexpr MaterialId kAir = orrvik_core::material::kAir;

std::string cell_text(const std::optional<SubNodePos>& c) {
  if (!c) return "-";
  return std::to_string(c->x) + "," + std::to_string(c->y) + "," + std::to_string(c->z);
}

/// One command as a short line.
std::string line(const net::Command& command) {
  return std::visit(
      [](const auto& c) -> std::string {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, net::Command::Dig>) return "dig " + cell_text(c.target);
        if constexpr (std::is_same_v<C, net::Command::Punch>) {
          return "punch " + std::to_string(c.entity);
        }
        if constexpr (std::is_same_v<C, net::Command::Use>) return "use " + cell_text(c.target);
        if constexpr (std::is_same_v<C, net::Command::Place>) {
          return "place " + cell_text(c.at) + " m" + std::to_string(c.material) + " face " +
                 std::to_string(c.face[0]) + "," + std::to_string(c.face[1]) + "," +
                 std::to_string(c.face[2]);
        }
        if constexpr (std::is_same_v<C, net::Command::SwapOffhand>) {
          return "swap " + std::to_string(c.slot);
        }
        if constexpr (std::is_same_v<C, net::Command::SelectTool>) {
          return "tool " + c.tool.value_or("-");
        }
        return "other";
      },
      command.value);
}

/// A body in chunk (0, 0, 0) with its feet at (24.5, 10, 0.5): its eye is at
/// (24.5, 14.86, 0.5), looking along +z. A stone block stands ahead, cells z 3 to 5,
/// so the view hits cell (24, 14, 3) through its −z face.
class Digging : public ::testing::Test {
 protected:
  Digging() {
    s.place_body({0, 0, 0}, {24.5f, 10.0f, 0.5f});
    s.fill_block(kAhead, kStone);
    s.sent();
  }

  App& app() { return *s.app; }
  /// The lines of what the session sent since the last call.
  Lines sent() {
    Lines out;
    for (const net::Command& c : s.sent()) out.push_back(line(c));
    return out;
  }
  /// One frame of held digging after `dt`.
  Lines frame(std::chrono::milliseconds dt) {
    s.wait(dt);
    app().dig();
    return sent();
  }
  /// An entity of box 1.8 × 5.4 cells standing at local (24.5, 10, z).
  void spawn(std::uint64_t id, float z) {
    orrvik_core::proto::EntityDef def;
    def.id = id;
    def.local = {24.5f, 10.0f, z};
    def.collider = std::array<float, 2>{1.8f, 5.4f};
    app().entities.spawned(std::span(&def, 1), Duration::zero());
  }

  static constexpr SubNodePos kAhead{24, 14, 3};
  ::client::test::JoinedSession s;
};

TEST_F(Digging, HoldingOnABlockDigsEveryFrameAndRenewsTheSwingEvery250ms) {
  std::vector<Duration> swings;
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(frame(20ms), Lines{"dig 24,14,3"}) << "frame " << i;
    if (swings.empty() || swings.back() != *app().swing_started) {
      swings.push_back(*app().swing_started);
    }
  }
  EXPECT_EQ(app().dig_target, kAhead);
  // Frames at 20, 40, ... 400 ms: the swing begins at 20 and restarts at 280.
  EXPECT_EQ(swings, (std::vector<Duration>{20ms, 280ms}));
}

TEST_F(Digging, HoldingOnAnEntityPunchesAtMostEvery400msAndCancelsEveryFrame) {
  spawn(7, 2.0f);
  std::vector<Lines> frames;
  for (const auto dt : {0ms, 200ms, 199ms, 1ms, 100ms, 299ms, 1ms}) frames.push_back(frame(dt));
  // The first punch waits 400 ms into the session: the last punch counts from its start.
  EXPECT_EQ(frames, (std::vector<Lines>{{"dig -"},
                                        {"dig -"},
                                        {"dig -"},
                                        {"punch 7", "dig -"},
                                        {"dig -"},
                                        {"dig -"},
                                        {"punch 7", "dig -"}}));
  EXPECT_EQ(app().last_punch, 800ms);
  EXPECT_EQ(app().dig_target, std::nullopt);
}

TEST_F(Digging, AnEntityIsPunchedOnlyWhenNoFartherThanTheLookedAtCellsCorner) {
  // The corner (24, 14, 3) lies sqrt(0.25 + 0.86² + 2.5²) ≈ 2.69 cells from the eye; an
  // entity's box is entered at its centre z − 0.9 − 0.5.
  struct Case {
    float z;
    bool punched;
  };
  for (const Case c : {Case{2.0f, true}, Case{3.5f, true}, Case{4.5f, false}, Case{9.0f, false}}) {
    SCOPED_TRACE(c.z);
    app().entities.clear();
    spawn(3, c.z);
    EXPECT_EQ(app().punch_target(), c.punched ? std::optional<std::uint64_t>(3) : std::nullopt);
  }
  // Of two entities on the ray the nearer wins; at equal distance the lower id.
  app().entities.clear();
  spawn(9, 1.8f);
  spawn(4, 2.2f);
  EXPECT_EQ(app().punch_target(), 9u);
  spawn(2, 1.8f);
  EXPECT_EQ(app().punch_target(), 2u);
  // Without a body nothing is aimed at.
  app().predictor.reset();
  EXPECT_EQ(app().punch_target(), std::nullopt);
}

TEST_F(Digging, EntitiesAtTheFarEdgesOfTheWorldAreNotAimedAt) {
  for (const ChunkPos far : {ChunkPos{std::numeric_limits<std::int32_t>::max(), 0, 0},
                             ChunkPos{0, std::numeric_limits<std::int32_t>::min(), 0},
                             ChunkPos{0, 0, std::numeric_limits<std::int32_t>::max()}}) {
    orrvik_core::proto::EntityDef def;
    def.id = 1;
    def.chunk = far;
    def.local = {0.5f, 0.5f, 0.5f};
    def.collider = std::array<float, 2>{1.8f, 5.4f};
    app().entities.spawned(std::span(&def, 1), Duration::zero());
    EXPECT_EQ(app().punch_target(), std::nullopt);
  }
  // A NaN position never counts as a hit either.
  orrvik_core::proto::EntityDef def;
  def.id = 1;
  def.local = {std::nanf(""), 10.0f, 2.0f};
  def.collider = std::array<float, 2>{1.8f, 5.4f};
  app().entities.spawned(std::span(&def, 1), Duration::zero());
  EXPECT_EQ(app().punch_target(), std::nullopt);
}

TEST_F(Digging, BreakingABlockWhileLookingPastItPausesFor200ms) {
  s.fill_block({24, 12, 6}, kStone);  // the next block behind
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,3"});
  s.fill_block(kAhead, kAir);  // the server broke it
  EXPECT_EQ(frame(10ms), Lines{"dig -"});
  EXPECT_EQ(app().dig_paused_until, 220ms);
  EXPECT_EQ(frame(100ms), Lines{});
  EXPECT_EQ(frame(99ms), Lines{});
  EXPECT_EQ(frame(1ms), Lines{"dig 24,14,6"});
  EXPECT_EQ(app().dig_paused_until, std::nullopt);
}

TEST_F(Digging, BreakingABlockAndLookingIntoTheSkySendsNothing) {
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,3"});
  s.fill_block(kAhead, kAir);
  EXPECT_EQ(frame(10ms), Lines{});
  EXPECT_EQ(app().dig_target, std::nullopt);
  EXPECT_EQ(app().dig_paused_until, std::nullopt);
}

TEST_F(Digging, TurningToTheSkyKeepsTheTargetUntilANewOneIsFound) {
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,3"});
  app().pitch = 1.5f;
  EXPECT_EQ(frame(10ms), Lines{});
  EXPECT_EQ(app().dig_target, kAhead);
  // Releasing the input clears it, progress included, and cancels even without a dig.
  app().dig_progress = std::pair{kAhead, 0.5f};
  app().stop_digging();
  EXPECT_EQ(sent(), Lines{"dig -"});
  EXPECT_EQ(app().dig_target, std::nullopt);
  EXPECT_EQ(app().dig_progress, std::nullopt);
  app().stop_digging();
  EXPECT_EQ(sent(), Lines{"dig -"});
}

TEST_F(Digging, PlacingUsesOrPlacesTheHeldStack) {
  s.fill_block({24, 6, 0}, kStone);  // the block under the feet
  app().icon_art.items = {kTorch};
  const StackDef block{.material = kStone, .units = 27, .shape = 0x1FF, .detail = "d", .cells = {}};
  struct Case {
    const char* what;
    std::optional<StackDef> held;
    float pitch;
    Lines want;
  };
  const std::vector<Case> cases{
      {"empty hand ahead", std::nullopt, 0.0f, {"use 24,14,3"}},
      {"item ahead",
       StackDef{.material = kTorch, .units = 1, .shape = 0, .detail = {}, .cells = {}},
       0.0f,
       {"use 24,14,3"}},
      {"empty hand at the sky", std::nullopt, 1.5f, {"use -"}},
      {"block at the sky", block, 1.5f, {}},
      {"block against the front face", block, 0.0f, {"place 24,14,2 m5 face 0,0,-1"}},
      {"block on the top face below", block, -1.5f, {"place 24,9,0 m5 face 0,1,0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().hotbar.assign(9, std::nullopt);
    app().hotbar[0] = c.held;
    app().pitch = c.pitch;
    app().place();
    EXPECT_EQ(sent(), c.want);
  }
  // The placed stack's fields travel unchanged.
  app().hotbar[0] =
      StackDef{.material = kStone, .units = 1, .shape = 5, .detail = "x", .cells = {1, 2}};
  app().pitch = 0;
  app().place();
  const auto commands = s.sent();
  ASSERT_EQ(commands.size(), 1u);
  const auto* placed = std::get_if<net::Command::Place>(&commands[0].value);
  ASSERT_NE(placed, nullptr);
  EXPECT_EQ(placed->shape, 5u);
  EXPECT_EQ(placed->detail, "x");
  EXPECT_EQ(placed->cells, (std::vector<MaterialId>{1, 2}));

  // A slot beyond the hotbar holds nothing: the hand is empty.
  app().selected_slot = 12;
  app().place();
  EXPECT_EQ(sent(), Lines{"use 24,14,3"});
  // Without a body there is nothing to aim at.
  app().predictor.reset();
  app().place();
  EXPECT_EQ(sent(), Lines{"use -"});
  app().selected_slot = 0;
  app().place();
  EXPECT_EQ(sent(), Lines{});
}

TEST_F(Digging, AHeldDigLetsGoOfABlockHiddenBehindANearerCell) {
  // The dig starts on a block three blocks ahead.
  constexpr SubNodePos kFar{24, 14, 9};
  s.fill_block(kAhead, kAir);
  s.fill_block(kFar, kStone);
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,9"});
  // A cell comes between the eye and that block while the dig input is still held: the
  // outline, the dig and a place all go to what the player now sees, the nearer cell.
  s.set(kAhead, kStone);
  EXPECT_EQ(app().selection(), Cells{kAhead});
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,3"});
  app().hotbar.assign(9, std::nullopt);
  app().hotbar[0] =
      StackDef{.material = kStone, .units = 27, .shape = 0, .detail = {}, .cells = {}};
  // The place goes against the nearer cell's face, into the block the body stands in (the
  // server refuses it as someone standing there); the outline shows that cell, not the
  // block three blocks ahead.
  app().place();
  EXPECT_EQ(sent(), Lines{"place 24,14,2 m5 face 0,0,-1"});
  EXPECT_EQ(app().selection(), Cells{kAhead});
  // Through the block's own emptied cells the dig stays on it: the ray meets nothing before
  // the block, only the stone behind it.
  app().stop_digging();
  s.fill_block(kAhead, kAir);
  s.fill_block({24, 14, 12}, kStone);  // the block behind
  (void)sent();
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,9"});
  s.fill_block(kFar, kAir);
  s.set({26, 12, 11}, kStone);  // a cell of the block off the ray: it still has material
  EXPECT_EQ(frame(10ms), Lines{"dig 24,14,9"});
}

TEST_F(Digging, TheOutlineAndAPlaceMeetAtTheFaceTheViewHits) {
  // Feet on stone ground (cells y 3 to 8, top at y 9), facing +z: a hole two blocks ahead
  // (block z 2 emptied down to y 6), a smooth-ground block four blocks ahead holding only
  // its lowest layer (y 9), and a wall block to the front right (x 27 to 29, z 3 to 5).
  app().predictor->position = {24.5f, 9.0f, 1.5f};
  s.fill_block(kAhead, kAir);
  for (std::int32_t x = 18; x < 33; x += 3) {
    for (std::int32_t z = 0; z < 21; z += 3) {
      s.fill_block({x, 3, z}, kStone);
      s.fill_block({x, 6, z}, kStone);
    }
  }
  s.fill_block({24, 6, 6}, kAir);
  for (std::int32_t x = 24; x < 27; ++x) {
    for (std::int32_t z = 12; z < 15; ++z) s.set({x, 9, z}, kStone);
  }
  s.fill_block({27, 9, 3}, kStone);
  app().hotbar.assign(9, std::nullopt);
  app().hotbar[0] =
      StackDef{.material = kStone, .units = 27, .shape = 0, .detail = {}, .cells = {}};
  const float kPi = std::numbers::pi_v<float>;

  struct Case {
    const char* what;
    float yaw, pitch;
    SubNodePos at;          // the cell the place asks for
    bool against_the_body;  // whether filling that cell's block meets the body's box
  };
  const Case cases[] = {
      {"the ground three blocks ahead", 0, -0.50f, {24, 9, 10}, false},
      {"the far wall of the hole", 0, -0.70f, {24, 7, 8}, false},
      {"the top of the smooth-ground layer", 0, -0.337f, {24, 10, 12}, false},
      {"the wall to the front right", -kPi / 4, -0.76f, {26, 10, 4}, false},
      {"straight down at the feet", 0, -kPi / 2, {24, 9, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app().yaw = c.yaw;
    app().pitch = c.pitch;
    const std::optional<Hit> hit = app().looking_at();
    ASSERT_TRUE(hit.has_value());
    const SubNodePos seen = world_cell(app().predictor->chunk, hit->cell);
    // The outline holds the cell the view meets ...
    const Cells outlined = app().selection();
    EXPECT_NE(std::ranges::find(outlined, seen), outlined.end());
    // ... and the place asks for the empty cell against the face it meets.
    app().place();
    const auto commands = s.sent();
    ASSERT_EQ(commands.size(), 1u);
    const auto* placed = std::get_if<net::Command::Place>(&commands[0].value);
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->at, c.at);
    EXPECT_EQ(placed->at, world_cell(app().predictor->chunk,
                                     {hit->cell[0] + hit->normal[0], hit->cell[1] + hit->normal[1],
                                      hit->cell[2] + hit->normal[2]}));
    EXPECT_EQ(app().chunks.chunk(placed->at.chunk())->get_subnode(placed->at), kAir);
    // The block that cell fills, as the server plans it, meets the body only at the feet.
    std::uint32_t occupied = 0;
    const SubNodePos first{placed->at.x - orrvik_core::floor_mod(placed->at.x, 3),
                           placed->at.y - orrvik_core::floor_mod(placed->at.y, 3),
                           placed->at.z - orrvik_core::floor_mod(placed->at.z, 3)};
    for (std::uint32_t i = 0; i < 27; ++i) {
      const SubNodePos cell{first.x + static_cast<std::int32_t>(i % 3),
                            first.y + static_cast<std::int32_t>(i / 3 % 3),
                            first.z + static_cast<std::int32_t>(i / 9)};
      if (app().chunks.chunk(cell.chunk())->get_subnode(cell) != kAir)
        occupied |= 1u << cell.cell_index();
    }
    const auto plan = orrvik_core::place::plan(placed->at, 27, std::nullopt, false, occupied);
    ASSERT_TRUE(plan.has_value());
    const auto& feet = app().predictor->position;
    const float half = orrvik_core::phys::kPlayerShape.width / 2;
    const float height = orrvik_core::phys::kPlayerShape.height;
    const orrvik_core::place::BodyBox body{app().predictor->chunk,
                                           {{feet[0] - half, feet[1], feet[2] - half},
                                            {feet[0] + half, feet[1] + height, feet[2] + half}}};
    EXPECT_EQ(orrvik_core::place::blocks_a_body(*plan, std::span(&body, 1)), c.against_the_body);
  }
}

TEST_F(Digging, APlacePressStartsASwingUnlessOneIsYounger) {
  app().place();
  EXPECT_EQ(app().swing_started, Duration::zero());
  s.wait(249ms);
  app().place();
  EXPECT_EQ(app().swing_started, Duration::zero());
  s.wait(1ms);
  app().place();
  EXPECT_EQ(app().swing_started, 250ms);
  // A swing stamped in the future (the clock stepped back) is left alone.
  app().swing_started = 10s;
  app().place();
  EXPECT_EQ(app().swing_started, 10s);
}

TEST_F(Digging, OffhandAndToolRequests) {
  app().selected_slot = 4;
  app().swap_offhand();
  EXPECT_EQ(sent(), Lines{"swap 4"});
  app().selected_slot = 65535;
  app().swap_offhand();
  EXPECT_EQ(sent(), Lines{"swap 65535"});
  app().selected_slot = 70000;
  app().swap_offhand();
  EXPECT_EQ(sent(), Lines{});

  app().send_held_tool();
  EXPECT_EQ(sent(), Lines{"tool -"});  // no tools
  app().tools = {{.id = "pick", .name = "Pick", .brush = "block"},
                 {.id = "chisel", .name = "Chisel", .brush = "subnode"}};
  app().held_tool = 1;
  app().send_held_tool();
  EXPECT_EQ(sent(), Lines{"tool chisel"});
  app().held_tool = 2;
  app().send_held_tool();
  EXPECT_EQ(sent(), Lines{"tool -"});
}

TEST_F(Digging, ACommandAfterTheConnectionIsGoneIsDropped) {
  app().connection.reset();
  app().dig();
  app().place();
  app().stop_digging();
  EXPECT_EQ(app().dig_target, std::nullopt);
}

}  // namespace
}  // namespace client::app::dig_requests
