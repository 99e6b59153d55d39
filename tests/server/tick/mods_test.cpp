// The mods phase: which blocks get random ticks, the join, move and tick hooks in order,
// failures logged per mod, and the world lent to the mods while they run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/log.h"
#include "core/tick.h"
#include "tests/server/tick/mods_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_core::BlockValue;
using orrvik_core::Chunk;
using orrvik_core::block::Full;
using orrvik_core::block::MixedCells;
using orrvik_core::block::Partial;
using orrvik_server::testing::player;

// Grass has a random tick that notes where it ran; stone is registered without one.
constexpr const char* kRandomTickMod = R"(
local grass = game.register_block{id = "grass"}
game.register_block{id = "stone"}
game.register_random_tick("t:grass", function(e)
  note(e.x .. "," .. e.y .. "," .. e.z .. ":" .. e.material)
end)
)";

class ModsPhaseTest : public testing::ModsTickTest {
 protected:
  MaterialId block(const std::string& id) { return lua_->block_ids().at(id); }

  void run(std::uint64_t tick, Working working = {}) {
    Context c = context();
    mods_phase(c, world(), working, tick);
  }

  /// What the random-tick handler must have noted for the drawn blocks of `chunks`.
  std::string drawn(const std::vector<ChunkPos>& chunks, std::uint64_t tick, MaterialId grass) {
    std::vector<std::string> notes;
    for (const ChunkPos& pos : chunks) {
      for (const BlockPos& b : orrvik_core::tick::random::cells(world().seed(), pos, tick)) {
        notes.push_back(fmt::format("{},{},{}:{}", b.x, b.y, b.z, grass));
      }
    }
    return fmt::format("{}", fmt::join(notes, ";"));
  }
};

TEST_F(ModsPhaseTest, RandomTicksReachTheDrawnBlocksOfTheFirst512OverworldChunksOnly) {
  load_mod(kRandomTickMod);
  const MaterialId grass = block("t:grass");
  ASSERT_EQ(random_materials_, std::set<MaterialId>{grass});
  // 513 overworld chunks, listed by x, then y, then z: the last one is left out.
  std::vector<ChunkPos> chunks;
  for (std::int32_t x = 0; x < 8; ++x) {
    for (std::int32_t y = -4; y < 4; ++y) {
      for (std::int32_t z = 0; z < 8; ++z) chunks.push_back({x, y, z});
    }
  }
  chunks.push_back({8, 0, 0});
  ASSERT_EQ(chunks.size(), 513u);
  for (const ChunkPos& pos : chunks) chunk(pos, grass);
  chunk({0, 0, 0}, grass, "nether");  // another domain: never ticked

  run(41);
  EXPECT_EQ(seen(), drawn({chunks.begin(), chunks.begin() + 512}, 41, grass));

  // The next tick draws other blocks.
  forget_seen();
  run(42);
  EXPECT_EQ(seen(), drawn({chunks.begin(), chunks.begin() + 512}, 42, grass));
}

TEST_F(ModsPhaseTest, OnlyBlocksOfOneTickedMaterialBecomeCandidates) {
  load_mod(kRandomTickMod);
  const MaterialId grass = block("t:grass");
  const MaterialId stone = block("t:stone");
  MixedCells mixed{};
  mixed.cells.fill(grass);
  mixed.cells[0] = stone;
  struct Case {
    const char* what;
    BlockValue value;
    bool ticked;
  };
  const Case cases[] = {
      {"whole grass", BlockValue{Full{grass}}, true},
      {"partial grass", BlockValue{Partial{grass, 0b111}}, true},
      {"grass mixed with stone", BlockValue{mixed}, false},
      {"stone, without a handler", BlockValue{Full{stone}}, false},
      {"air", BlockValue{Full{0}}, false},
  };
  const ChunkPos pos{2, 0, -1};
  chunk(pos, 0);
  const std::uint64_t tick = 9;
  const auto cells = orrvik_core::tick::random::cells(world().seed(), pos, tick);
  for (const Case& c : cases) {
    for (const BlockPos& b : cells) put(b, c.value);
    forget_seen();
    run(tick);
    EXPECT_EQ(seen(), c.ticked ? drawn({pos}, tick, grass) : "") << c.what;
  }
}

TEST_F(ModsPhaseTest, JoinMoveAndTickHooksRunInOrderAndMovesOfGonePlayersAreNotReported) {
  load_mod(R"(
game.register_on_player_join(function(e) note("join " .. e.name .. " " .. e.player) end)
game.register_on_player_move(function(e)
  local from = e.from and (e.from.x .. "," .. e.from.y .. "," .. e.from.z) or "nowhere"
  note("move " .. e.domain .. " " .. from .. ">" .. e.x .. "," .. e.y .. "," .. e.z)
end)
game.register_on_tick(function() note("tick") end)
)");
  const PlayerUuid ann = player(1);
  const PlayerUuid gone = player(2);
  shared_->add_player(ann, {0, 1, 0});
  Working working;
  working.joins = {{"Ann", ann}};
  working.moves = {Move{"overworld", std::nullopt, ann, {0, 1, 0}},
                   Move{"overworld", BlockPos{0, 1, 0}, gone, {0, 2, 0}},
                   Move{"nether", BlockPos{0, 1, 0}, ann, {1, 1, -2}}};
  run(1, std::move(working));
  EXPECT_EQ(seen(), "join Ann " + hex(ann) + ";move overworld nowhere>0,1,0;" +
                        "move nether 0,1,0>1,1,-2;tick");
  // The world came back and the next tick calls the tick hook again.
  forget_seen();
  run(2);
  EXPECT_EQ(seen(), "tick");
}

