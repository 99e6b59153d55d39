#include "server/sim/simulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/little_endian.h"
#include "core/base/log.h"
#include "core/inventory/slots.h"
#include "server/endpoint/shared.h"
#include "server/world/world.h"
#include "tests/core/persist/world_fixture.h"
#include "tests/core/support/temp_dir.h"
#include "tests/server/support/endpoint.h"

namespace orrvik_server::sim {
namespace {

namespace log = orrvik_core::log;
namespace persist = orrvik_core::persist;
namespace ep = transport::endpoint;
using orrvik_core::inventory::Stack;
using orrvik_server::testing::kDirt;
using orrvik_server::testing::kStone;
using orrvik_server::testing::player;

class SimulationTest : public persist::testing::WorldFixture {
 protected:
  void SetUp() override {
    WorldFixture::SetUp();
    // The world names the test content's materials, so that inventories are stored whole.
    ASSERT_EQ(registry_.register_name("t:stone"), kStone);
    ASSERT_EQ(registry_.register_name("t:dirt"), kDirt);
  }
  /// A bundle over the test's world: no mods, no pool, no content tables.
  Bundle bundle(std::shared_ptr<ep::Shared> shared, std::uint64_t start_seed = 77) {
    return Bundle{.pool = std::nullopt,
                  .db = open_ok(),
                  .world_lock = nullptr,
                  .domains = {},
                  .fluids = {},
                  .light_tables = {},
                  .fluid_materials = {},
                  .passable = {},
                  .washes_away = {},
                  .second_physics = {},
                  .host = nullptr,
                  .shared = std::move(shared),
                  .control = control_,
                  .start_seed = start_seed,
                  .material_names = {}};
  }
  /// The mods of `dir` loaded and frozen; null (after a failed expectation) when they fail.
  static std::unique_ptr<Bundle::Host> frozen_host(const std::filesystem::path& dir) {
    auto host = Bundle::Host::load_selected_with_options(
        dir, orrvik_core::script::LuaVm::kServerMemoryLimit,
        orrvik_core::script::LuaVm::kServerInstructionBudget, std::nullopt, {});
    EXPECT_TRUE(host.has_value()) << host.error().message();
    if (!host || !host->vm->freeze()) return nullptr;
    host->frozen = true;
    return std::make_unique<Bundle::Host>(std::move(*host));
  }
  /// Runs the thread until it has run `ticks` ticks (at most ten seconds), then stops it.
  void run_for(Bundle given, std::uint64_t ticks) {
    std::thread thread([&] { simulation_main(std::move(given)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (control_->ticks.load() < ticks && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    control_->stop.store(true);
    thread.join();
  }
  /// Runs the thread with the stop flag already set: start-up, no tick, the stop sequence.
  void run_stopped(Bundle given) {
    control_->stop.store(true);
    simulation_main(std::move(given));
  }
  /// The stored time of day, none without one.
  std::optional<std::uint64_t> stored_time_of_day() {
    auto db = open_ok();
    auto stored = db.meta(persist::meta_key::kTimeOfDay);
    EXPECT_TRUE(stored.has_value());
    if (!stored || !*stored || (*stored)->size() != 8) return std::nullopt;
    return orrvik_core::load_le<std::uint64_t>(**stored);
  }
  /// The player's stored inventory as the endpoint would restore it.
  std::vector<Stack> stored_inventory(const ep::PlayerUuid& who) {
    auto shared = orrvik_server::testing::make_shared_state();
    auto world = world::World::open(open_ok(), 1);
    EXPECT_TRUE(world.has_value());
    auto slots = world->load_player_slots(who, shared->fresh_slots());
    EXPECT_TRUE(slots.has_value());
    if (!slots || !*slots) return {};
    shared->restore_inventory(who, std::move(**slots));
    return shared->inventory_of(who);
  }
  /// Gives the player an inventory holding `stack`, and no body.
  static void carry(ep::Shared& shared, const ep::PlayerUuid& who, const Stack& stack) {
    shared.add_player(who, {});
    shared.ensure_inventory(who);
    ASSERT_EQ(shared.give(who, orrvik_core::inventory::kMainView, std::nullopt, stack), 0u);
    shared.remove_player(who);
  }

  Control control_;
};

TEST_F(SimulationTest, AnEmptyWorldTicksUntilStoppedAndARestartGetsBackWhatItSaved) {
  auto shared = orrvik_server::testing::make_shared_state();
  shared->time_of_day = 1234;
  carry(*shared, player(1), Stack::of(kDirt, 27));
  const std::vector<Stack> carried = shared->inventory_of(player(1));
  {
    log::Capture capture;
    run_for(bundle(shared), 3);
    EXPECT_GE(control_->ticks.load(), 3u);
    EXPECT_TRUE(capture.contains("world seed seed=77"));
    EXPECT_EQ(capture.count("simulation stopped ticks="), 1u);
    EXPECT_EQ(shared->seed.load(), 77u);
    ASSERT_NE(shared->domains(), nullptr);
    EXPECT_TRUE(shared->domains()->registry.spec("overworld").has_value());
  }
  EXPECT_TRUE(control_->stop.load());
  const std::uint64_t time_at_stop = shared->time_of_day.load();
  EXPECT_EQ(stored_time_of_day(), time_at_stop);
  EXPECT_EQ(stored_inventory(player(1)), carried);

  control_ = Control();
  auto restarted = orrvik_server::testing::make_shared_state();
  log::Capture capture;
  run_stopped(bundle(restarted, 5));  // the stored seed wins over the start seed
  EXPECT_TRUE(capture.contains("world seed seed=77"));
  EXPECT_TRUE(capture.contains("simulation stopped ticks=0"));
  EXPECT_EQ(restarted->time_of_day.load(), time_at_stop % 24000);
}

TEST_F(SimulationTest, StartUpLogsTheStoredOptionsAndRefusesADuplicateDomain) {
  {
    auto db = open_ok();
    const persist::TextPairs options = {{"terrain:caves", "true"}, {"terrain:size", "large"}};
    ASSERT_TRUE(db.set_world_options(options).has_value());
  }
  auto shared = orrvik_server::testing::make_shared_state();
  Bundle given = bundle(shared);
  orrvik_core::domain::Spec sparse;
  sparse.sparse = true;
  given.domains = {{"m:moon", {}}, {"m:moon", sparse}, {"m:void", sparse}};
  log::Capture capture;
  run_stopped(std::move(given));
  EXPECT_TRUE(capture.contains("world option option=terrain:caves value=true"));
  EXPECT_TRUE(capture.contains("world option option=terrain:size value=large"));
  EXPECT_EQ(capture.count("a mod's domain was refused err="), 1u);
  ASSERT_NE(shared->domains(), nullptr);
  EXPECT_TRUE(shared->domains()->registry.spec("m:moon").has_value());
  EXPECT_TRUE(shared->domains()->registry.spec("m:void").has_value());
}

TEST_F(SimulationTest, AFailingInventoryIsLoggedByItsHexIdAndEverythingElseIsStillSaved) {
  (void)open_ok();  // the schema, for the trigger
  exec("CREATE TRIGGER refuse_two BEFORE INSERT ON players WHEN NEW.uuid = '" + player(2).to_hex() +
       "' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto shared = orrvik_server::testing::make_shared_state();
  shared->time_of_day = 99;
  carry(*shared, player(1), Stack::of(kDirt, 27));
  carry(*shared, player(2), Stack::of(kStone, 54));
  carry(*shared, player(3), Stack::of(kStone, 81));
  log::Capture capture;
  run_stopped(bundle(shared));
  EXPECT_EQ(capture.count("could not save an inventory on shutdown: "), 1u);
  EXPECT_TRUE(capture.contains("player=" + player(2).to_hex()));
  EXPECT_EQ(stored_inventory(player(1)), shared->inventory_of(player(1)));
  EXPECT_EQ(stored_inventory(player(3)), shared->inventory_of(player(3)));
  EXPECT_TRUE(stored_inventory(player(2)).empty());
  EXPECT_EQ(stored_time_of_day(), 99u);  // the steps after it ran, the world closed last
}

TEST_F(SimulationTest, AThreadThatFlushesSubnormalsStopsBeforeItsFirstTickAndStillSaves) {
  auto shared = orrvik_server::testing::make_shared_state();
  shared->time_of_day = 321;
  log::Capture capture;
  // The stop flag is not set: the refusal alone ends the thread.
  simulation_main(bundle(shared), Seams{.float_check = [] {
                    return std::optional<std::string>("this thread's FPU is in flush-to-zero");
                  }});
  EXPECT_TRUE(capture.contains(
      "error the simulation thread failed: this thread's FPU is in flush-to-zero"));
  EXPECT_FALSE(capture.contains("simulation stopped"));
  EXPECT_EQ(control_->ticks.load(), 0u);
  EXPECT_TRUE(control_->stop.load());  // the engine sees the thread is gone
  EXPECT_EQ(stored_time_of_day(), 321u);
}

TEST_F(SimulationTest, AWorldThatCannotBeOpenedEndsTheThreadAtOnce) {
  auto shared = orrvik_server::testing::make_shared_state();
  shared->time_of_day = 5;
  Bundle given = bundle(shared);
  ASSERT_TRUE(given.db.connection().execute_batch("DROP TABLE meta;").has_value());
  log::Capture capture;
  simulation_main(std::move(given));
  EXPECT_EQ(capture.count("could not read the world seed: "), 1u);
  EXPECT_FALSE(capture.contains("world seed seed="));
  EXPECT_FALSE(capture.contains("simulation stopped"));
  EXPECT_EQ(shared->domains(), nullptr);  // nothing was attached
  EXPECT_TRUE(control_->stop.load());
}

TEST_F(SimulationTest, WithAModHostTheVmGetsItsSeedAndRunsTheLeaveHooksAtStop) {
  ::orrvik_core::testing::TempDir mods;
  mods.write("leaver/mod.toml", "id = \"leaver\"\nname = \"Leaver\"\nversion = \"1.0.0\"\n");
  // Fails only for a nameless player in a world whose seed reached the VM.
  mods.write("leaver/init.lua",
             "game.register_on_player_leave(function(e)\n"
             "  if e.name == '' and game.world_seed == 77 then error('gone') end\n"
             "end)\n");
  auto shared = orrvik_server::testing::make_shared_state();
  carry(*shared, player(1), Stack::of(kDirt, 27));
  Bundle given = bundle(shared);
  given.host = frozen_host(mods.path());
  ASSERT_NE(given.host, nullptr);
  log::Capture capture;
  run_stopped(std::move(given));
  // Nobody joined during the run, so the tick knew no name.
  EXPECT_EQ(capture.count("error mod disabled after an on_player_leave failure at shutdown: mod "
                          "`leaver` errored in on_player_leave mod_id=leaver"),
            1u);
}

// Stored containers and mod storage are read at start only with a mod host: unreadable rows
// are reported then, and left as they are either way.
TEST_F(SimulationTest, StoredContainersAndModStorageAreReadOnlyWithAModHost) {
  (void)open_ok();  // the tables
  // A containers table that no read can use.
  exec(
      "DROP TABLE containers; CREATE TABLE containers (name TEXT PRIMARY KEY);"
      "INSERT INTO containers (name) VALUES ('chest')");
  exec("INSERT INTO mod_storage (mod_id, key, value) VALUES ('keeper', 'k', x'FF')");
  ::orrvik_core::testing::TempDir mods;
  mods.write("keeper/mod.toml", "id = \"keeper\"\nname = \"Keeper\"\nversion = \"1.0.0\"\n");
  mods.write("keeper/init.lua", "\n");
  for (const bool with_host : {false, true}) {
    auto shared = orrvik_server::testing::make_shared_state();
    Bundle given = bundle(shared);
    if (with_host) {
      given.host = frozen_host(mods.path());
      ASSERT_NE(given.host, nullptr);
    }
    log::Capture capture;
    run_stopped(std::move(given));
    EXPECT_EQ(capture.count("error could not read the world's containers: "), with_host ? 1u : 0u);
    EXPECT_EQ(capture.count("error could not load storage for mod `keeper`: "),
              with_host ? 1u : 0u);
    auto db = open_ok();
    auto rows = db.connection().prepare(
        "SELECT (SELECT count(*) FROM containers) + (SELECT count(*) FROM mod_storage)");
    ASSERT_TRUE(rows.has_value());
    ASSERT_TRUE(rows->step().value_or(false));
    EXPECT_EQ(rows->column_int64(0).value_or(0), 2) << with_host;
  }
}

}  // namespace
}  // namespace orrvik_server::sim
