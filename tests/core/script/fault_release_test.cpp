// A disabled mod gives back what the state held for it, so the next mod to allocate is not
// refused memory for another mod's hoard.
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::BalancedHookFixture;

// Fills the state from its tick, in a global, in an upvalue of its handler and in the
// table it exported.
constexpr const char* kHog = R"(
hoard = {}
local kept = {}
game.export({kept = kept})
game.register_on_tick(function()
  for i = 1, 1e9 do
    hoard[i] = {i}
    kept[i] = {i}
  end
end)
)";

// Builds a table of about 2.5 MB in each tick, and keeps nothing.
constexpr const char* kVictim = R"(
game.register_on_tick(function()
  local t = {}
  for i = 1, 30000 do t[i] = {i} end
  game.log('z_victim built ' .. #t)
end)
)";

class FaultReleaseTest : public BalancedHookFixture {};

TEST_F(FaultReleaseTest, AHogsHoardIsNotChargedToTheNextMod) {
  make_vm(8u << 20, 100'000'000);
  load_ok("a_hog", kHog);
  load_ok("z_victim", kVictim);
  log::Capture capture;
  for (int tick = 0; tick < 2; ++tick) {
    auto reports = vm_->tick(1);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), tick == 0 ? 1u : 0u);
    if (tick == 0) {
      EXPECT_EQ((*reports)[0].error.message(),
                "mod `a_hog` exceeded the script memory limit in on_tick");
    }
  }
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"a_hog"}));
  EXPECT_EQ(capture.count("z_victim built 30000"), 2u);
  EXPECT_LT(vm_->memory_used(), std::size_t{4} << 20);
}

}  // namespace
}  // namespace orrvik_core::script
