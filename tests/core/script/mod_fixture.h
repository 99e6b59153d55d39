// A LuaVm over a scratch directory of mods, with helpers to load a mod from text and to
// enter a mod's code the way the engine does.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_core::script::testing {

// The processor time one mod entry at the server's budget may take. The calibrated costs
// (at most 50 ns an instruction) end a full budget within about 1 s on an idle machine; a
// loaded machine's shared cores stretch even processor time (a 0.65 s walk measured 1.15 s
// beside eight other test runs), so twice that. Still half the processor-time allowance,
// and far under the minutes uncounted work took.
inline constexpr auto kModBound = std::chrono::seconds(2) * budget::kSanitizedSlack;

class ModFixture : public ::testing::Test {
 protected:
  void SetUp() override { make_vm(4u << 20, 1'000'000); }
  void TearDown() override { vm_.reset(); }

  void make_vm(std::uint64_t memory_limit, std::uint32_t budget) {
    vm_.reset();
    auto made = LuaVm::create(memory_limit, budget);
    ASSERT_TRUE(made) << made.error().message();
    vm_ = std::move(*made);
  }

  // Writes `files` (relative path to text) under root/<dir>; answers the directory.
  std::filesystem::path write_mod(const std::string& dir,
                                  const std::map<std::string, std::string>& files) {
    auto at = root_ / dir;
    for (const auto& [name, text] : files) temp_.write(std::filesystem::path(dir) / name, text);
    std::filesystem::create_directories(at);
    return at;
  }

  // Loads mod `id` from directory `id` with `init` as its init.lua and `files` beside it.
  std::expected<void, vm::ScriptError> load(const std::string& id, const std::string& init,
                                            const std::map<std::string, std::string>& files = {}) {
    auto files_with_init = files;
    files_with_init["init.lua"] = init;
    auto dir = write_mod(id, files_with_init);
    return vm_->load_mod(id, init, dir);
  }

  // Enters the global function `name` of mod `id` as the engine does.
  LuaVm::EntryResult call(const std::string& id, const std::string& name,
                          const std::string& context = "on_tick") {
    lua_State* L = vm_->state();
    EXPECT_TRUE(vm_->push_environment(id));
    lua_getfield(L, -1, name.c_str());
    lua_remove(L, -2);
    auto result = vm_->enter(id, context, 0, 0);
    return result;
  }

  // Evaluates `expression` in mod `id`'s environment (an armed entry); answers its value
  // as text, its type name when it is not text, or "error: " and the error's display text.
  std::string eval(const std::string& id, const std::string& expression) {
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    if (!vm_->push_environment(id)) return "no environment";
    std::string chunk = "return ";
    chunk += expression;
    auto compiled = lua::compile(L, chunk, "=eval", -1);
    if (!compiled) return "compile: " + compiled.error().text;
    lua_remove(L, -2);
    auto entered = vm_->enter(id, "eval", 0, 1);
    if (entered.status != LuaVm::Entry::Ran) {
      if (!entered.error) return "error: skipped";
      const auto* runtime = entered.error->get<vm::script_error::Runtime>();
      return "error: " + entered.error->message() + (runtime ? " | " + runtime->detail : "");
    }
    auto text = lua::to_text(L, -1);
    std::string answer = text ? *text : std::string(lua::type_name(L, -1));
    lua_settop(L, top);
    return answer;
  }

  // The error text of `expression` in mod `id`, caught in Lua so the mod stays loaded;
  // "nil" when it raised nothing.
  std::string error_of(const std::string& id, const std::string& expression) {
    return eval(id, "select(2, pcall(function() return " + expression + " end))");
  }

  ::orrvik_core::testing::TempDir temp_;
  std::filesystem::path root_ = temp_.path();
  std::unique_ptr<LuaVm> vm_;
};

/// One empty mod "m" loaded, for tests that evaluate expressions in its environment.
class OneModFixture : public ModFixture {
 protected:
  void SetUp() override {
    ModFixture::SetUp();
    ASSERT_TRUE(load("m", ""));
  }
  std::string run(const std::string& expression) { return eval("m", expression); }
  std::string error_of(const std::string& expression) {
    return ModFixture::error_of("m", expression);
  }
};

}  // namespace orrvik_core::script::testing
