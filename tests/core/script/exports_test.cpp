// Cross-mod exports: who may read what, read-only views, wrappers that run as their owner,
// values handed back and passed on, and whose fault a failure is.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::BalancedHookFixture;

class ExportsTest : public BalancedHookFixture {
 protected:
  // Loads `id` after recording the ids it may read.
  void mod(const std::string& id, const std::vector<std::string>& deps, const std::string& init) {
    vm_->note_dependencies(id, deps);
    load_ok(id, init);
  }
  // Evaluates `expression` in `id` and answers its text, or the error text it raised.
  std::string try_in(const std::string& id, const std::string& expression) {
    return eval(id, "(function() local ok, v = pcall(function() return " + expression +
                        " end) if ok then return tostring(v) end return 'error: ' .. "
                        "tostring(v):gsub('^[^:]*:%d+: ', '') end)()");
  }
};

constexpr const char* kExporter = R"(
secret = 'a-global'
local data = {n = 3, list = {10, 20, 30}, nested = {deep = {x = 1}}, flag = true, s = 'text'}
data.list.count = 3
function data.get_secret() return secret end
function data.twice(v) return v * 2 end
function data.echo(...) return ... end
function data.write_into(t) t.written = 'by a' return t end
function data.call_back(f) local r = f(5) string.after_callback = 'ran' return r end
function data.boom() error('exporter broke') end
function data.spin() while true do end end
function data.hog() local t = {} for i = 1, 1e9 do t[i] = {} end end
game.export(data)
)";

TEST_F(ExportsTest, OnlyDeclaredDependenciesReadAnExport) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "");
  mod("c", {"x", "a"}, "");  // listed among others, as optional_depends also are
  mod("d", {}, "");
  mod("e", {"a", "z"}, "");
  EXPECT_EQ(eval("b", "game.exports('a').s"), "text");
  EXPECT_EQ(eval("c", "game.exports('a').n"), "3");
  EXPECT_EQ(eval("d", "tostring(game.exports('a'))"), "nil");
  EXPECT_EQ(eval("e", "tostring(game.exports('z'))"), "nil");  // exported nothing
  EXPECT_EQ(eval("b", "tostring(game.exports('nobody'))"), "nil");
  vm_->fault("a");
  EXPECT_EQ(eval("b", "tostring(game.exports('a'))"), "nil");
}

TEST_F(ExportsTest, ADependantReadsTheExportFromItsFirstLine) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "first = game.exports('a').n");
  EXPECT_EQ(eval("b", "first"), "3");
}

TEST_F(ExportsTest, ExportRefusals) {
  mod("a", {}, "game.export({})");
  EXPECT_EQ(
      try_in("a", "game.export({})"),
      "error: mod `a`: game.export was already called; export one table, built before you call it");
  EXPECT_NE(error_of("a", "game.export(5)").find("bad argument #1 to 'export'"), std::string::npos);
  mod("b", {}, "");
  ASSERT_TRUE(vm_->freeze());
  EXPECT_EQ(
      try_in("b", "game.export({})"),
      "error: mod `b`: game.export is for the registration window; the registries are frozen");
}

