/*
 * Runs whole ticks of the simulation frame and checks what must hold around the phases: their
 * order, that the world goes back into its slot even after a fault, and that a missing world is
 * fatal. Also covers the two helpers the phases share for hooks, finding the script VM and logging
 * failures. The context is built over the fixture's holdings, so a test changes those to set up
 * its case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/log.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"
#include "tests/server/support/worker_setup.h"
#include "tests/server/tick/frame_fixture.h"

namespace orrvik_server::tick {
namespace {

namespace log = orrvik_core::log;
using orrvik_core::script::vm::Fault;
using orrvik_core::script::vm::ScriptError;
namespace script_error = orrvik_core::script::vm::script_error;

class TickFrameTest : public testing::FrameFixture {};

std::vector<std::string> lap_names(const sim::Phases& phases) {
  std::vector<std::string> names;
  for (const sim::Lap& lap : phases.laps) names.emplace_back(lap.name);
  return names;
}

TEST_F(TickFrameTest, AnIdleTickTimesTheFifteenPhasesInOrderAndPutsTheWorldBack) {
  const std::vector<std::string> expected = {
      "edits",   "players",     "digging",        "placing",       "mods",
      "serving", "light",       "player hooks",   "entities",      "fluid",
      "unload",  "save chunks", "save mod state", "save entities", "saving"};
  Context ctx = context();
  for (std::uint64_t tick = 0; tick < 3; ++tick) {
    run_tick(ctx, tick);
    // The laps are those of this tick alone; without a reset the second tick would list 30 names.
    EXPECT_EQ(lap_names(phases_), expected) << "tick " << tick;
    for (const sim::Lap& lap : phases_.laps) EXPECT_GE(lap.took, sim::Duration{}) << lap.name;
    ASSERT_TRUE(slot_.has_value()) << "tick " << tick;
  }
  // The end of each tick folded it into the control block's ledger.
  EXPECT_EQ(control_.phase_ledger().ticks, 3u);
  EXPECT_EQ(lease_.path_allowance->load(), lease::kPathAllowance);
}

TEST_F(TickFrameTest, ATickFindingNoWorldStopsTheThread) {
  slot_.reset();
  Context ctx = context();
  try {
    run_tick(ctx, 0);
    FAIL() << "no fatal error";
  } catch (const sim::Fatal& fatal) {
    EXPECT_STREQ(fatal.what(), "the world is put back at the end of every tick");
  }
}

TEST_F(TickFrameTest, AFaultInsideATickStillLeavesTheWorldInItsSlot) {
  try {
    // The exception unwinds past the held write guard, which leaves the lighting lock poisoned for
    // whoever takes it next.
    auto held = lights_->write();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
  // Serving takes the lighting lock when it has a chunk to serve, so a request must be waiting.
  ASSERT_TRUE(shared_->request_chunk_at("overworld", {0, 0, 0}, std::nullopt).has_value());
  Context ctx = context();
  EXPECT_THROW(run_tick(ctx, 0), sim::Fatal);  // serving meets the poisoned lighting lock
  EXPECT_TRUE(slot_.has_value());
}

TEST_F(TickFrameTest, HooksAreCalledThroughTheGeneratorsScriptVmWhenThereIsOne) {
  Context ctx = context();
  EXPECT_EQ(script_vm(ctx), nullptr);
  // The context was made before the swap and must still find the new VM, so the lookup has to go
  // through the generator on each call.
  generator_ = world::Generator(orrvik_server::testing::tick_vm(orrvik_server::testing::kGenMods));
  EXPECT_NE(script_vm(ctx), nullptr);
}

TEST(HookFailures, EachFailureIsOneErrorLineNamingItsMod) {
  const std::vector<Fault> failures = {
      {"alpha", ScriptError(script_error::Runtime{"alpha", "on_place", "boom"})},
      {"beta", ScriptError(script_error::BudgetExceeded{"beta", "on_place"})},
  };
  log::Capture capture;
  log_hook_failures("mod disabled after an on_place failure: {}", failures);
  // An empty list writes nothing: the two lines expected below both come from the call before.
  log_hook_failures("mod disabled after an on_chat failure: {}", {});
  const std::vector<std::string> expected = {
      "error mod disabled after an on_place failure: mod `alpha` errored in on_place "
      "mod_id=alpha",
      "error mod disabled after an on_place failure: mod `beta` exceeded its instruction budget "
      "in on_place mod_id=beta"};
  EXPECT_EQ(capture.lines(), expected);
}

}  // namespace
}  // namespace orrvik_server::tick
