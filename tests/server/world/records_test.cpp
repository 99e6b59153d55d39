// The records a world keeps beside its chunks, and the removal of a destroyed domain.
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/base/uuid.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::world {
namespace {

namespace inventory = orrvik_core::inventory;
namespace world_error = orrvik_core::persist::world_error;
using orrvik_core::identity::PlayerUuid;
using testing::WorldTest;
using RecordsTest = WorldTest;

// The digit must be one that from_hex accepts, because the result is dereferenced at once.
PlayerUuid player_of(char digit) {
  return *PlayerUuid::from_hex(std::string(64, digit));
}

// Builds slots with the main view alone. A nullopt entry is an empty slot that keeps its place.
inventory::Slots main_with(std::vector<std::optional<inventory::Stack>> stacks) {
  inventory::Slots slots;
  slots.views.push_back({std::string(inventory::kMainView), std::move(stacks)});
  return slots;
}

TEST_F(RecordsTest, PlayerRecordsCarryTheirVersionByte) {
  World world = open_resident();
  const PlayerUuid player = player_of('b');
  const inventory::Slots fresh = main_with(std::vector<std::optional<inventory::Stack>>(4));

  // A player without a record is not an error: the call succeeds and holds an empty optional.
  auto absent = world.load_player_slots(player, fresh);
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());

  inventory::Slots slots = fresh;
  slots.views[0].slots[1] = inventory::Stack::of(stone_, 9);
  ASSERT_TRUE(world.save_player_slots(player, slots));
  // The first byte of the blob is read as text and turned into its code point, which gives the
  // byte itself for values below 128. Here it is the format version, 3.
  EXPECT_EQ(count("SELECT unicode(CAST(substr(data, 1, 1) AS TEXT)) FROM players"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM players WHERE uuid = '" + player.to_hex() + "'"), 1);
  auto loaded = world.load_player_slots(player, fresh);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->views[0].slots[1], slots.views[0].slots[1]);
  EXPECT_EQ(calls(world), (std::vector<std::string>{"load player", "save player", "load player"}));
}

TEST_F(RecordsTest, UnusablePlayerRecordsNameThePlayer) {
  struct Case {
    const char* data;  // the stored bytes as an SQL literal
    const char* reason;
  };
  // The version column is 3 in all three rows, so the version in the message comes from the first
  // data byte. The cases fail one after the other: no byte to read, a version byte of 4, and a
  // correct version byte followed by data that does not decode.
  const Case cases[] = {
      {"x''", "the stored row is empty"},
      {"x'0400'", "player data is version 4; this build writes 3"},
      {"x'03FF'", "player data version 3 did not decode"},
  };
  const PlayerUuid player = player_of('c');
  for (const Case& c : cases) {
    World world = open_resident();
    // OR REPLACE is needed because every case writes the row of the same player.
    on_world(world, "INSERT OR REPLACE INTO players (uuid, version, data) VALUES ('" +
                        player.to_hex() + "', 3, " + c.data + ")");
    auto loaded = world.load_player_slots(player, main_with({}));
    ASSERT_FALSE(loaded.has_value()) << c.data;
    EXPECT_TRUE(loaded.error().is<world_error::Player>());
    EXPECT_EQ(loaded.error().message(), "player `" + player.to_hex() + "`: " + c.reason);
  }
}

TEST_F(RecordsTest, StacksWithoutAWorldIdAreLeftOutWithOneWarning) {
  World world = open_resident();
  // Registered after the world was opened, so the world's material map has no entry for it.
  const MaterialId late = *registry_.register_name("t:late");  // no world id
  const PlayerUuid player = player_of('d');
  orrvik_core::log::Capture log;
  ASSERT_TRUE(world.save_player_slots(
      player, main_with({inventory::Stack::of(late, 1), inventory::Stack::of(stone_, 2),
                         inventory::Stack::of(late, 3)})));
  // Two of the three stacks are of the unnamed material. They share one warning that carries their
  // count instead of one line each.
  EXPECT_EQ(log.count("some stacks hold a material this world cannot name and were not saved "
                      "player=" +
                      player.to_hex() + " dropped=2"),
            1u);
  auto loaded = world.load_player_slots(player, main_with({}));
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  const auto& stored = (*loaded)->views[0].slots;
  // Dropped stacks leave empty slots behind, so the stone stack stays at index 1. The size of 3
  // comes from the record, since the default passed to the load has no slots.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_FALSE(stored[0].has_value());
  EXPECT_EQ(stored[1], inventory::Stack::of(stone_, 2));
  EXPECT_FALSE(stored[2].has_value());
}

TEST_F(RecordsTest, ContainersLoadAroundRowsThatCannotBeRead) {
  World world = open_resident();
  ASSERT_TRUE(world.save_container("chest", {"chest", {inventory::Stack::of(dirt_, 4)}}));
  EXPECT_EQ(count("SELECT unicode(CAST(substr(data, 1, 1) AS TEXT)) FROM containers"), 2);
  EXPECT_EQ(count("SELECT version FROM containers"), 2);
  // Two rows that cannot be used: one without any bytes, and one whose first byte is version 9.
  on_world(world,
           "INSERT INTO containers (name, version, data) VALUES ('empty', 2, x''), "
           "('future', 9, x'0900')");
  (void)calls(world);

  orrvik_core::log::Capture log;
  // The callback gives the slot count of a container by name, or nullopt for a name it does not
  // know.
  auto loaded = world.load_containers([](std::string_view name) -> std::optional<std::size_t> {
    if (name == "chest") return 2;
    return std::nullopt;
  });
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->containers.size(), 1u);
  EXPECT_EQ(loaded->containers[0].name, "chest");
  // The chest was saved with one slot and the callback asks for two, so the loaded container is
  // widened to two.
  ASSERT_EQ(loaded->containers[0].slots.size(), 2u);
  EXPECT_EQ(loaded->containers[0].slots[0], inventory::Stack::of(dirt_, 4));
  // Unreadable rows are logged and skipped. They do not count as dropped.
  EXPECT_EQ(loaded->dropped, 0u);
  EXPECT_TRUE(log.contains("a container row is empty and was skipped container=empty"));
  EXPECT_TRUE(
      log.contains("could not read a container: container data is version 9; this build writes 2 "
                   "container=future"));

  ASSERT_TRUE(world.delete_container("chest"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'chest'"), 0);
  EXPECT_EQ(calls(world), (std::vector<std::string>{"load containers", "delete container"}));
}

TEST_F(RecordsTest, ModStorageAndPlansPassThroughAndAreTimed) {
  World world = open_resident();
  // A change with a value stores the key and one with nullopt removes it. Removing a key that was
  // never stored is accepted, so only "count" remains.
  const std::vector<orrvik_core::persist::StorageChange> changes{
      {"count", orrvik_core::storage::Value(3.0)}, {"gone", std::nullopt}};
  ASSERT_TRUE(world.save_mod_storage_changes("m", changes));
  auto stored = world.load_mod_storage("m");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at("count"), orrvik_core::storage::Value(3.0));
  auto names = world.plan_names("m");
  ASSERT_TRUE(names.has_value());
  EXPECT_TRUE(names->empty());
  auto plan = world.load_plan("m", "tower");
  ASSERT_TRUE(plan.has_value());
  EXPECT_FALSE(plan->has_value());
  // Deleting a plan that does not exist succeeds with the value false and is not an error.
  EXPECT_EQ(world.delete_plan("m", "tower"), false);
  EXPECT_EQ(calls(world), (std::vector<std::string>{"save mod storage", "load mod storage",
                                                    "plan names", "load plan", "delete plan"}));
}

TEST_F(RecordsTest, ForgettingADomainDropsItsChunksAndEveryRow) {
  World world = open_resident();
  FluidLayer wet;
  wet.set(0, 0, 0, (1u << 5) | 4u);
  ASSERT_TRUE(world.adopt_generated("mine/a", {0, 0, 0}, air_chunk({}), wet));
  ASSERT_TRUE(world.adopt_generated("overworld", {0, 0, 0}, air_chunk({}), {}));
  (void)world.save_dirty_within(std::chrono::seconds(1));
  // This summary belongs to a chunk that was never resident, so the removal has to go by domain
  // name and not by the loaded chunks.
  const orrvik_core::persist::SummaryRow rows[] = {{1, {1}}};
  ASSERT_TRUE(world.db().save_summaries("mine/a", {5, 0, 0}, rows));
  // An unsaved edit, dropped with the domain.
  ASSERT_TRUE(
      world.apply("mine/a", {orrvik_core::proto::Edit::Block{{40, 0, 0}, stone_}}, source_));
  (void)calls(world);

  ASSERT_TRUE(world.forget_domain("mine/a"));
  EXPECT_EQ(world.find_space("mine/a"), nullptr);
  for (const char* table : {"chunks", "chunk_fluid", "entities", "chunk_summaries"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE domain = 'mine/a'"), 0)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'overworld'"), 1);
  EXPECT_EQ(world.db().summary_rows(), 0u);
  // The rows of all four tables go in one timed call.
  EXPECT_EQ(calls(world), std::vector<std::string>{"remove domain"});
  ASSERT_TRUE(World::close(std::move(world)));
  // The unsaved edit lay in chunk (2, 0, 0), as 40 / 16 = 2. Had its dirty position outlived the
  // removal, close would have written a row for the removed domain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE domain = 'mine/a'"), 0);
}

TEST_F(RecordsTest, RefusedRemovalKeepsTheSpaceAndItsUnsavedEdits) {
  World world = open_resident();
  for (const char* domain : {"overworld", "mine/a"}) {
    ASSERT_TRUE(world.apply(domain, {orrvik_core::proto::Edit::Block{{0, 0, 0}, stone_}}, source_));
  }
  // The overworld is refused by name, whatever it holds, and with an error type of its own.
  auto refused = world.forget_domain("overworld");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<world_error::OverworldIsNotDestroyable>());

  // SQLite runs a delete trigger once per deleted row, so the inserted fluid row is needed for the
  // removal to fail at all.
  on_world(world,
           "CREATE TEMP TRIGGER keep BEFORE DELETE ON main.chunk_fluid "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
           "INSERT INTO chunk_fluid (domain, x, y, z, data) VALUES ('mine/a', 9, 9, 9, x'00');");
  auto failed = world.forget_domain("mine/a");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is<world_error::Sql>());

  // Neither refusal may touch memory: both spaces still exist and each still lists its one dirty
  // chunk. If the space were dropped before the database agreed, the edit would be lost.
  for (const char* domain : {"overworld", "mine/a"}) {
    ASSERT_NE(world.find_space(domain), nullptr) << domain;
    EXPECT_EQ(world.find_space(domain)->dirty, std::vector<ChunkPos>{ChunkPos{}}) << domain;
  }
  ASSERT_TRUE(World::close(std::move(world)));
  // No save ran before this, so both rows were written by close, from the edits that the refused
  // removals left in place.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks"), 2);
}

}  // namespace
}  // namespace orrvik_server::world