TEST_F(ExportsTest, AViewIsReadOnlyAndLeadsNowhereElse) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "v = game.exports('a')");
  struct Case {
    const char* expression;
    const char* want;
  };
  const Case cases[] = {
      {"v.list == v.list", "false"},  // a new view per read
      {"v.list[2] == v.list[2]", "true"},
      {"#v.list", "3"},
      {"v.nested.deep.x", "1"},
      {"rawget(v, 'n')", "nil"},
      {"next(v)", "nil"},
      {"rawlen(v)", "0"},
      {"getmetatable(v)", "exports are read-only"},
      {"setmetatable(v, {})", "error: cannot change a protected metatable"},
      {"secret", "nil"},
      {"v.get_secret()", "a-global"},  // runs as its owner
      {"v.flag", "true"},
      {"math.type(v.n)", "integer"},
      {"v.missing", "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(try_in("b", c.expression), c.want) << c.expression;
}

TEST_F(ExportsTest, ACoroutineCrossesNeitherWay) {
  mod("a", {},
      "local own = {x = 1} game.export{co = coroutine.create(function() "
      "coroutine.yield(own) end), get = function() return coroutine.running() end, "
      "take = function(co) return type(co) end, own = own}");
  mod("b", {"a"}, "v = game.exports('a')");
  const std::pair<const char*, const char*> cases[] = {
      {"v.co", "error: a coroutine of `a` cannot cross to `b`"},
      {"v.get()", "error: a coroutine of `a` cannot cross to `b`"},
      {"v.take(coroutine.create(print))", "error: a coroutine of `b` cannot cross to `a`"},
      {"(function() for k, x in pairs(v) do if k == 'co' then return x end end end)()",
       "error: a coroutine of `a` cannot cross to `b`"},
  };
  for (const auto& [expression, want] : cases)
    EXPECT_EQ(try_in("b", expression), want) << expression;
  EXPECT_EQ(try_in("b", "v.own.x"), "1");
  EXPECT_FALSE(vm_->is_faulted("a"));
}

TEST_F(ExportsTest, WritingAViewNamesTheOwnerAndTheKey) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "v = game.exports('a')");
  const std::pair<const char*, const char*> cases[] = {
      {"(function() v.k = 1 end)()", "String(\"k\")"},
      {"(function() v[3] = 1 end)()", "Integer(3)"},
      {"(function() v[1.5] = 1 end)()", "Number(1.5)"},
      {"(function() v[true] = 1 end)()", "Boolean(true)"},
      {"(function() v[nil] = 1 end)()", "Nil"},
      {"(function() v.nested.deep.x = 2 end)()", "String(\"x\")"},
      {"(function() v.list[1] = 0 end)()", "Integer(1)"},
  };
  for (const auto& [expression, key] : cases)
    EXPECT_EQ(try_in("b", expression),
              fmt::format("error: the exports of `a` are read-only (writing {})", key))
        << expression;
  EXPECT_EQ(try_in("b", "v.nested.deep.x"), "1");  // unchanged
}

TEST_F(ExportsTest, PairsWalksASnapshotAndIpairsTheArray) {
  mod("a", {},
      "t = {list = {10, 20, 30}, sub = {}} "
      "function t.grow() for i = 1, 10 do t['k' .. i] = i end end game.export(t)");
  mod("b", {"a"}, "v = game.exports('a')");
  EXPECT_EQ(eval("b",
                 "(function() local keys = {} for k, x in pairs(v) do keys[#keys + 1] = k .. '=' "
                 ".. type(x) .. ':' .. tostring(getmetatable(x)) end table.sort(keys) "
                 "return table.concat(keys, ',') end)()"),
            "grow=function:nil,list=table:exports are read-only,sub=table:exports are read-only");
  EXPECT_EQ(eval("b",
                 "(function() local s = 0 for i, x in ipairs(v.list) do s = s + i * x end "
                 "return s end)()"),
            "140");
  // The owner's table grows during a walk: the walk sees the entries of its start.
  const char* count =
      "(function() local n = 0 for k in pairs(v) do v.grow() n = n + 1 end "
      "return n end)()";
  EXPECT_EQ(eval("b", count), "3");
  EXPECT_EQ(eval("b", count), "13");
  ASSERT_EQ(eval("a", "(function() t.list[4] = 40 return #t.list end)()"), "4");
  EXPECT_EQ(eval("b", "#v.list"), "4");  // the owner's live table
}

// Keys are crossed like values: a table or function the owner uses as a key reaches the
// reader as a view or wrapper, never as the owner's writable table; it still finds its
// entry.
TEST_F(ExportsTest, KeysArriveCrossedAndStillFindTheirEntries) {
  mod("a", {}, "key = {name = 'k'} t = {[key] = 'found', [print] = 'fn'} game.export(t)");
  mod("b", {"a"}, "v = game.exports('a')");
  EXPECT_EQ(eval("b",
                 "(function() for k, x in pairs(v) do if type(k) == 'table' then "
                 "local ok, e = pcall(function() k.name = 'changed' end) "
                 "return tostring(getmetatable(k)) .. '|' .. k.name .. '|' .. v[k] end end end)()"),
            "exports are read-only|k|found");
  EXPECT_EQ(eval("a", "key.name"), "k");
  EXPECT_EQ(eval("b",
                 "(function() for k, x in pairs(v) do if type(k) == 'function' then "
                 "return v[k] end end end)()"),
            "fn");
}

