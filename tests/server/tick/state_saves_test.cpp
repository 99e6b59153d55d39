// The world services in the light, unload and save phases: stored entities brought in for
// arriving chunks, entities frozen and stored on unload, changed entity chunks, mod storage,
// containers and the domain settings written, and what each does when a write fails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/containers/containers.h"
#include "server/domains/shared.h"
#include "server/storage/mod_storage.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"
#include "tests/server/tick/world_fixture.h"

namespace orrvik_server::tick {
namespace {

using namespace std::chrono_literals;
using orrvik_core::ent::Entity;

/// An entity standing in `chunk`, known by its model.
Entity entity_at(const ChunkPos& chunk, std::string model) {
  Entity e;
  // Only the chunk is set, not a domain; the tests find these entities under "overworld".
  e.transform.chunk = chunk;
  e.transform.local = {4, 4, 4};
  e.model = std::move(model);
  e.source = "m";
  return e;
}

// Each helper runs one phase with a fresh context and working state, so whatever passes from one
// call to the next passes through the world and the services of the fixture.
class StateSavesTest : public testing::TickWorldTest {
 protected:
  void light() {
    Context c = context();
    Working working;
    light_phase(c, world(), working, 0);
  }
  // No test here places a player, so no chunk is kept by a player's view.
  void unload(std::uint64_t tick = 0) {
    Context c = context();
    Working working;
    unload_phase(c, world(), working, tick);
  }
  void save_mod_state() {
    Context c = context();
    Working working;
    save_mod_state_phase(c, world(), working, 1);
  }
  void save_entities() {
    Context c = context();
    Working working;
    save_entities_phase(c, world(), working, 1);
  }
  /// A chunk of air stored and let go, so that its next load makes it arrive.
  void arrives(const ChunkPos& pos) {
    chunk(pos, 0);
    (void)world().save_dirty_within(1h);
    // The chunk was made dirty by its creation and has just been written, with a time limit of an
    // hour so that the save is not cut short. Unloading before that would leave nothing for
    // load_stored to find.
    ASSERT_TRUE(world().unload("overworld", pos));
    ASSERT_TRUE(world().load_stored("overworld", pos).value());
  }
  /// Writes the stored entity list of a chunk behind the population's back.
  void store(const ChunkPos& pos, std::vector<Entity> entities) {
    // Only the store changes: the population neither gains the entities nor counts the chunk as
    // held.
    const std::vector<orrvik_core::persist::ChunkEntities> batch{{pos, std::move(entities)}};
    ASSERT_TRUE(world().db().save_chunk_entities_batch_in("overworld", batch).has_value());
  }
  /// The models stored for a chunk, sorted.
  std::vector<std::string> stored_models(const ChunkPos& pos) {
    auto stored = world().db().load_chunk_entities_in("overworld", pos);
    EXPECT_TRUE(stored.has_value());
    std::vector<std::string> out;
    if (stored) {
      for (const Entity& e : *stored) out.push_back(e.model.value_or(""));
    }
    // Sorted so that the checks do not depend on the order of the rows.
    std::ranges::sort(out);
    return out;
  }
  // Runs a query that gives one number. A column that cannot be read gives -1, which no count
  // equals.
  std::int64_t rows(const std::string& sql) {
    auto statement = world().db().connection().prepare(sql);
    EXPECT_TRUE(statement.has_value());
    EXPECT_TRUE(statement->step().value_or(false));
    return statement->column_int64(0).value_or(-1);
  }
  /// The models of the live entities, sorted.
  std::vector<std::string> live_models() {
    // The read guard lasts until the function returns, so do not call this while holding the
    // population's write guard.
    auto population = services_.population->read();
    std::vector<std::string> out;
    for (const auto& [id, list] : (*population)->owned_by_mod()) {
      for (const auto entity : list) out.push_back((*population)->get(entity)->model.value_or(""));
    }
    std::ranges::sort(out);
    return out;
  }
  // Whether the population counts the chunk as loaded, which is separate from the chunk being
  // resident in the world. A domain with no entry counts as not held.
  bool held(const ChunkPos& pos) {
    auto population = services_.population->read();
    const auto& loaded = (*population)->loaded();
    const auto found = loaded.find("overworld");
    return found != loaded.end() && found->second.contains(pos);
  }
  bool dirty(const ChunkPos& pos) {
    auto population = services_.population->read();
    const auto& marks = (*population)->dirty();
    const auto found = marks.find("overworld");
    return found != marks.end() && found->second.contains(pos);
  }
  // The write guard is a temporary that ends with the statement, so the lock is free again before
  // a phase asks for it.
  void spawn(Entity entity) { (void)(*services_.population->write())->spawn(std::move(entity)); }
  // Makes inserts into `table` fail through a trigger. The default condition "1" matches each row;
  // a narrower one may use NEW to refuse only some. A TEMP trigger belongs to its connection, so
  // it has to be made on the world's own one. Deletes are not refused.
  void refuse(const std::string& table, const std::string& when = "1") {
    world::testing::WorldTest::on_world(
        world(), "CREATE TEMP TRIGGER refuse_" + table + " BEFORE INSERT ON " + table + " WHEN " +
                     when + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  // Finds the trigger by the name refuse() gave it, so a table can have one refusal at a time.
  void allow(const std::string& table) {
    world::testing::WorldTest::on_world(world(), "DROP TRIGGER refuse_" + table);
  }
};

TEST_F(StateSavesTest, ArrivalsBringInTheirStoredEntitiesOnce) {
  // Stored before the chunk arrives, as the light phase reads the list only on arrival.
  store({0, 0, 0}, {entity_at({0, 0, 0}, "kept")});
  arrives({0, 0, 0});
  (void)world().sql_calls.take();
  light();
  EXPECT_EQ(live_models(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(held({0, 0, 0}));
  // Bringing entities in from the store is no change, so the chunk needs no rewrite.
  EXPECT_FALSE(dirty({0, 0, 0}));
  EXPECT_TRUE(has_part("light", "entities"));
  EXPECT_EQ(std::ranges::count(world::testing::WorldTest::calls(world()), "load entities"), 1);

  // Arriving again while held reads nothing and adds nothing.
  world().space_of("overworld").arrived.push_back({0, 0, 0});
  light();
  EXPECT_EQ(live_models(), std::vector<std::string>{"kept"});
  // Zero although one load was counted above: taking the list of calls also empties it.
  EXPECT_EQ(std::ranges::count(world::testing::WorldTest::calls(world()), "load entities"), 0);
}

TEST_F(StateSavesTest, AChunkWhoseEntitiesCannotBeReadIsNotHeldAndKeepsItsRows) {
  // One byte, FF, stands where an encoded entity should be, so the row exists but cannot be
  // decoded.
  world::testing::WorldTest::on_world(
      world(),
      "INSERT INTO entities (domain, chunk_x, chunk_y, chunk_z, version, data) "
      "VALUES ('overworld', 0, 0, 0, 4, x'FF')");
  arrives({0, 0, 0});
  orrvik_core::log::Capture log;
  light();
  EXPECT_EQ(log.count("error could not load the entities for a chunk: "), 1u);
  // Being held means that the live list is complete. Were the chunk held after a failed read, the
  // next save would replace its rows with a list that lacks them.
  EXPECT_FALSE(held({0, 0, 0}));

  // A newcomer there is not stored over the unreadable row.
  spawn(entity_at({0, 0, 0}, "new"));
  save_entities();
  // The save must read the stored list before it writes; that fails again, so the row keeps its
  // byte and the newcomer stays live only.
  EXPECT_EQ(rows("SELECT count(*) FROM entities WHERE hex(data) = 'FF'"), 1);
  EXPECT_EQ(live_models(), std::vector<std::string>{"new"});
}

// Entities spawned into a chunk whose stored list was never read join that list: the
// stored ones are brought in first, so nothing stored is lost and nothing doubles.
TEST_F(StateSavesTest, EntitiesSpawnedWhereNothingWasReadJoinTheStoredOnes) {
  store({5, 0, 0}, {entity_at({5, 0, 0}, "kept")});
  spawn(entity_at({5, 0, 0}, "new"));
  save_entities();
  EXPECT_EQ(stored_models({5, 0, 0}), (std::vector<std::string>{"kept", "new"}));
  EXPECT_EQ(live_models(), (std::vector<std::string>{"kept", "new"}));
  EXPECT_TRUE(held({5, 0, 0}));

  (*services_.population->write())->dirty_chunk("overworld", {5, 0, 0});
  // The chunk is held now, so this save writes the live list without reading the stored one again.
  // A second read would give "kept" twice.
  save_entities();
  EXPECT_EQ(stored_models({5, 0, 0}), (std::vector<std::string>{"kept", "new"}));
}

TEST_F(StateSavesTest, AFailedEntitySaveMarksItsChunksChangedAgain) {
  (*services_.population->write())->chunk_loaded("overworld", {1, 0, 0}, {});
  // The chunk was declared loaded with no entities just above, so the save goes straight to the
  // write, and it is the write that fails.
  spawn(entity_at({1, 0, 0}, "new"));
  refuse("entities");
  orrvik_core::log::Capture log;
  save_entities();
  EXPECT_EQ(log.count("error could not save entities: "), 1u);
  // Without the mark the next save would pass the chunk by and "new" would never be stored.
  EXPECT_TRUE(dirty({1, 0, 0}));
  EXPECT_TRUE(stored_models({1, 0, 0}).empty());

  allow("entities");
  save_entities();
  EXPECT_FALSE(dirty({1, 0, 0}));
  EXPECT_EQ(stored_models({1, 0, 0}), std::vector<std::string>{"new"});
}

TEST_F(StateSavesTest, UnloadedChunksTakeTheirEntitiesIntoTheStore) {
  chunk({0, 0, 0}, 0);
  chunk({2, 0, 0}, 0);
  (void)world().save_dirty_within(1h);
  (*services_.population->write())->chunk_loaded("overworld", {0, 0, 0}, {});
  spawn(entity_at({0, 0, 0}, "held"));
  // Never read: its stored entity is kept beside the newcomer.
  store({2, 0, 0}, {entity_at({2, 0, 0}, "kept")});
  spawn(entity_at({2, 0, 0}, "new"));

  // Both ways meet in one call: chunk 0 is held and its live list is stored as it is, while chunk
  // 2 was never read and its stored entity has to be merged in first.
  unload();
  EXPECT_EQ(world().resident("overworld", {0, 0, 0}), nullptr);
  EXPECT_TRUE(live_models().empty());
  EXPECT_EQ(stored_models({0, 0, 0}), std::vector<std::string>{"held"});
  EXPECT_EQ(stored_models({2, 0, 0}), (std::vector<std::string>{"kept", "new"}));
}

TEST_F(StateSavesTest, EntitiesOfUnloadedChunksStayWhenTheirStoreFails) {
  chunk({0, 0, 0}, 0);
  (void)world().save_dirty_within(1h);
  (*services_.population->write())
      ->chunk_loaded("overworld", {0, 0, 0}, {entity_at({0, 0, 0}, "held")});
  refuse("entities");
  orrvik_core::log::Capture log;
  unload();
  EXPECT_EQ(log.count("error could not save the mobs of unloaded chunks; keeping them: "), 1u);
  // The chunk itself goes even though its entities could not be stored; they stay live and marked,
  // so a later entity save can still write them.
  EXPECT_EQ(world().resident("overworld", {0, 0, 0}), nullptr);
  EXPECT_EQ(live_models(), std::vector<std::string>{"held"});
  EXPECT_TRUE(dirty({0, 0, 0}));

  allow("entities");
  save_entities();
  EXPECT_EQ(stored_models({0, 0, 0}), std::vector<std::string>{"held"});
}

TEST_F(StateSavesTest, ModStateIsWrittenEachTickAndAFailedContainerIsRetried) {
  EXPECT_TRUE((*services_.storage->write())->set("m", "k", orrvik_core::storage::Value{1.5}));
  ASSERT_TRUE((*services_.containers->lock())->ensure("chest", 3));
  // Only containers are refused, so the check below that mod storage has its row shows that one
  // failure does not stop the other writes.
  refuse("containers");
  orrvik_core::log::Capture log;
  save_mod_state();
  EXPECT_EQ(log.count("error could not save container `chest`: "), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM mod_storage WHERE mod_id = 'm'"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM containers"), 0);

  allow("containers");
  save_mod_state();  // nothing changed since: the failed write is retried all the same
  EXPECT_EQ(rows("SELECT count(*) FROM containers WHERE name = 'chest'"), 1);
  // The capture holds the lines of both saves, so a count of 1 means the second save logged no
  // failure.
  EXPECT_EQ(log.count("could not save container"), 1u);
}

TEST_F(StateSavesTest, DomainSettingsAreWrittenWhenChangedAndRetriedAfterAFailure) {
  domains::Shared& service = *services_.domains;
  const std::string instances = "SELECT count(*) FROM meta WHERE key = 'domain_instances'";
  save_mod_state();  // unchanged: nothing written
  EXPECT_EQ(rows(instances), 0);

  service.changed().store(true);
  // Narrowed to the one key, so other rows of the meta table can still be written in the same
  // phase.
  refuse("meta", "NEW.key = 'domain_instances'");
  orrvik_core::log::Capture log;
  (void)world().sql_calls.take();
  save_mod_state();
  EXPECT_EQ(log.count("error could not write the world's domain instances: "), 1u);
  // The flag has to survive the failure, since it is what makes the next phase try again.
  EXPECT_TRUE(service.changed().load());
  EXPECT_EQ(std::ranges::count(world::testing::WorldTest::calls(world()), "domain instances"), 1);

  allow("meta");
  save_mod_state();
  // Cleared only once the write went through.
  EXPECT_FALSE(service.changed().load());
  EXPECT_EQ(rows(instances), 1);
}

}  // namespace
}  // namespace orrvik_server::tick
