// The mod host: selection, world options, the per-mod load loop with failures disabled
// and listed, and the host's own errors.
#include "core/script/lua_vm/host.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_core::script::host {
namespace {

// Loads whole mod directories through `ModHost` and checks both the host it returns and the Lua
// registry behind it. Failures come in two kinds: a mod whose init errors is recorded in `failed`
// while the others load, whereas an unreadable directory or entry file, unresolved dependencies or
// a VM that cannot start make the whole call return an error. The tests use the fixture mods
// `alpha`, `beta` and `gamma`, or write small mods into a temporary directory.
const std::filesystem::path kMods = std::filesystem::path(ORRVIK_FIXTURES) / "script_mods";
constexpr std::uint64_t kMemory = 8u << 20;
constexpr std::uint32_t kBudget = 1'000'000;

using Host = ModHost<LuaVm>;

std::vector<std::string> load_order(const Host& host) {
  std::vector<std::string> ids;
  // This reads the resolved mods, not the loaded ones, so a mod that failed in its init still
  // appears.
  for (const auto& mod : host.resolved.mods) ids.push_back(mod.id);
  return ids;
}

TEST(ModHost, AModThatFailsIsDisabledAndTheRestLoad) {
  // The capture must exist before the load, or the check below that the host logged no failure
  // would prove nothing.
  log::Capture capture;
  auto host = Host::load_selected_with_options(kMods, kMemory, kBudget, std::nullopt, {});
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(load_order(*host), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  ASSERT_EQ(host->failed.size(), 1u);
  EXPECT_EQ(host->failed[0].first, "beta");
  EXPECT_EQ(host->failed[0].second.message(), "mod `beta` errored in init.lua");
  // The caller tells the failure, once for all its VMs: the host says nothing of it.
  EXPECT_FALSE(capture.contains("failed to load"));
  EXPECT_EQ(vm::logged_detail(host->failed[0].second), "beta/init.lua:1: beta cannot start");
  EXPECT_EQ(host->vm->faulted_mods(), std::vector<std::string>{"beta"});
  EXPECT_EQ(host->vm->loaded_mods(), (std::vector<std::string>{"alpha", "gamma"}));
  // Loading does not freeze the registrations; that step is left to the caller.
  EXPECT_FALSE(host->frozen);

  // Defaults for the options nobody gave; the dependency note and the manifest setting.
  ASSERT_EQ(host->world_options.size(), 2u);
  EXPECT_EQ(host->world_options[0].first, "alpha:size");
  EXPECT_EQ(host->world_options[1].first, "alpha:caves");
  lua_State* L = host->vm->state();
  ASSERT_TRUE(lua::get_registry(L, "orrvik.world_options"));
  ASSERT_TRUE(lua::get_field(L, -1, "alpha:size"));
  EXPECT_EQ(lua::to_text(L, -1).value(), "medium");
  // The first option's value still lies on top of the table, which has therefore moved from -1 to
  // -2. The settings checks below step down to -3 in the same way.
  ASSERT_TRUE(lua::get_field(L, -2, "alpha:caves"));
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);
  ASSERT_TRUE(lua::get_registry(L, "orrvik.deps"));
  ASSERT_TRUE(lua::get_field(L, -1, "gamma"));
  // `gamma` depends on `alpha`, noted as a true value under the dependency's id.
  ASSERT_TRUE(lua::get_field(L, -1, "alpha"));
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);
  ASSERT_TRUE(lua::get_registry(L, "orrvik.settings"));
  ASSERT_EQ(lua_rawlen(L, -1), 1u);
  lua_rawgeti(L, -1, 1);
  ASSERT_TRUE(lua::get_field(L, -1, "id"));
  EXPECT_EQ(lua::to_text(L, -1).value(), "alpha:hints");
  ASSERT_TRUE(lua::get_field(L, -2, "default"));
  EXPECT_EQ(lua_tointeger(L, -1), 1);
  ASSERT_TRUE(lua::get_field(L, -3, "manifest"));
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_settop(L, 0);
}

