// What a world keeps across runs: every edit in every domain after a close and a reopen,
// and a consistent database after the process is killed in the middle of a save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/base/uuid.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::world {
namespace {

namespace proto = orrvik_core::proto;
using orrvik_core::BlockValue;
using testing::WorldTest;
using DurabilityTest = WorldTest;

TEST_F(DurabilityTest, EditsInTwoDomainsSurviveCloseAndReopen) {
  struct Edited {
    std::string domain;
    proto::Edit edit;
    BlockPos block;
  };
  const orrvik_core::SubNodePos cell = BlockPos{-20, 5, 7}.cell(13);
  const std::vector<Edited> edits{
      {"overworld", {proto::Edit::Block{{0, 0, 0}, stone_}}, {0, 0, 0}},
      {"overworld", {proto::Edit::Block{{-1, -1, -1}, dirt_}}, {-1, -1, -1}},
      {"overworld", {proto::Edit::SubNode{cell, dirt_}}, cell.block()},
      {"mine/a", {proto::Edit::Partial{{100, 64, -3}, stone_, 0x1FF}}, {100, 64, -3}},
      {"mine/a", {proto::Edit::Block{{1, 2, 3}, dirt_}}, {1, 2, 3}},
  };
  const auto player = orrvik_core::identity::PlayerUuid::from_hex(std::string(64, 'a'));
  ASSERT_TRUE(player.has_value());

  std::vector<CellMaterials> written;
  {
    World world = open_resident(0x0123456789ABCDEF);
    for (const Edited& e : edits) {
      ASSERT_TRUE(world.apply(e.domain, e.edit, source_).has_value());
    }
    for (const Edited& e : edits) written.push_back(*world.block_cells(e.domain, e.block, source_));
    orrvik_core::inventory::Slots slots;
    slots.views.push_back({std::string(orrvik_core::inventory::kMainView), {}});
    slots.views[0].slots.push_back(orrvik_core::inventory::Stack::of(stone_, 3));
    ASSERT_TRUE(world.save_player_slots(*player, slots));
    ASSERT_TRUE(World::close(std::move(world)).has_value());
  }
  const int generated = source_.generated;

  World world = open_resident(1);
  EXPECT_EQ(world.seed(), 0x0123456789ABCDEFu);
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto cells = world.block_cells(edits[i].domain, edits[i].block, source_);
    ASSERT_TRUE(cells.has_value());
    EXPECT_EQ(*cells, written[i]) << i;
  }
  EXPECT_EQ(source_.generated, generated);  // everything came from the database
  EXPECT_EQ(written[2][13], dirt_);

  EXPECT_EQ(count("SELECT COUNT(DISTINCT domain) FROM chunks"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE version <> 1"), 0);
  EXPECT_EQ(count("SELECT length(value) FROM meta WHERE key = 'world_seed'"), 8);
  EXPECT_EQ(count("SELECT unicode(CAST(substr(data, 1, 1) AS TEXT)) FROM players"), 3);
  EXPECT_EQ(count("SELECT version FROM players"), 3);
}

/// The fill of every chunk of the killed writer's batch in round `round`.
MaterialId fill_of(int round, MaterialId first) {
  return static_cast<MaterialId>(first + round % 2);
}

TEST_F(DurabilityTest, KillDuringSavesLeavesEveryBatchWholeOrAbsent) {
  constexpr int kChunks = 32;  // one batch, one transaction
  for (const int delay_ms : {10, 60}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The writer: rewrites the same 32 chunks in round after round, one batch each, until
      // it is killed. The chunks of a round are equal, so any mix of rounds is a torn batch.
      ::close(ready[0]);
      auto opened = World::open(*open_world(), 7);
      if (!opened) ::_exit(1);
      World world = std::move(*opened);
      for (int round = 0;; ++round) {
        for (int i = 0; i < kChunks; ++i) {
          const ChunkPos pos{i, 0, 0};
          Chunk chunk = Chunk::filled(pos, fill_of(round, stone_));
          for (int b = 0; b < 64; ++b) {
            chunk.set_block_local({b % 16, b / 16, round % 16}, BlockValue::Full{dirt_});
          }
          Chunk* resident = world.resident("overworld", pos);
          if (resident != nullptr) {
            *resident = std::move(chunk);
            world.space_of("overworld").mark_dirty(pos);
          } else if (!world.adopt_generated("overworld", pos, std::move(chunk), {})) {
            ::_exit(1);
          }
        }
        if (world.save_dirty_within(std::chrono::seconds(10)).saved != kChunks) ::_exit(1);
        if (round == 0) {
          const char byte = 1;
          if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
        }
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the writer failed";
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // Reopening recovers from the write-ahead log; every chunk decodes, and all 32 are
    // of one round.
    World world = open_resident();
    std::optional<orrvik_core::ChunkParts> first;
    for (int i = 0; i < kChunks; ++i) {
      auto stored = world.load_stored("overworld", {i, 0, 0});
      ASSERT_TRUE(stored.has_value()) << format_error_chain(stored.error());
      ASSERT_TRUE(*stored);
      orrvik_core::ChunkParts parts = world.resident("overworld", {i, 0, 0})->to_parts();
      if (!first) first = parts;
      EXPECT_EQ(parts, *first) << "chunk " << i << " after a kill at " << delay_ms << " ms";
    }
    ASSERT_TRUE(World::close(std::move(world)).has_value());
  }
}

}  // namespace
}  // namespace orrvik_server::world
