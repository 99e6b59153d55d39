// The processor-time allowance: a last net that counts the script's own time, not the
// engine's, and names itself in the fault it raises.
#include <gtest/gtest.h>

#include <string>

#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "tests/core/support/thread_clock.h"

namespace orrvik_core::script {
namespace {

using Clock = orrvik_core::testing::ThreadClock;

// Burns the calling thread's processor time.
void burn(std::chrono::milliseconds span) {
  const auto until = Clock::now() + span;
  while (Clock::now() < until) {
  }
}

class BudgetTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { L = luaL_newstate(); }
  void TearDown() override { lua_close(L); }
  lua_State* L = nullptr;
};

// A HUD run's budget allows a few milliseconds of the script's own time.
constexpr std::uint32_t kHudBudget = 200'000;
constexpr auto kPastTheStart = std::chrono::milliseconds(60 * budget::kSanitizedSlack);

TEST_F(BudgetTimeTest, TimeInsideEngineFunctionsIsNotTheScripts) {
  ASSERT_TRUE(budget::arm(L, kHudBudget));
  for (int call = 0; call < 3; ++call) {
    budget::enter_engine(L);
    burn(kPastTheStart);
    budget::leave_engine(L);
    EXPECT_TRUE(budget::charge_quietly(L, 0));
  }
  EXPECT_EQ(budget::time_fault(L), "");
  budget::disarm(L);
}

TEST_F(BudgetTimeTest, TheScriptsOwnTimeEndsTheArmingAndSaysSo) {
  ASSERT_TRUE(budget::arm(L, kHudBudget));
  burn(kPastTheStart);
  EXPECT_FALSE(budget::charge_quietly(L, 0));
  EXPECT_TRUE(budget::exceeded(L));
  const std::string fault = budget::time_fault(L);
  EXPECT_TRUE(fault.starts_with("ran past its processor-time allowance: ")) << fault;
  EXPECT_TRUE(fault.ends_with(" s")) << fault;
  budget::disarm(L);
  // The count ending an arming is no time fault; a fresh arming forgets the last one's.
  ASSERT_TRUE(budget::arm(L, 0));
  EXPECT_FALSE(budget::charge_quietly(L, 4097));
  EXPECT_EQ(budget::time_fault(L), "");
  budget::disarm(L);
}

TEST(BudgetTimeClassify, ATimeFaultIsABudgetFaultWithTheNetsWordsAsDetail) {
  const vm::ScriptError error =
      classify("x", false, true, "m", "on_tick", "ran past its processor-time allowance: 1.2 s");
  EXPECT_EQ(error.message(), "mod `m` exceeded its instruction budget in on_tick");
  EXPECT_EQ(vm::error_detail(error), "ran past its processor-time allowance: 1.2 s");
  EXPECT_EQ(vm::error_detail(classify("x", false, true, "m", "on_tick")), "");
}

}  // namespace
}  // namespace orrvik_core::script
