// The processor-time allowance: a backstop above the count, which charges allocation too,
// so that honest work meets only the count; it counts the script's own time, not the
// engine's; a fault says which of them ended it.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "tests/core/script/mod_fixture.h"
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
  // Nothing counted: the allowance is the start, a HUD run's few milliseconds, told in ms.
  const std::string fault = budget::time_fault(L);
  const std::string start = fmt::format("{:.1f} ms", budget::kMinimumNanos / 1e6);
  EXPECT_TRUE(fault.starts_with("ran past its processor-time allowance of " + start + ": "))
      << fault;
  EXPECT_TRUE(fault.ends_with(" ms")) << fault;
  EXPECT_FALSE(fault.ends_with(" 0.0 ms")) << fault;
  budget::disarm(L);
  // The count ending an arming is no time fault; a fresh arming forgets the last one's.
  ASSERT_TRUE(budget::arm(L, 0));
  EXPECT_FALSE(budget::charge_quietly(L, 4097));
  EXPECT_EQ(budget::time_fault(L), "");
  budget::disarm(L);
}

// Each of the three ends of an entry names itself: the count, the memory cap, the net.
TEST(BudgetTimeClassify, EachEndSaysWhichItWas) {
  constexpr const char* kNet = "ran past its processor-time allowance of 300.0 ms: 301.2 ms";
  const vm::ScriptError net = classify("x", false, true, "m", "on_tick", kNet);
  EXPECT_EQ(net.message(), "mod `m` ran past its processor-time allowance in on_tick");
  EXPECT_EQ(vm::error_detail(net), kNet);
  const vm::ScriptError count = classify("x", false, true, "m", "on_tick");
  EXPECT_EQ(count.message(), "mod `m` exceeded its instruction budget in on_tick");
  EXPECT_EQ(vm::error_detail(count), "");
  EXPECT_EQ(classify("x", true, false, "m", "on_tick").message(),
            "mod `m` exceeded the script memory limit in on_tick");
}

// ---- Allocation is charged ----

class AllocationChargeTest : public testing::ModFixture {};

// Blocks the engine makes while a script's entry is armed are charged like the script's:
// one instruction for each block and one per 64 bytes.
TEST_F(AllocationChargeTest, EveryBlockMadeWhileArmedIsCharged) {
  lua_State* L = vm_->state();
  ASSERT_TRUE(budget::arm(L, 1'000'000));
  const std::uint64_t before = budget::remaining(L);
  constexpr std::uint64_t kTables = 1000;
  for (std::uint64_t i = 0; i < kTables; ++i) {
    lua_createtable(L, 0, 16);  // the table, and a part of 16 nodes of 24 bytes or more
    lua_pop(L, 1);
  }
  const std::uint64_t charged = before - budget::remaining(L);
  budget::disarm(L);
  const std::uint64_t nodes = 16 * 24 / budget::kAllocationBytesPerInstruction;
  EXPECT_GE(charged, kTables * (2 * budget::kAllocationWork + nodes));
}

// Under the sanitizers, whose allocator is many times slower, a tenth of the records: the
// same charges, in a time a test run can afford.
constexpr int kRecordScale = budget::kSanitizedSlack > 1 ? 10 : 1;

TEST_F(AllocationChargeTest, AnAllocatingLoopEndsByTheCountNotTheNet) {
  make_vm(64u << 20, 2'000'000);
  ASSERT_TRUE(load("m", "function records() local t = {} "
                        "for i = 1, 1e9 do t[i] = {x = i, name = 'r'} end end"));
  const auto result = call("m", "records");
  ASSERT_EQ(result.status, LuaVm::Entry::Failed);
  ASSERT_TRUE(result.error->get<vm::script_error::BudgetExceeded>()) << result.error->message();
  EXPECT_EQ(vm::error_detail(*result.error), "");  // the count's end says nothing more
}

// A million small records in init.lua (about half the budget with their charges), and
// 700,000 in a tick, are honest work: the count lets them through, and the net, far above
// the rate allocation is charged at, never meets them.
TEST_F(AllocationChargeTest, AMillionRecordsLoadAndSevenHundredThousandRunInATick) {
  make_vm(LuaVm::kServerMemoryLimit, LuaVm::kServerInstructionBudget / kRecordScale);
  const std::string records = [](int n) {
    return fmt::format("local t = {{}} for i = 1, {} do t[i] = {{x = i, y = -i}} end", n);
  }(1'000'000 / kRecordScale);
  const std::string tick = fmt::format(
      "function tick() local t = {{}} for i = 1, {} do t[i] = {{x = i, y = -i}} end end",
      700'000 / kRecordScale);
  auto loaded = load("records", records + "\n" + tick);
  ASSERT_TRUE(loaded) << loaded.error().message() << " " << vm::error_detail(loaded.error());
  const auto result = call("records", "tick");
  EXPECT_EQ(result.status, LuaVm::Entry::Ran)
      << (result.error ? result.error->message() + " " + vm::error_detail(*result.error) : "");
}

}  // namespace
}  // namespace orrvik_core::script
