// Containers in the world database: restored at start, and the flush that writes the
// changed ones, skips the held ones, deletes the removed ones and does not retry a
// failed write.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/containers/containers.h"
#include "server/containers/store.h"
#include "tests/server/world/world_fixture.h"

namespace orrvik_server::containers {
namespace {

using ContainerStoreTest = world::testing::WorldTest;
using Table = orrvik_core::Poisonable<Containers>;

TEST_F(ContainerStoreTest, FlushAndRestoreRoundTrip) {
  world::World world = open_resident();
  Table table;
  {
    auto held = *table.lock();
    ASSERT_TRUE(held->ensure("chest", 3));
    held->contents_mut("chest")->slots[2] = Stack::of(stone_, 27);
    ASSERT_TRUE(held->ensure("open", 2));
    std::vector<View> views;
    ASSERT_TRUE(held->open("open", orrvik_core::identity::PlayerUuid{}, views));
    ASSERT_TRUE(held->ensure("gone", 1));
    ASSERT_TRUE(held->remove("gone").has_value());
  }
  flush(world, table);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 1);  // the held one waits for its close

  Table restored;
  load_stored(world, restored);
  auto held = *restored.lock();
  EXPECT_EQ(held->names(""), std::vector<std::string>{"chest"});
  const Container* chest = held->find("chest");
  ASSERT_NE(chest, nullptr);
  ASSERT_TRUE(chest->view.has_value());
  // No size is known at start: the world layer's default applies.
  EXPECT_EQ(chest->size, orrvik_core::persist::containers::kDefaultSlots);
  EXPECT_EQ(chest->view->slots[2], Stack::of(stone_, 27));
  EXPECT_EQ(held->take_pending(), (Pending{}));
}

TEST_F(ContainerStoreTest, RemovedContainersLoseTheirRows) {
  world::World world = open_resident();
  Table table;
  for (const char* name : {"a", "b"}) ASSERT_TRUE((*table.lock())->ensure(name, 1));
  flush(world, table);
  ASSERT_EQ(count("SELECT COUNT(*) FROM containers"), 2);
  ASSERT_TRUE((*table.lock())->remove("a").has_value());
  flush(world, table);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 1);
}

TEST_F(ContainerStoreTest, AFailedWriteIsLoggedAndRetriedByTheNextFlush) {
  world::World world = open_resident();
  Table table;
  ASSERT_TRUE((*table.lock())->ensure("chest", 1));
  ASSERT_TRUE((*table.lock())->ensure("forged\nERROR line", 1));
  on_world(world,
           "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.containers "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  {
    orrvik_core::log::Capture capture;
    flush(world, table);
    EXPECT_EQ(capture.count("could not save container `chest`: "), 1u);
    // A mod's name cannot break the log into a line of its own.
    EXPECT_EQ(capture.count("could not save container `forged\\x0aERROR line`: "), 1u);
  }
  on_world(world, "DROP TRIGGER refuse");
  flush(world, table);  // nothing changed since: the failed writes are retried
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers"), 2);
  EXPECT_EQ((*table.lock())->take_pending(), Pending{});
}

// A deletion that failed is tried again, so a broken container does not come back after
// a restart; a name made again meanwhile is stored instead.
TEST_F(ContainerStoreTest, AFailedDeletionIsRetriedByTheNextFlush) {
  world::World world = open_resident();
  Table table;
  for (const char* name : {"a", "b"}) ASSERT_TRUE((*table.lock())->ensure(name, 1));
  flush(world, table);
  ASSERT_TRUE((*table.lock())->remove("a").has_value());
  ASSERT_TRUE((*table.lock())->remove("b").has_value());
  on_world(world,
           "CREATE TEMP TRIGGER refuse BEFORE DELETE ON main.containers "
           "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  {
    orrvik_core::log::Capture capture;
    EXPECT_FALSE(flush(world, table));
    EXPECT_EQ(capture.count("could not forget container `a`: "), 1u);
  }
  ASSERT_TRUE((*table.lock())->ensure("b", 3));
  on_world(world, "DROP TRIGGER refuse");
  EXPECT_TRUE(flush(world, table));
  EXPECT_EQ(count("SELECT COUNT(*) FROM containers WHERE name = 'a'"), 0);
  Table restarted;
  load_stored(world, restarted);
  EXPECT_EQ((*restarted.lock())->names(""), std::vector<std::string>{"b"});
}

TEST_F(ContainerStoreTest, AnUnreadableTableRestoresNothing) {
  world::World world = open_resident();
  on_world(world, "DROP TABLE main.containers");
  Table table;
  orrvik_core::log::Capture capture;
  load_stored(world, table);
  EXPECT_TRUE(capture.contains("could not read the world's containers: "));
  EXPECT_EQ((*table.lock())->size(), 0u);
}

}  // namespace
}  // namespace orrvik_server::containers
