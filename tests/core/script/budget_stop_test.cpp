// A stop request ends the running script entry at its next firing or charge, whatever the
// script is doing, and faults nobody; entries armed while it stands run nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_core::script {
namespace {

// Loops that only a stop ends in a test's time: a plain one, one that catches every
// error raised inside it, and one that makes garbage as fast as it can.
constexpr const char* kLoops = R"(
function spin() while true do end end
function catching() while true do pcall(function() while true do end end) end end
function churn() while true do local t = {x = 1, y = {}} end end
function touch() touched = true end
function read() return touched end
)";

class BudgetStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The largest budget: a count that would take many seconds to end these loops.
    auto made = LuaVm::create(16u << 20, std::numeric_limits<std::uint32_t>::max(), stop_);
    ASSERT_TRUE(made) << made.error().message();
    vm_ = std::move(*made);
    ASSERT_TRUE(vm_->load_mod("m", kLoops, dir_.path()));
  }

  LuaVm::EntryResult call(const char* name) {
    lua_State* L = vm_->state();
    EXPECT_TRUE(vm_->push_environment("m"));
    lua_getfield(L, -1, name);
    lua_remove(L, -2);
    return vm_->enter("m", "on_tick", 0, 1);
  }

  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  orrvik_core::testing::TempDir dir_;
  std::unique_ptr<LuaVm> vm_;
};

TEST_F(BudgetStopTest, AStopEndsTheRunningEntryAndFaultsNobody) {
  for (const char* loop : {"spin", "catching", "churn"}) {
    SCOPED_TRACE(loop);
    stop_->store(false);
    // Raised from another thread while the entry runs (or, on a slow start, before it is
    // armed: it ends the same way).
    std::thread stopper([stop = stop_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      stop->store(true);
    });
    const auto result = call(loop);
    stopper.join();
    EXPECT_EQ(result.status, LuaVm::Entry::Stopped);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_TRUE(budget::stopped(vm_->state()));
    EXPECT_FALSE(budget::exceeded(vm_->state()));
  }
  EXPECT_TRUE(vm_->faulted_mods().empty());
  // The stop lowered, the mod runs again.
  stop_->store(false);
  EXPECT_EQ(call("touch").status, LuaVm::Entry::Ran);
  EXPECT_EQ(call("read").status, LuaVm::Entry::Ran);
  EXPECT_TRUE(lua_toboolean(vm_->state(), -1));
}

TEST_F(BudgetStopTest, AnEntryArmedWhileTheStopStandsRunsNothing) {
  stop_->store(true);
  EXPECT_EQ(call("touch").status, LuaVm::Entry::Stopped);
  stop_->store(false);
  ASSERT_EQ(call("read").status, LuaVm::Entry::Ran);
  EXPECT_TRUE(lua_isnil(vm_->state(), -1));
  EXPECT_TRUE(vm_->faulted_mods().empty());
}

TEST_F(BudgetStopTest, AnInitLuaTheStopEndsIsNoFaultOfTheMods) {
  stop_->store(true);
  const auto loaded = vm_->load_mod("late", "x = 1", dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(vm_->stop_requested());
  EXPECT_TRUE(vm_->faulted_mods().empty());
}

}  // namespace
}  // namespace orrvik_core::script