TEST_F(ExportsTest, ValuesHandedBackArriveAsTheirOwnersOwn) {
  mod("a", {}, kExporter);
  mod("c", {"a"},
      "game.export({take = function(t) "
      "return (select(2, pcall(function() t.z = 1 end)):gsub('^[^:]*:%d+: ', '')) end})");
  mod("b", {"a", "c"}, "v = game.exports('a') mine = {}");
  // Handed back, b's table is b's own again, and writable.
  EXPECT_EQ(try_in("b", "v.echo(mine) == mine"), "true");
  EXPECT_EQ(try_in("b", "(function() local t = v.echo(mine) t.x = 1 return mine.x end)()"), "1");
  EXPECT_EQ(try_in("b", "v.twice(21)"), "42");
  EXPECT_EQ(try_in("b", "select('#', v.echo(1, 'two', true, nil))"), "4");
  EXPECT_EQ(try_in("b", "v.echo(v.list) == v.list"), "false");  // fresh views both
  EXPECT_EQ(try_in("b", "v.echo(v.list)[3]"), "30");
  // A view of a's table passed on to c reaches c as a view owned by a.
  EXPECT_EQ(try_in("b", "game.exports('c').take(v.list)"),
            "the exports of `a` are read-only (writing String(\"z\"))");
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{}));
  // b's table reaches a as a view: a's write into it fails, and that is a's failure.
  EXPECT_EQ(try_in("b", "tostring((v.write_into(mine)))"), "nil");
  EXPECT_EQ(try_in("b", "tostring(mine.written)"), "nil");
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"a"}));
}

// Each view or wrapper holds its own record, which the crossing table keeps only weakly:
// one that lives on through full collections still stands for what it crossed.
TEST_F(ExportsTest, ViewsAndWrappersKeepWhatTheyStandForThroughCollections) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "v = game.exports('a') list = v.list write = v.write_into");
  ASSERT_EQ(eval("b", "(function() collectgarbage() collectgarbage() return 1 end)()"), "1");
  // Handed back, the view is a's own table again, which a may write.
  EXPECT_EQ(try_in("b", "write(list).written"), "by a");
  // Handed back, the wrapper is a's own function again: a answers it crossed anew.
  EXPECT_EQ(try_in("b", "v.echo(write) == write"), "false");
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{}));
}

TEST_F(ExportsTest, AFailingExportedFunctionDisablesItsOwnerNotTheCaller) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "v = game.exports('a') f = v.twice");
  log::Capture capture;
  EXPECT_EQ(try_in("b", "select('#', v.boom())"), "0");
  EXPECT_TRUE(vm_->is_faulted("a"));
  EXPECT_FALSE(vm_->is_faulted("b"));
  EXPECT_EQ(capture.count("error disabling mod after a failure in a function it exported "
                          "mod_id=a caller=b"),
            1u);
  EXPECT_EQ(try_in("b", "select('#', f(2))"), "0");  // wrappers already handed out stop
  EXPECT_EQ(try_in("b", "tostring(game.exports('a'))"), "nil");
  EXPECT_EQ(try_in("b", "v.s"), "text");  // views already handed out stay readable
}

TEST_F(ExportsTest, AFailingCallbackDisablesTheModItCameFrom) {
  mod("a", {}, kExporter);
  mod("b", {"a"}, "v = game.exports('a')");
  EXPECT_EQ(try_in("b", "v.call_back(function(x) return x + 1 end)"), "6");
  // b's own pcall cannot keep b running, and a's call is cut short without blame.
  const std::string failed =
      try_in("b", "select('#', v.call_back(function() error('callback broke') end))");
  EXPECT_TRUE(failed.starts_with("error: mod `b` errored in eval | ")) << failed;
  EXPECT_NE(failed.find("callback broke"), std::string::npos) << failed;
  EXPECT_TRUE(vm_->is_faulted("b"));
  EXPECT_FALSE(vm_->is_faulted("a"));
}

// A library whose exported functions read what their caller hands them: the caller's
// metamethods and callbacks run inside the library's code.
constexpr const char* kLibrary = R"(
local lib = {}
function lib.sum(t) local s = 0 for i = 1, t.n do s = s + t[i] end return s end
function lib.map(t, f) local out = {} for i = 1, #t do out[i] = f(t[i]) + 1 end return out end
function lib.twice(x) return x * 2 end
function lib.boom() error('library broke') end
game.export(lib)
)";

// A mod that hands the library something of its own that fails (`evil`), then goes on.
constexpr const char* kEvilTemplate = R"(
local lib = game.exports('a_lib')
game.register_on_tick(function()
  local ok = pcall(function() {} end)
  game.log('b_evil ran on after its failure, caught: ' .. tostring(ok))
end)
)";