TEST_F(ModsPhaseTest, FailingHooksAreLoggedPerModAndThePhaseGoesOn) {
  const std::string hooks = R"(
game.register_on_player_join(function(e) if e.name == "Bad" then error("no joins") end end)
game.register_on_player_move(function(e) error("no moves") end)
game.register_on_tick(function() error("no ticks") end)
)";
  struct Case {
    const char* failing;  // which hook fails first; the mod is disabled after it
    std::string message;
  };
  const Case cases[] = {
      {"join", "mod disabled after an on_player_join failure: "},
      {"move", "mod disabled after an on_player_move failure: "},
      {"tick", "mod disabled after a tick failure: "},
  };
  for (const Case& c : cases) {
    load_mod(hooks);
    const PlayerUuid ann = player(1);
    shared_->add_player(ann, {0, 1, 0});
    Working working;
    if (std::string_view(c.failing) == "join") working.joins = {{"Bad", ann}};
    if (std::string_view(c.failing) != "tick") {
      working.moves = {Move{"overworld", std::nullopt, ann, {0, 1, 0}}};
    }
    orrvik_core::log::Capture log;
    run(1, std::move(working));
    EXPECT_EQ(log.count(c.message), 1u) << c.failing;
    EXPECT_EQ(failure_lines(log, c.message, "t"), 1u) << c.failing;
    EXPECT_EQ(lua_->faulted_mods(), std::vector<std::string>{"t"}) << c.failing;
  }
}

// A VM that only has tick hooks: records whether the world was lent while they ran.
class LendingVm final : public world::GeneratorVm {
 public:
  explicit LendingVm(lease::Lease& lease) : lease_(lease) {}
  std::expected<world::GeneratedChunk, world::ScriptError> generate_chunk(std::string_view,
                                                                          std::uint64_t,
                                                                          ChunkPos pos,
                                                                          MaterialId) override {
    return world::GeneratedChunk{Chunk::filled(pos, 0), {}};
  }
  std::expected<world::Tint, world::ScriptError> chunk_tint(std::string_view, std::uint64_t,
                                                            ChunkPos) override {
    return world::kGreyTint;
  }
  std::expected<std::optional<world::ChunkFog>, world::ScriptError> chunk_fog(std::string_view,
                                                                              std::uint64_t,
                                                                              ChunkPos) override {
    return std::nullopt;
  }
  void set_world_seed(std::uint64_t) override {}
  void fault(std::string_view) override {}
  std::vector<std::string> faulted_mods() const override { return {}; }
  std::expected<world::ModFailures, world::ScriptError> tick(std::uint32_t dt) override {
    auto slot = lease_.lent_world->lock();
    lent_during_tick = slot && (*slot)->has_value();
    ticks.push_back(dt);
    world::ModFailures failed;
    failed.push_back({"a", orrvik_core::script::vm::script_error::Runtime{"a", "on_tick", "x"}});
    failed.push_back({"b", orrvik_core::script::vm::script_error::Runtime{"b", "on_tick", "y"}});
    return failed;
  }

  bool lent_during_tick = false;
  std::vector<std::uint32_t> ticks;

 private:
  lease::Lease& lease_;
};

TEST_F(ModsPhaseTest, TheTickHooksRunOnceWithTheWorldLentAndEveryFailureIsLogged) {
  auto vm = std::make_unique<LendingVm>(lease_);
  LendingVm* lending = vm.get();
  generator_ = std::make_unique<world::Generator>(std::move(vm));
  chunk({0, 0, 0}, stone_);
  orrvik_core::log::Capture log;
  run(3);
  EXPECT_TRUE(lending->lent_during_tick);
  EXPECT_EQ(lending->ticks, std::vector<std::uint32_t>{1});
  EXPECT_EQ(log.count("mod disabled after a tick failure: "), 2u);
  EXPECT_EQ(failure_lines(log, "mod disabled after a tick failure: ", "a"), 1u);
  EXPECT_EQ(failure_lines(log, "mod disabled after a tick failure: ", "b"), 1u);
  // Taken back: the lease is empty and the world still holds its chunk.
  auto slot = lease_.lent_world->lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
  EXPECT_NE(world().resident("overworld", {0, 0, 0}), nullptr);
}

}  // namespace
}  // namespace orrvik_server::tick
