/*
 * Tests writing fluid layers, entity lists and the time of day of a world to its database. Each
 * case opens a resident world, hands a list of domain and chunk data pairs to a flush function,
 * and then reads the tables back through the same world. Failures are made with temporary SQLite
 * triggers that abort a chosen statement. The recorded call names show how many timed writes a
 * flush made, including failed ones.
 */
#include "server/world/flush.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/server/support/endpoint.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::handle {
namespace {

namespace persist = orrvik_core::persist;
using orrvik_core::ChunkPos;
using orrvik_core::fluid::layer::FluidLayer;

class FlushTest : public world::testing::WorldTest {
 protected:
  // Runs on the world's own connection, so rows of a transaction left open would be counted too. A
  // missing value gives -1, which no COUNT can return.
  static std::int64_t count(world::World& world, const std::string& sql) {
    auto st = world.db().connection().prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->step_row().has_value());
    return st->column_int64(0).value_or(-1);
  }
  // One block of `amount` cells of fluid 1.
  static FluidLayer wet(std::uint32_t amount) {
    FluidLayer layer;
    layer.set(1, 2, 3, orrvik_core::fluid::make_word(1, amount));
    return layer;
  }
  static std::vector<std::string> labels(world::World& world) {
    std::vector<std::string> names;
    for (const auto& call : world.sql_calls.take()) names.emplace_back(call.name);
    return names;
  }
};

TEST_F(FlushTest, FluidRowsAreUpsertedOrDeletedWithTheirSummariesPerDomain) {
  world::World world = open_resident();
  const ChunkPos a{0, 0, 0};
  const std::vector<persist::SummaryRow> summaries = {{1, {1, 2}}, {2, {3}}};
  ASSERT_TRUE(world.db().save_summaries("overworld", a, summaries).has_value());
  ASSERT_EQ(world.db().summary_rows(), 2u);

  // Three layers in two domains give a result of 3 but only two timed calls, one for each domain.
  auto first = save_fluid_by_domain(
      world, {{"overworld", {a, wet(3)}}, {"caves", {a, wet(4)}}, {"overworld", {{1, 0, 0}, wet(5)}}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(*first, 3u);
  EXPECT_EQ(labels(world), (std::vector<std::string>{"save fluid", "save fluid"}));
  // Both summary rows planted for chunk a are gone, since they were made from the older fluid.
  EXPECT_EQ(world.db().summary_rows(), 0u);
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM chunk_summaries"), 0);

  // Saved again with newer fluid: one row, the newer data; a dry layer removes the row.
  ASSERT_TRUE(save_fluid_by_domain(world, {{"overworld", {a, wet(9)}}}).has_value());
  auto loaded = world.db().load_chunk_fluid_in("overworld", a);
  ASSERT_TRUE(loaded.has_value() && loaded->has_value());
  EXPECT_EQ((*loaded)->get(1, 2, 3), orrvik_core::fluid::make_word(1, 9));
  ASSERT_TRUE(save_fluid_by_domain(world, {{"caves", {a, FluidLayer{}}}}).has_value());
  // Three rows existed, two in overworld and one in caves. The dry layer removed the one in caves.
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM chunk_fluid"), 2);
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM chunk_fluid WHERE domain = 'caves'"), 0);

  auto none = save_fluid_by_domain(world, {});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, 0u);
}

TEST_F(FlushTest, AFailingDomainIsRolledBackAfterEarlierDomainsCommitted) {
  world::World world = open_resident();
  on_world(world,
           "CREATE TEMP TRIGGER refuse_b BEFORE INSERT ON chunk_fluid WHEN NEW.domain = 'b' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Domains are handled in name order, not list order: a commits, b is refused and c is not tried.
  // That gives one row for a and two timed calls.
  auto saved = save_fluid_by_domain(world, {{"c", {{0, 0, 0}, wet(1)}},
                                            {"b", {{0, 0, 0}, wet(1)}},
                                            {"a", {{0, 0, 0}, wet(1)}}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_NE(orrvik_core::format_error_chain(saved.error()).find("refused"), std::string::npos);
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM chunk_fluid WHERE domain = 'a'"), 1);
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM chunk_fluid WHERE domain <> 'a'"), 0);
  // The refused domain must not leave its transaction open, or later saves on this connection
  // would run inside it.
  EXPECT_FALSE(world.db().connection().in_transaction());
  EXPECT_EQ(labels(world), (std::vector<std::string>{"save fluid", "save fluid"}));  // failed one too
}

TEST_F(FlushTest, EntitiesOfAChunkWithoutEntitiesAreDeleted) {
  world::World world = open_resident();
  orrvik_core::ent::Entity boat;
  boat.source = "m";
  boat.model = "boat";
  ASSERT_TRUE(save_entities_by_domain(world, {{"overworld", {{0, 0, 0}, {boat, boat}}},
                                              {"caves", {{0, 0, 0}, {boat}}}})
                  .has_value());
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM entities"), 3);
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM entities WHERE version = 4"), 3);
  // An empty entity list replaces the chunk's two boats with nothing. The boat at the same
  // position in caves stays, so the count goes from 3 to 1.
  ASSERT_TRUE(save_entities_by_domain(world, {{"overworld", {{0, 0, 0}, {}}}}).has_value());
  EXPECT_EQ(count(world, "SELECT COUNT(*) FROM entities"), 1);
  (void)labels(world);
}

TEST_F(FlushTest, TimeOfDayIsStoredAsEightLittleEndianBytes) {
  world::World world = open_resident();
  auto shared = testing::make_shared_state();
  shared->time_of_day = 0x0102030405060708;
  save_time_of_day(world, *shared);
  auto stored = world.db().meta(persist::meta_key::kTimeOfDay);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, (std::vector<std::uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_EQ(labels(world), (std::vector<std::string>{"time of day"}));

  orrvik_core::log::Capture capture;
  // The trigger fires only on UPDATE, so it relies on the row stored by the first save. The
  // failure shows up only in the log.
  on_world(world, "CREATE TEMP TRIGGER refuse_meta BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT, 'no'); END;");
  save_time_of_day(world, *shared);
  EXPECT_TRUE(capture.contains("could not save the time of day: "));
}

}  // namespace
}  // namespace orrvik_server::handle