constexpr const char* kHonest = R"(
local lib = game.exports('a_lib')
game.register_on_tick(function()
  local now = game.exports('a_lib')
  game.log('c_honest sees a_lib: ' .. tostring(now ~= nil) .. ' sum ' ..
           tostring(lib.sum({n = 2, 20, 22})))
end)
)";

// b_evil, a_lib and c_honest: whatever b_evil's own code makes fail inside a_lib, the fault
// is b_evil's; a_lib stays for c_honest, and nothing more of b_evil runs in that tick.
TEST_F(ExportsTest, AFailureACallerHandsInIsTheCallersNotTheLibrarys) {
  struct Case {
    const char* name;
    const char* call;   // b_evil's call into the library
    const char* cause;  // what the fault note quotes
  };
  const Case cases[] = {
      {"a raising __index", "lib.sum(setmetatable({}, {__index = function() error('evil') end}))",
       "b_evil/init.lua:4: evil"},
      {"__index as the error function", "lib.sum(setmetatable({}, {__index = error}))",
       "bad argument #2 to 'error'"},
      {"a raising callback", "lib.map({1, 2}, function() error('evil') end)",
       "b_evil/init.lua:4: evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_vm(4u << 20, 1'000'000);
    mod("a_lib", {}, kLibrary);
    std::string evil = kEvilTemplate;
    evil.replace(evil.find("{}"), 2, c.call);
    mod("b_evil", {"a_lib"}, evil);
    mod("c_honest", {"a_lib"}, kHonest);
    log::Capture capture;
    auto reports = vm_->tick(1);
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->size(), 1u);
    EXPECT_EQ((*reports)[0].mod_id, "b_evil");
    EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"b_evil"}));
    EXPECT_EQ(capture.count("b_evil ran on"), 0u);
    EXPECT_EQ(capture.count("c_honest sees a_lib: true sum 42"), 1u);
    auto note = vm_->fault_notes()->first("b_evil");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->starts_with("mod `b_evil` errored in a call from `a_lib`: ")) << *note;
    EXPECT_NE(note->find(c.cause), std::string::npos) << *note;
    EXPECT_EQ(vm_->fault_notes()->first("a_lib"), std::nullopt);
  }
}

// The library's own failure is the library's: its later calls in the same entry answer
// nothing at once, and its own hooks run no more.
TEST_F(ExportsTest, AFaultedLibraryRunsNoMoreInTheEntry) {
  mod("a_lib", {}, std::string(kLibrary) +
                       "game.register_on_tick(function() game.log('a_lib ticked') end)");
  mod("b", {"a_lib"},
      "local lib = game.exports('a_lib') "
      "game.register_on_tick(function() lib.boom() "
      "game.log('twice answers ' .. tostring((lib.twice(2)))) end)");
  log::Capture capture;
  auto reports = vm_->tick(1);
  ASSERT_TRUE(reports);
  EXPECT_TRUE(reports->empty());
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"a_lib"}));
  EXPECT_EQ(capture.count("twice answers nil"), 1u);
  EXPECT_EQ(capture.count("a_lib ticked"), 1u);  // before b's call, not after
  EXPECT_EQ(vm_->fault_notes()->first("a_lib"),
            "mod `a_lib` errored in a call from `b`: a_lib/init.lua:6: library broke");
  ASSERT_TRUE(vm_->tick(1));
  EXPECT_EQ(capture.count("a_lib ticked"), 1u);
}

// A caller's budget or memory running out inside an exported function is the caller's:
// the error goes on to the caller's entry, which fails with it, and the exporter stays.
TEST_F(ExportsTest, BudgetAndMemoryErrorsInAWrapperAreTheCallers) {
  make_vm(8u << 20, 200'000);
  mod("a", {}, kExporter);
  mod("b", {"a"},
      "v = game.exports('a') "
      "game.register_on_tick(function() pcall(v.spin) end)");
  auto reports = vm_->tick(1);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].mod_id, "b");
  EXPECT_EQ((*reports)[0].error.message(), "mod `b` exceeded its instruction budget in on_tick");
  EXPECT_FALSE(vm_->is_faulted("a"));

  make_vm(4u << 20, 100'000'000);
  mod("a", {}, kExporter);
  mod("b", {"a"},
      "v = game.exports('a') "
      "game.register_on_tick(function() v.hog() end)");
  reports = vm_->tick(1);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].mod_id, "b");
  EXPECT_EQ((*reports)[0].error.message(), "mod `b` exceeded the script memory limit in on_tick");
  EXPECT_FALSE(vm_->is_faulted("a"));
}

}  // namespace
}  // namespace orrvik_core::script
