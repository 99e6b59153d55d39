/*
 * Drives the shutdown of a world and then reads the database back to see what was kept. Each
 * fixture test prepares unsaved state or a fault, calls stop(), and checks its answer, the log and
 * that slot_ no longer holds a world. A save that fails is logged as an error, while a thrown
 * fault is also reported as a panic; both make the answer false, yet the world is still closed.
 * The database is read back after the stop, so the checks see stored state and not what was in
 * memory.
 */
#include "server/sim/stop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "core/fluid/fluid.h"
#include "server/containers/containers.h"
#include "server/domains/shared.h"
#include "server/world/flush.h"
#include "server/storage/mod_storage.h"
#include "server/tick/context.h"
#include "tests/core/support/panic_capture.h"
#include "tests/core/support/temp_dir.h"
#include "tests/server/support/worker_setup.h"
#include "tests/server/tick/frame_fixture.h"

namespace orrvik_server::sim {
namespace {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;
using orrvik_core::fluid::layer::FluidLayer;
using orrvik_server::testing::player;

class StopTest : public tick::testing::FrameFixture {
 protected:
  // Opens the database anew, so the answer is what was stored and not what shared_ holds. A failed
  // read, a missing key and a value that is not eight bytes long all give nullopt.
  std::optional<std::uint64_t> stored_time_of_day() {
    auto db = open_ok();
    auto stored = db.meta(persist::meta_key::kTimeOfDay);
    if (!stored || !*stored || (*stored)->size() != 8) return std::nullopt;
    return orrvik_core::load_le<std::uint64_t>(**stored);
  }
  bool stop() {
    tick::Context ctx = context();
    return stop_sequence(ctx);
  }
};

TEST_F(StopTest, FluidChunksAndTheTimeOfDayAreStoredAndTheWorldClosed) {
  FluidLayer pool;
  pool.set(1, 2, 3, orrvik_core::fluid::make_word(1, 27));
  {
    // The guard has to be gone before stop(), which takes the same lock to save the fluid.
    auto ponds = ponds_->write();
    ASSERT_TRUE(ponds.has_value());
    auto& wet = (*ponds)->of("overworld");
    wet.layers[{0, 0, 0}] = pool;
    wet.resident.insert({0, 0, 0});  // its stored fluid was taken in
    wet.dirty_chunks.insert({0, 0, 0});
    // Poured into while away: saving it would replace what is stored, so it stays.
    wet.layers[{9, 0, 0}] = pool;
    wet.dirty_chunks.insert({9, 0, 0});
  }
  // An adopted chunk counts as dirty until it is saved, which gives the close something to write.
  ASSERT_TRUE(slot_->adopt_generated("overworld", {4, 0, 0},
                                     orrvik_core::Chunk::filled({4, 0, 0}, stone_), FluidLayer{}));
  shared_->time_of_day = 500;
  log::Capture capture;
  EXPECT_TRUE(stop());
  EXPECT_FALSE(slot_.has_value());
  EXPECT_FALSE(capture.contains("error"));

  auto reopened = open_resident();
  auto fluid = reopened.load_fluid("overworld", {0, 0, 0});
  ASSERT_TRUE(fluid.has_value());
  EXPECT_EQ(*fluid, std::optional<FluidLayer>(pool));
  auto away = reopened.load_fluid("overworld", {9, 0, 0});
  ASSERT_TRUE(away.has_value());
  // The outer value says that the read worked, the inner nullopt that no fluid is stored for this
  // chunk.
  EXPECT_EQ(*away, std::nullopt);
  auto stored = reopened.load_stored("overworld", {4, 0, 0});  // saved by World::close
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored);
  EXPECT_EQ(stored_time_of_day(), 500u);
}

// Every save is made to fail inside SQLite by triggers that abort the insert. They are TEMP
// triggers, so they exist only on the connection of the world in slot_ and vanish when it closes.
TEST_F(StopTest, ASaveThatFailsMakesTheStopUncleanAndIsNamedWithItsCause) {
  FluidLayer pool;
  pool.set(1, 2, 3, orrvik_core::fluid::make_word(1, 27));
  {
    auto ponds = ponds_->write();
    ASSERT_TRUE(ponds.has_value());
    auto& wet = (*ponds)->of("overworld");
    wet.layers[{0, 0, 0}] = pool;
    wet.resident.insert({0, 0, 0});
    wet.dirty_chunks.insert({0, 0, 0});
  }
  ASSERT_TRUE(slot_->adopt_generated("overworld", {4, 0, 0},
                                     orrvik_core::Chunk::filled({4, 0, 0}, stone_), FluidLayer{}));
  // The disk refuses the time of day, the chunks and the fluid, as a full one would.
  ASSERT_TRUE(slot_->db().connection().execute_batch(
      "CREATE TEMP TRIGGER no_time BEFORE INSERT ON main.meta WHEN NEW.key = 'time_of_day' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TEMP TRIGGER no_chunks BEFORE INSERT ON main.chunks "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
      "CREATE TEMP TRIGGER no_fluid BEFORE INSERT ON main.chunk_fluid "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
  log::Capture capture;
  // At run time the time of day failed twice; the second failure was held back.
  EXPECT_FALSE(handle::save_time_of_day(*slot_, *shared_));
  // Counted but not logged: the count below stays at 1, and the report at stop mentions this
  // failure.
  EXPECT_FALSE(handle::save_time_of_day(*slot_, *shared_));
  EXPECT_EQ(capture.count("could not save the time of day"), 1u);

  EXPECT_FALSE(stop());
  EXPECT_FALSE(slot_.has_value());
  // The first line ends in "1 more" because two failures at run time gave one report, and the
  // held-back one is added to the report made at stop. The last line comes from the close, which
  // still finds the one adopted chunk dirty.
  for (const char* line : {
           "error could not save the time of day: world database error: database or disk is "
           "full (1 more since the last report)",
           "error could not save fluid on shutdown: world database error: database or disk is full",
           "error could not save 1 chunks: world database error: database or disk is full "
           "domain=overworld",
           "error failed to flush the world on shutdown: world database error: dirty chunks left "
           "unsaved at close: 1",
       }) {
    EXPECT_EQ(capture.count(line), 1u) << line;
  }
  // Failed saves come back as errors and are not thrown, so the guard around the steps has nothing
  // to report.
  EXPECT_FALSE(capture.contains("the simulation thread failed"));
}

TEST_F(StopTest, APoisonedFluidLockIsAFaultThatTheLaterStepsSurvive) {
  // The guard is destroyed while the exception unwinds, which is what poisons the lock.
  try {
    auto held = ponds_->write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  shared_->time_of_day = 8;
  log::Capture capture;
  orrvik_core::testing::PanicCapture panics;
  EXPECT_FALSE(stop());
  EXPECT_TRUE(capture.contains("error the simulation thread failed: fluid lock"));
  ASSERT_EQ(panics.reports().size(), 1u);
  EXPECT_EQ(panics.reports()[0].message, "fluid lock");
  EXPECT_FALSE(slot_.has_value());  // still closed
  // The time of day is stored although the fluid step threw, so one step's fault does not cost the
  // others their save.
  EXPECT_EQ(stored_time_of_day(), 8u);
}

// Runs each kind of throw under its own captures, so a report from one round cannot satisfy the
// next. The panic has to name stop.cpp as its place, not the spot that threw.
TEST(RunGuarded, AFaultIsReportedAsAPanicLoggedAndAnsweredFalse) {
  for (const auto& thrown : orrvik_core::testing::thrown_kinds()) {
    SCOPED_TRACE(thrown.kind);
    log::Capture capture;
    orrvik_core::testing::PanicCapture panics;
    EXPECT_FALSE(run_guarded(thrown.raise));
    EXPECT_TRUE(capture.contains("error the simulation thread failed: " + thrown.message));
    EXPECT_TRUE(
        orrvik_core::testing::one_panic(panics.reports(), thrown.message, "server/sim/stop.cpp"));
  }
  orrvik_core::testing::PanicCapture panics;
  EXPECT_TRUE(run_guarded([] {}));
  EXPECT_TRUE(panics.reports().empty());
}

TEST_F(StopTest, AWorldAFaultLeftLentIsTakenBackAndClosed) {
  lease_.lend(std::move(*slot_));
  // Moving the world out leaves the optional engaged with a moved-from value, so it must be reset
  // to look like a slot whose world is lent.
  slot_.reset();
  shared_->time_of_day = 13;
  EXPECT_TRUE(stop());
  EXPECT_FALSE(slot_.has_value());
  // The world was moved out of the lease, not copied, so no second owner is left.
  EXPECT_FALSE(lease_.lent_world->lock_even_poisoned()->has_value());
  EXPECT_EQ(stored_time_of_day(), 13u);
}

// With the slot empty and nothing lent there is no world to save or close, so the stop is a fault
// and no time of day gets stored.
TEST_F(StopTest, NoWorldAtAllIsTheFaultOfTheLastTick) {
  slot_.reset();
  log::Capture capture;
  EXPECT_FALSE(stop());
  EXPECT_TRUE(
      capture.contains("error the simulation thread failed: the last tick put the world back"));
  EXPECT_EQ(stored_time_of_day(), std::nullopt);
}

// Each mod's hook raises an error only for the one name it waits for, which turns the name it was
// given into a log line. Player 1 is known as Ann and trips `named`; player 2 has no entry in
// player_names, gets an empty name and trips `nameless`.
TEST_F(StopTest, LeaveHooksGetTheNameTheTickKnewOrAnEmptyOne) {
  ::orrvik_core::testing::TempDir mods;
  for (const auto& [id, name] : {std::pair{"named", "Ann"}, std::pair{"nameless", ""}}) {
    mods.write(std::string(id) + "/mod.toml",
               fmt::format("id = \"{}\"\nname = \"{}\"\nversion = \"1.0.0\"\n", id, id));
    mods.write(std::string(id) + "/init.lua",
               fmt::format("game.register_on_player_leave(function(e)\n"
                           "  if e.name == '{}' then error('gone') end\n"
                           "end)\n",
                           name));
  }
  generator_ = world::Generator(orrvik_server::testing::tick_vm(mods.path()));
  for (std::uint8_t n : {1, 2}) {
    shared_->ensure_inventory(player(n));
  }
  carry_.player_names[player(1)] = "Ann";
  log::Capture capture;
  // A failing hook disables its mod but does not make the stop unclean.
  EXPECT_TRUE(stop());
  EXPECT_EQ(capture.count("error mod disabled after an on_player_leave failure at shutdown: mod "
                          "`named` errored in on_player_leave mod_id=named"),
            1u);
  EXPECT_EQ(capture.count("error mod disabled after an on_player_leave failure at shutdown: mod "
                          "`nameless` errored in on_player_leave mod_id=nameless"),
            1u);
}

// The world services' state reaches the database at stop: mod storage, the containers (one
// a player holds open closed against that player's inventory before it is saved), the
// changed entity chunks and the domain settings.
TEST_F(StopTest, TheWorldServicesAreSavedAndAHeldContainerComesBackFirst) {
  tick::Services& services = held_.services;
  EXPECT_TRUE((*services.storage->write())->set("m", "k", orrvik_core::storage::Value{true}));
  shared_->add_player(player(1), {});
  shared_->ensure_inventory(player(1));
  ASSERT_TRUE((*services.containers->lock())->ensure("chest", 3));
  ASSERT_TRUE((*services.containers->lock())->ensure("crate", 2));
  // Declared outside the block so that both locks are released before the result is asserted and
  // stop() runs.
  bool opened = false;
  {
    // The engine's lock order: containers before the inventory.
    auto containers = services.containers->lock();
    // Opening works on the player's own views, so until it is closed the chest is part of what
    // would be saved as that player's slots.
    shared_->with_inventory(player(1), [&](orrvik_core::inventory::Slots& slots) {
      opened = (*containers)->open("chest", player(1), slots.views);
    });
  }
  ASSERT_TRUE(opened);
  {
    auto population = services.population->write();
    (*population)->chunk_loaded("overworld", {3, 0, 0}, {});
    // The mob is placed in the chunk announced as loaded just above; spawning it is the change
    // that gives the stop an entity chunk to save.
    orrvik_core::ent::Entity mob;
    mob.transform.chunk = {3, 0, 0};
    mob.model = "mob";
    mob.source = "m";
    (void)(*population)->spawn(std::move(mob));
  }
  // Raised by hand, as no domain is altered here. The stop stores the settings and lowers the flag
  // again, which the last line checks.
  services.domains->changed().store(true);

  log::Capture capture;
  EXPECT_TRUE(stop());
  EXPECT_FALSE(capture.contains("error"));

  auto reopened = open_resident();
  auto containers = reopened.load_containers([](std::string_view) { return std::nullopt; });
  ASSERT_TRUE(containers.has_value());
  std::vector<std::string> names;
  for (const auto& view : containers->containers) names.push_back(view.name);
  EXPECT_EQ(names, (std::vector<std::string>{"chest", "crate"}));
  auto slots = reopened.load_player_slots(player(1), shared_->fresh_slots());
  ASSERT_TRUE(slots.has_value() && slots->has_value());
  // A chest saved here as well as among the containers would come back twice, with its contents
  // doubled.
  for (const auto& view : (*slots)->views) EXPECT_NE(view.name, "chest");
  auto mobs = reopened.db().load_chunk_entities_in("overworld", {3, 0, 0});
  ASSERT_TRUE(mobs.has_value());
  ASSERT_EQ(mobs->size(), 1u);
  EXPECT_EQ((*mobs)[0].model, "mob");
  auto stored = reopened.load_mod_storage("m");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 1u);
  auto instances = reopened.db().meta(persist::meta_key::kDomainInstances);
  ASSERT_TRUE(instances.has_value());
  EXPECT_TRUE(instances->has_value());
  EXPECT_FALSE(services.domains->changed().load());
}

}  // namespace
}  // namespace orrvik_server::sim
