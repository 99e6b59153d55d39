// Mod loading: the sealed environment, text-only `load`, the mod-local `require` with its
// containment, `game.log`, chunk names, world options and dependency notes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/log.h"
#include "mod_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::ModFixture;
namespace se = vm::script_error;

class LoadTest : public ModFixture {
 protected:
  bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
};

TEST_F(LoadTest, TheEnvironmentHoldsOnlyTheSafeGlobals) {
  ASSERT_TRUE(load("m", ""));
  // The names are spliced in as expressions, so `_G.os` is a lookup through `_G` and shows that
  // this table does not lead back to the full globals.
  for (const char* name : {"os", "io", "package", "dofile", "loadfile", "ffi", "debug",
                           "loadstring", "_G.os", "_G.io"})
    EXPECT_EQ(eval("m", name), "nil") << name;
  // eval answers a boolean by its type name, so the value itself is only visible through the
  // tostring below.
  EXPECT_EQ(eval("m", "_G == _ENV"), "boolean");
  EXPECT_EQ(eval("m", "tostring(_G == _ENV)"), "true");
  for (const char* name : {"_VERSION", "assert", "collectgarbage", "coroutine", "error",
                           "getmetatable", "ipairs", "load", "math", "next", "pairs", "pcall",
                           "print", "rawequal", "rawget", "rawlen", "rawset", "require",
                           "select", "setmetatable", "string", "table", "tonumber", "tostring",
                           "type", "utf8", "warn", "xpcall", "game"})
    EXPECT_NE(eval("m", fmt::format("type({})", name)), "nil") << name;
  EXPECT_EQ(eval("m", "type(game.log)"), "function");
}