TEST(ModHost, SelectionKeepsOnlyTheNamedMods) {
  // An empty list selects no mods, unlike `std::nullopt`, which takes every mod in the directory.
  auto none = Host::load_selected_with_options(kMods, kMemory, kBudget,
                                               std::vector<std::string>{}, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->resolved.mods.empty());
  EXPECT_TRUE(none->vm->loaded_mods().empty());
  // An id that matches no mod is passed over without an error.
  auto unknown = Host::load_selected_with_options(kMods, kMemory, kBudget,
                                                  std::vector<std::string>{"nobody"}, {});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->resolved.mods.empty());
  auto one = Host::load_selected_with_options(kMods, kMemory, kBudget,
                                              std::vector<std::string>{"alpha"}, {});
  ASSERT_TRUE(one);
  EXPECT_EQ(load_order(*one), std::vector<std::string>{"alpha"});
  // `beta` was not selected, so its failing init never ran.
  EXPECT_TRUE(one->failed.empty());
  // Selecting `gamma` does not pull in `alpha`, which it depends on, so resolution fails and no
  // host is made.
  auto unresolved = Host::load_selected_with_options(kMods, kMemory, kBudget,
                                                     std::vector<std::string>{"gamma"}, {});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().message(), "could not resolve mod dependencies");
  EXPECT_NE(unresolved.error().source(), nullptr);
}

TEST(ModHost, GivenOptionValuesWinAndStrangersAreIgnored) {
  // `alpha:size` is given twice to show that the first value wins: "large" is kept and "small"
  // ignored. The last two pairs name options that no mod declares.
  std::vector<std::pair<std::string, std::string>> given = {
      {"alpha:size", "large"}, {"alpha:caves", "false"}, {"alpha:size", "small"},
      {"beta:anything", "x"},  {"alpha:unknown", "y"}};
  auto host = Host::load_selected_with_options(kMods, kMemory, kBudget, std::nullopt, given);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->world_options.size(), 2u);
  using Value = modload::manifest::WorldOptionValue;
  EXPECT_EQ(host->world_options[0].second, (Value{Value::Choice{"large"}}));
  // The given text "false" is turned into a boolean for a toggle option.
  EXPECT_EQ(host->world_options[1].second, (Value{Value::Toggle{false}}));
}

TEST(ModHost, TheHostsOwnErrors) {
  ::orrvik_core::testing::TempDir dir;
  auto missing = Host::load_selected_with_options(dir.path() / "absent", kMemory, kBudget,
                                                  std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<host_error::Scan>());
  EXPECT_EQ(missing.error().message(),
            fmt::format("could not read mods from `{}`", (dir.path() / "absent").string()));

  // A cap of 4096 bytes is too small for the VM even to be created, so the error comes before any
  // mod runs.
  auto no_vm = Host::load_selected_with_options(kMods, 4096, kBudget, std::nullopt, {});
  ASSERT_FALSE(no_vm);
  EXPECT_EQ(no_vm.error().message(), "could not initialise the lua54 script VM");

  dir.write("m/mod.toml", "id = \"m\"\nname = \"M\"\nversion = \"1.0.0\"\n");
  // The byte 0xFF cannot occur in UTF-8, so the entry file is rejected as text. That fails the
  // whole load instead of disabling just `m`.
  auto entry = dir.write("m/init.lua", "x = '\xff'\n");
  auto not_text = Host::load_selected_with_options(dir.path(), kMemory, kBudget, std::nullopt, {});
  ASSERT_FALSE(not_text);
  EXPECT_TRUE(not_text.error().is<host_error::ReadEntry>());
  EXPECT_EQ(not_text.error().message(), fmt::format("could not read `{}`", entry.string()));
}

TEST(ModHost, ReferenceModsAreMarkedAndStandAsideWithALogLine) {
  ::orrvik_core::testing::TempDir dir;
  auto mod = [&](const std::string& id, const std::string& extra) {
    dir.write(id + "/mod.toml", fmt::format("id = \"{}\"\nname = \"N\"\nversion = \"1.0.0\"\n{}",
                                            id, extra));
    dir.write(id + "/init.lua", "");
  };
  mod("base", "reference = true\n");
  mod("old", "reference = true\n");
  // `better` provides the id `old`, so the reference mod of that name gives way to it. Nothing
  // replaces `base`, which stays and is marked as a reference mod.
  mod("better", "provides = [\"old\"]\n");
  log::Capture capture;
  auto host = Host::load_selected_with_options(dir.path(), kMemory, kBudget, std::nullopt, {});
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_TRUE(capture.contains(
      "info a reference mod stood aside for the mod that replaces it reference=old "
      "replaced_by=better"));
  EXPECT_TRUE(host->vm->reference_mods().contains("base"));
  EXPECT_FALSE(host->vm->reference_mods().contains("better"));
}

}  // namespace
}  // namespace orrvik_core::script::host
