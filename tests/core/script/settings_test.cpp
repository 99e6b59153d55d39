// Mod settings: declarations from the manifest and from Lua, their defaults and
// refusals, and the answers `game.setting` gives with and without a player's choice.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// The letters are lower case, and that matters: a test below asks for "00AB" and must find no
// choice recorded under it.
constexpr std::string_view kPlayer = "00ab";

// Mod `m` owns the settings under test, and `setting` asks for them from `n`, so those reads also
// show that one mod can read another's settings. `answer` goes around Lua code and writes a choice
// straight into the registry table, so it can store values outside a setting's range.
class SettingsTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    modload::manifest::ManifestSetting choice;
    choice.id = "mode";
    choice.name = "Mode";
    choice.options = {"a", "b"};
    // With two options this default of 1 is expected back as 0, and the setting then answers "a",
    // the first option. The Lua-declared `level` below keeps its 1 and answers its second option.
    choice.default_ = 1;
    modload::manifest::ManifestSetting toggle;
    toggle.id = "hints";
    toggle.name = "Hints";
    toggle.default_ = 1;
    std::vector settings{choice, toggle};
    vm_->declare_manifest_settings("m", settings);
    ASSERT_TRUE(load("m", ""));
    ASSERT_TRUE(load("n", ""));
  }

  // Records `answer` as the player's choice for setting `id`.
  void answer(std::string_view player, const std::string& id, lua_Integer value) {
    ASSERT_EQ(eval("m", "'ready'"), "ready");
    lua_State* L = vm_->state();
    // The height is kept so that one lua_settop at the end drops the answers table and the
    // player's row, whichever branch ran.
    int top = lua_gettop(L);
    ASSERT_TRUE(lua::get_registry(L, "orrvik.answers"));
    lua_pushlstring(L, player.data(), player.size());
    lua_rawget(L, -2);
    // A player's first answer finds no row. The new row is pushed a second time before lua_rawset,
    // which pops the key and that copy, so the row is on top of the stack in both cases.
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_newtable(L);
      lua_pushlstring(L, player.data(), player.size());
      lua_pushvalue(L, -2);
      lua_rawset(L, -4);
    }
    lua_pushinteger(L, value);
    lua_setfield(L, -2, id.c_str());
    lua_settop(L, top);
  }

  // Both arguments are pasted into single-quoted Lua strings, so they must hold no quote or
  // backslash. tostring turns nil and booleans into text that can be compared.
  std::string setting(const std::string& player, const std::string& id) {
    return eval("n", "tostring(game.setting('" + player + "', '" + id + "'))");
  }
};