TEST_F(LoadTest, GlobalsStayWithTheirModWhileLibrariesAreShared) {
  // `secret` lands in a's own environment, while `function string.shout` writes into the string
  // table itself. Mod b reaches it through the method call on 'hi', so that table is one object
  // for both mods.
  ASSERT_TRUE(load("a", "secret = 42 function string.shout(s) return s:upper() end"));
  ASSERT_TRUE(load("b", ""));
  EXPECT_EQ(eval("a", "secret"), "42");
  EXPECT_EQ(eval("b", "secret"), "nil");
  EXPECT_EQ(eval("b", "('hi'):shout()"), "HI");
  EXPECT_EQ(vm_->loaded_mods(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LoadTest, LoadCompilesTextInTheCallersEnvironment) {
  ASSERT_TRUE(load("m", "mine = 'yes'"));
  EXPECT_EQ(eval("m", "load('return mine')()"), "yes");
  EXPECT_EQ(eval("m", "load('return game.log ~= nil and os == nil and io == nil')()"),
            "boolean");
  EXPECT_EQ(eval("m", "tostring(load('return game.log ~= nil and os == nil')())"), "true");
  EXPECT_EQ(eval("m", "type(load(''))"), "function");
  EXPECT_EQ(eval("m", "load('')()"), "nil");
  // The leading `=` tells Lua to use the rest of the chunk name as it is, hence `named:1:` in
  // front. pcall answers false and the message, and select(2, ...) keeps the message.
  EXPECT_EQ(eval("m", "select(2, pcall(load('error(\"x\")', '=named')))"), "named:1: x");
  // Each eval below that is meant to fail gets a freshly loaded mod, so no check depends on the
  // state an earlier failure left behind.
  ASSERT_TRUE(load("q", ""));
  EXPECT_TRUE(contains(eval("q", "load(12)"), "(load):1: unexpected symbol near '12'"))
      << "a number is compiled as its text";
  ASSERT_TRUE(load("n", ""));
  std::string incomplete = eval("n", "load('if true then')");
  EXPECT_TRUE(contains(incomplete, "errored in eval")) << incomplete;
  EXPECT_TRUE(contains(incomplete, "'end' expected")) << incomplete;
  ASSERT_TRUE(load("o", ""));
  std::string binary = eval("o", "load(string.dump(function() end))");
  EXPECT_TRUE(contains(binary, "load: binary chunks are not permitted")) << binary;
  ASSERT_TRUE(load("p", ""));
  // The doubled backslash leaves `\27` for Lua to decode, giving the escape byte that starts a
  // precompiled chunk. The four-byte signature alone is enough for the refusal.
  EXPECT_TRUE(contains(eval("p", "load('\\27Lua')"), "load: binary chunks are not permitted"));
}

TEST_F(LoadTest, RequireReadsFilesInsideTheModAfresh) {
  // `count` lives in the mod's environment and a/b.lua increments it, so the answers 1 and 2 also
  // show that a required file shares the mod's globals. The dot in 'a.b' stands for a directory
  // step.
  ASSERT_TRUE(load("m", "count = 0",
                   {{"a/b.lua", "count = count + 1 return {n = count}"},
                    {"plain.lua", "{ kind = 'constructor' }"},
                    {"stmts.lua", "local t = {} t.kind = 'statements' return t"}}));
  EXPECT_EQ(eval("m", "require('a.b').n"), "1");
  EXPECT_EQ(eval("m", "require('a.b').n"), "2") << "no cache: the file runs again";
  // A bare table constructor is not a valid Lua chunk, so require has to accept a file that is
  // just an expression as well as one made of statements.
  EXPECT_EQ(eval("m", "require('plain').kind"), "constructor");
  EXPECT_EQ(eval("m", "require('stmts').kind"), "statements");
  // The chunk is named by its canonical path (which Lua shortens from the front).
  ASSERT_TRUE(load("n", "", {{"bad.lua", "error('in file')"}}));
  std::string failed = eval("n", "require('bad')");
  EXPECT_TRUE(contains(failed, "/n/bad.lua:1: in file")) << failed;
  ASSERT_TRUE(load("o", "", {{"bad.lua", "error(debug_name())"}}));
  lua_State* L = vm_->state();
  ASSERT_TRUE(vm_->push_environment("o"));
  // Level 0 is this function and level 1 its caller, here the chunk of bad.lua. `source` holds the
  // full chunk name, where error messages show a shortened one.
  ASSERT_TRUE(lua::push_function(L, [](lua_State* S) -> lua::Result<int> {
    lua_Debug ar;
    if (lua_getstack(S, 1, &ar) == 0 || lua_getinfo(S, "S", &ar) == 0) return lua::fail("none");
    if (!lua::push_text(S, ar.source)) return lua::fail("push");
    return 1;
  }));
  // This must be in place before the require, since bad.lua looks up `debug_name` as a global of
  // its mod.
  ASSERT_TRUE(lua::set_field(L, -2, "debug_name"));
  lua_pop(L, 1);
  // The `@` marks a chunk name as a file name. The expected path is canonical too, as the root may
  // itself be reached through a symlink.
  EXPECT_TRUE(contains(eval("o", "require('bad')"),
                       fmt::format("@{}", std::filesystem::canonical(root_ / "o" / "bad.lua")
                                              .string())));
}

TEST_F(LoadTest, RequireRefusesEverythingOutsideTheModDirectory) {
  write_mod("outside", {{"x.lua", "return 'escaped'"}});
  std::filesystem::create_directories(root_ / "m");
  // The link's own path lies inside `m` while its target does not, so a check on the unresolved
  // path would let it through.
  std::filesystem::create_symlink(root_ / "outside" / "x.lua", root_ / "m" / "link.lua");
  struct Case {
    const char* name;
    const char* message;
  };
  // A missing file gets the same answer as one outside. In the last case Lua decodes `\0` into a
  // zero byte within the name, so only the tail of the message is compared.
  const Case cases[] = {
      {"../x", "require(\"../x\"): mod `m` may only require files inside its own directory"},
      {"link", "require(\"link\"): mod `m` may only require files inside its own directory"},
      {"missing", "require(\"missing\"): mod `m` may only require files inside its own directory"},
      {"a\\0b", "may only require files inside its own directory"},
  };
  for (const auto& c : cases) {
    make_vm(4u << 20, 1'000'000);
    ASSERT_TRUE(load("m", ""));
    std::string answer = eval("m", fmt::format("require(\"{}\")", c.name));
    EXPECT_TRUE(contains(answer, c.message)) << c.name << ": " << answer;
  }
  make_vm(4u << 20, 1'000'000);
  ASSERT_TRUE(load("m", "", {{"bin.lua", "\x1bLua"}}));
  EXPECT_TRUE(contains(eval("m", "require('bin')"),
                       "require(\"bin\"): binary chunks are not permitted"));
}

TEST_F(LoadTest, InitErrorsNameTheModNotItsDirectory) {
  // With different names for directory and id, the messages show which of the two they are built
  // from.
  auto dir = write_mod("folder_name", {{"init.lua", "error('early')"}});
  auto failed = vm_->load_mod("real_id", "error('early')", dir);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mod `real_id` errored in init.lua");
  EXPECT_TRUE(contains(failed.error().get<se::Runtime>()->detail, "real_id/init.lua:1: early"));
  EXPECT_TRUE(vm_->loaded_mods().empty()) << "a failed mod is not in the environment map";

  auto binary = vm_->load_mod("bin", "\x1bLuaT", dir);
  ASSERT_FALSE(binary);
  EXPECT_TRUE(binary.error().is<se::Runtime>());

  // The loop never ends by itself; the budget of 10,000 instructions is what returns control to
  // the test.
  make_vm(4u << 20, 10'000);
  auto spent = load("slow", "while true do end");
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().message(), "mod `slow` exceeded its instruction budget in init.lua");
}

TEST_F(LoadTest, GameLogWritesTheTextWithTheModId) {
  // The capture has to exist before the load, because the init code logs while it runs.
  log::Capture capture;
  ASSERT_TRUE(load("m", "game.log('hello there') game.log(7)"));
  EXPECT_TRUE(capture.contains("info \"hello there\" mod_id=m"));
  EXPECT_TRUE(capture.contains("info \"7\" mod_id=m"));
  std::string refused = eval("m", "game.log({})");
  EXPECT_TRUE(contains(refused, "log: expected a string, got table")) << refused;
}

TEST_F(LoadTest, TheHostsNotesLandInTheRegistry) {
  lua_State* L = vm_->state();
  vm_->set_world_options({});
  ASSERT_TRUE(lua::get_registry(L, "orrvik.world_options"));
  ASSERT_TRUE(lua_istable(L, -1));
  // A nil key asks lua_next for the first entry. On an empty table it pops the key and pushes
  // nothing, so one pop clears the stack.
  lua_pushnil(L);
  EXPECT_EQ(lua_next(L, -2), 0);
  lua_pop(L, 1);

  std::vector<std::pair<std::string, vm::OptionValue>> options = {
      {"m:size", std::string("large")}, {"m:caves", true}};
  vm_->set_world_options(options);
  ASSERT_TRUE(lua::get_registry(L, "orrvik.world_options"));
  ASSERT_TRUE(lua::get_field(L, -1, "m:size"));
  EXPECT_EQ(lua::to_text(L, -1).value(), "large");
  ASSERT_TRUE(lua::get_field(L, -2, "m:caves"));
  EXPECT_TRUE(lua_isboolean(L, -1) && lua_toboolean(L, -1));
  lua_pop(L, 3);

  std::vector<std::string> deps = {"base", "extra"};
  // Dependencies are stored as a set per mod, with the name as key and true as value; an empty
  // list still gives a table. Neither mod is loaded in this VM yet, so noting does not need a
  // loaded mod.
  vm_->note_dependencies("m", deps);
  vm_->note_dependencies("n", {});
  ASSERT_TRUE(lua::get_registry(L, "orrvik.deps"));
  ASSERT_TRUE(lua::get_field(L, -1, "m"));
  ASSERT_TRUE(lua::get_field(L, -1, "extra"));
  EXPECT_TRUE(lua_toboolean(L, -1));
  lua_pop(L, 2);
  ASSERT_TRUE(lua::get_field(L, -1, "n"));
  EXPECT_TRUE(lua_istable(L, -1));
  lua_pop(L, 2);

  ASSERT_TRUE(load("m", ""));
  ASSERT_TRUE(lua::get_registry(L, "orrvik.mod_dirs"));
  ASSERT_TRUE(lua::get_field(L, -1, "m"));
  EXPECT_EQ(lua::to_text(L, -1).value(), (root_ / "m").string());
  lua_pop(L, 2);
  // A value left over from one of the blocks above would show here.
  EXPECT_EQ(lua_gettop(L), 0);
}

}  // namespace
}  // namespace orrvik_core::script
