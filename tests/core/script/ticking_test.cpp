// The mods' tick hooks: registration order, the step count, a failing hook disabling only
// its own mod, and a mod that registered twice running once a step.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

class TickingTest : public RegistrationFixture {};

TEST_F(TickingTest, HooksRunInOrderAndAFailureDisablesOnlyItsMod) {
  ASSERT_TRUE(
      load("a", "calls = {} game.register_on_tick(function(dt) calls[#calls + 1] = dt end)"));
  ASSERT_TRUE(load("b", "game.register_on_tick(function() error('no world here') end)"));
  ASSERT_TRUE(load("c",
                   "n = 0 game.register_on_tick(function() n = n + 1 end) "
                   "game.register_on_tick(function() n = n + 1 end)"));
  ASSERT_TRUE(load("d", ""));
  auto first = vm_->tick(3);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].mod_id, "b");
  EXPECT_TRUE((*first)[0].error.is<vm::script_error::Runtime>());
  EXPECT_EQ((*first)[0].error.message(), "mod `b` errored in on_tick");
  EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"b"});

  auto second = vm_->tick(1);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());  // b is skipped now
  EXPECT_EQ(eval("a", "table.concat(calls, ',')"), "3,1");
  EXPECT_EQ(eval("c", "tostring(n)"), "2");  // once per step though registered twice
}

TEST_F(TickingTest, BudgetExhaustionIsAFault) {
  make_vm(4u << 20, 10'000);
  ASSERT_TRUE(load("spin", "game.register_on_tick(function() while true do end end)"));
  auto faults = vm_->tick(1);
  ASSERT_TRUE(faults);
  ASSERT_EQ(faults->size(), 1u);
  EXPECT_TRUE((*faults)[0].error.is<vm::script_error::BudgetExceeded>());
}

}  // namespace
}  // namespace orrvik_core::script