TEST_F(SettingsTest, DeclarationsDefaultsAndRefusals) {
  // An id without a namespace gets the mod's own, so `mode` collides with the manifest's m:mode.
  // Repeating `nameplates` from Lua is accepted, and an empty `options` counts as none, while a
  // single option is refused.
  const std::pair<const char*, const char*> cases[] = {
      {"{id = 'nameplates', default = 1}", "ok: nil"},
      {"{id = 'level', name = 'Level', description = 'How hard', "
       "options = {'gentle', 'ordinary', 'unfair'}, default = 1}",
       "ok: nil"},
      {"{id = 'five', options = {'x', 'y', 'z'}, default = 5}", "ok: nil"},
      {"{id = 'seven', default = 7}", "ok: nil"},
      {"{id = 'empty', options = {}}", "ok: nil"},
      {"{id = 'nameplates'}", "ok: nil"},
      {"{id = 'm:one', options = {'only'}}",
       "register_setting(\"m:one\"): a choice of one is not a choice. Leave `options` out for "
       "a checkbox, or give at least two"},
      {"{id = 'mode'}", "m:mode is declared in mod.toml; declare a setting once"},
      {"{id = 'other:x'}",
       "mod `m` may not register into namespace `other`: a mod owns only its own id as a "
       "namespace"},
  };
  for (const auto& [spec, want] : cases)
    EXPECT_EQ(run("m", std::string("game.register_setting") + spec), want) << spec;
  // For malformed values only the refusal is checked, not its wording.
  for (const char* spec : {"{id = 'bad', default = -1}", "{id = 'bad', options = 3}",
                           "{id = 'bad', default = 'x'}", "{}"})
    EXPECT_NE(run("m", std::string("game.register_setting") + spec), "ok: nil") << spec;

  auto settings = vm_->registered_settings();
  // Manifest settings come first, then the Lua ones in the order of their calls; refused calls
  // leave no entry. Defaults are brought into range: `five` asks for 5 among three options and
  // gets 2, the last index, and `seven`, a checkbox, gets 1. The repeated `nameplates` stands as a
  // second entry with its own default of 0.
  std::vector<vm::Setting> want{
      {"m:mode", "m", "Mode", "", {"a", "b"}, 0},
      {"m:hints", "m", "Hints", "", {}, 1},
      {"m:nameplates", "m", "nameplates", "", {}, 1},
      {"m:level", "m", "Level", "How hard", {"gentle", "ordinary", "unfair"}, 1},
      {"m:five", "m", "five", "", {"x", "y", "z"}, 2},
      {"m:seven", "m", "seven", "", {}, 1},
      {"m:empty", "m", "empty", "", {}, 0},
      {"m:nameplates", "m", "nameplates", "", {}, 0},
  };
  EXPECT_EQ(settings, want);

  // A faulted mod's manifest settings go; those it registered from Lua stay.
  vm_->fault("m");
  settings = vm_->registered_settings();
  // Eight entries less the two from the manifest leave six, so m:nameplates moves to the front.
  ASSERT_EQ(settings.size(), want.size() - 2);
  EXPECT_EQ(settings[0].id, "m:nameplates");
}

TEST_F(SettingsTest, AnswersFollowThePlayersChoice) {
  ASSERT_EQ(run("m", "game.register_setting{id = 'nameplates', default = 1}"), "ok: nil");
  ASSERT_EQ(run("m",
                "game.register_setting{id = 'level', options = {'gentle', 'ordinary', "
                "'unfair'}, default = 1}"),
            "ok: nil");
  std::string player(kPlayer);
  EXPECT_EQ(setting(player, "m:nameplates"), "true");
  // The lookup needs the full id; without its namespace the setting is unknown and the answer is
  // nil.
  EXPECT_EQ(setting(player, "nameplates"), "nil");
  EXPECT_EQ(setting(player, "m:level"), "ordinary");
  EXPECT_EQ(setting(player, "m:mode"), "a");
  answer(kPlayer, "m:level", 2);
  EXPECT_EQ(setting(player, "m:level"), "unfair");
  // Options are indexed from 0, so 2 was already the last of three. A stored 9 is read as that
  // last option rather than falling back to the default, "ordinary".
  answer(kPlayer, "m:level", 9);
  EXPECT_EQ(setting(player, "m:level"), "unfair");
  EXPECT_EQ(setting("00AB", "m:level"), "ordinary");  // player ids match exactly
  answer(kPlayer, "m:nameplates", 0);
  EXPECT_EQ(setting(player, "m:nameplates"), "false");
  // For a checkbox a stored value above 1 still reads as true.
  answer(kPlayer, "m:nameplates", 4);
  EXPECT_EQ(setting(player, "m:nameplates"), "true");
  // A call that leaves out the player, as an old example did, names the function and the
  // argument it lacks.
  const std::pair<const char*, const char*> refusals[] = {
      {"game.setting('m:level')", "bad argument #2 to 'setting' (expected a string, got other)"},
      {"game.setting({}, 'm:level')",
       "bad argument #1 to 'setting' (expected a string, got table)"},
  };
  for (const auto& [call, want] : refusals) EXPECT_EQ(run("n", call), want) << call;
  close_registration();
  // Closing registration stops new declarations only. The stored 9 is still there and still reads
  // as the last option.
  EXPECT_EQ(setting(player, "m:level"), "unfair");
  EXPECT_EQ(run("m", "game.register_setting{id = 'late'}"), "mod `m`: registration is closed");
}

}  // namespace
}  // namespace orrvik_core::script
