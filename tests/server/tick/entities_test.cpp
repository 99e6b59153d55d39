// The entities phase: the dismount reports of the tick reach every observing mod in order,
// with failures logged per mod.
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/server/tick/mods_fixture.h"

namespace orrvik_server::tick {
namespace {

using orrvik_core::script::vm::DismountEvent;
using orrvik_core::script::vm::DismountReason;
using orrvik_server::testing::player;

constexpr const char* kDismountObserver = R"(
game.register_on_dismount(function(e)
  note(e.player .. " " .. e.entity .. " " .. e.reason .. " " .. e.domain .. " " ..
       e.x .. "," .. e.y .. "," .. e.z)
end)
)";

class EntitiesPhaseTest : public testing::ModsTickTest {
 protected:
  void run(Working working, std::uint64_t tick = 1) {
    Context c = context();
    entities_phase(c, world(), working, tick);
  }
};

TEST_F(EntitiesPhaseTest, DismountReportsReachEveryObserverInOrderPastAFailingOne) {
  load_mods({{"a", R"(game.register_on_dismount(function(e) error("no rides here") end))"},
             {"b", kDismountObserver}});
  const PlayerUuid ann = player(1);
  Working working;
  working.dismounts = {
      DismountEvent{ann, 5, DismountReason::Sneak, "overworld", 1.5, 2, -3.25},
      DismountEvent{ann, 6, DismountReason::Gone, "nether", 0, 0, 0},
      DismountEvent{ann, 7, DismountReason::Leave, "overworld", 0, 64, 0},
  };
  orrvik_core::log::Capture log;
  run(std::move(working));
  const std::string p = hex(ann);
  EXPECT_EQ(seen("b"), p + " 5 sneak overworld 1.5,2.0,-3.25;" + p + " 6 gone nether 0.0,0.0,0.0;" +
                           p + " 7 leave overworld 0.0,64.0,0.0");
  EXPECT_EQ(failure_lines(log, "mod disabled after an on_dismount failure: ", "a"), 1u);
  EXPECT_EQ(lua_->faulted_mods(), std::vector<std::string>{"a"});
  // The world came back from the lease.
  auto slot = lease_.lent_world->lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE((*slot)->has_value());
}

TEST_F(EntitiesPhaseTest, ATickWithoutDismountsCallsNoObserver) {
  load_mods({{"b", kDismountObserver}});
  run(Working{});
  EXPECT_EQ(seen("b"), "");
}

}  // namespace
}  // namespace orrvik_server::tick
