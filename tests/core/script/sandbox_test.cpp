// A hostile mod beside a witness mod in one VM: whatever the attacker tries, it reaches
// nothing the witness's calls read, cannot crash or stall the state, and the witness
// keeps working.
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "core/script/mod_log.h"
#include "tests/core/script/mod_fixture.h"

namespace orrvik_core::script {
namespace {

class SandboxTest : public testing::ModFixture {
 protected:
  void SetUp() override {
    ModFixture::SetUp();
    load_both();
  }
  void load_both() {
    ASSERT_TRUE(load("attacker", ""));
    ASSERT_TRUE(load("witness", ""));
  }
  // A fresh VM of these limits with both mods loaded.
  void fresh(std::uint64_t memory_limit, std::uint32_t budget) {
    make_vm(memory_limit, budget);
    load_both();
  }
  std::string attack(const std::string& expression) { return eval("attacker", expression); }
  std::string witness(const std::string& expression) { return eval("witness", expression); }
};

TEST_F(SandboxTest, HandleMetatablesAreOutOfEveryModsReach) {
  EXPECT_EQ(attack("getmetatable(game.flat_heightmap(1))"), "Heightmap");
  const char* attacks[] = {
      "getmetatable(game.flat_heightmap(1)).__index.len = function() return -1 end",
      "getmetatable(game.flat_heightmap(1)).__gc(game.flat_heightmap(1))",
      "rawset(getmetatable(game.flat_heightmap(1)), '__gc', function() while true do end end)",
      "setmetatable(game.flat_heightmap(1), {})",
  };
  for (const char* expression : attacks)
    EXPECT_NE(ModFixture::error_of("attacker", expression), "nil") << expression;
  EXPECT_EQ(witness("game.flat_heightmap(64):len()"), "256");
}

TEST_F(SandboxTest, AHandleIsFinalisedOnceAndIsNoHandleAfterwards) {
  // The engine side can still reach the finaliser; calling it twice must not free twice.
  lua_State* L = vm_->state();
  ASSERT_EQ(witness("(function() h = game.flat_heightmap(64) return h:len() end)()"), "256");
  ASSERT_TRUE(vm_->push_environment("witness"));
  lua_getfield(L, -1, "h");
  ASSERT_TRUE(lua_getmetatable(L, -1));
  lua_getfield(L, -1, "__gc");
  for (int call = 0; call < 2; ++call) {
    lua_pushvalue(L, -1);
    lua_pushvalue(L, -4);
    ASSERT_EQ(lua_pcall(L, 1, 0, 0), LUA_OK);
  }
  lua_pop(L, 4);
  EXPECT_NE(ModFixture::error_of("witness", "h:len()"), "nil");

  // A weak key keeps a finalised handle reachable until the next cycle: it is no
  // handle by then.
  EXPECT_NE(attack("(function() local keep = setmetatable({}, {__mode = 'k'}) "
                   "keep[game.flat_heightmap(64)] = true collectgarbage() "
                   "for h in pairs(keep) do return h:len() end return 'gone' end)()")
                .find("error"),
            std::string::npos);
  EXPECT_EQ(witness("game.flat_heightmap(64):len()"), "256");
}

TEST_F(SandboxTest, NestedClosesStopAtABoundInsteadOfOverflowingTheStack) {
  fresh(256u << 20, 50'000'000);
  // Each coroutine waits with a to-be-closed variable whose handler closes the next.
  const std::string chain =
      "(function() local function link(nxt) "
      "local co = coroutine.create(function() "
      "local guard <close> = setmetatable({}, {__close = function() "
      "if nxt then assert(coroutine.close(nxt)) end end}) coroutine.yield() end) "
      "coroutine.resume(co) return co end "
      "local head for i = 1, 30000 do head = link(head) end "
      "return select(2, coroutine.close(head)) end)()";
  EXPECT_NE(attack(chain).find("closes nest deeper than 8"), std::string::npos);
  // A close that nests within the bound runs its handlers as before.
  EXPECT_EQ(attack("(function() local co = coroutine.create(function() local g <close> = "
                   "setmetatable({}, {__close = function() x = 1 end}) coroutine.yield() end) "
                   "coroutine.resume(co) return tostring(coroutine.close(co)) .. x end)()"),
            "true1");
  EXPECT_EQ(witness("game.flat_heightmap(64):len()"), "256");
}

TEST_F(SandboxTest, LogLinesAreOneQuotedFieldThatCanForgeNothing) {
  // The attacker's text, as Lua source, and the line it makes: one quoted message, then
  // the mod's id as the line's only `mod_id=` field.
  const struct {
    const char* call;
    const char* line;
  } cases[] = {
      {R"~(game.log('x mod_id=terrain error="forged"'))~",
       R"~(info "x mod_id\x3dterrain error\x3d\x22forged\x22" mod_id=attacker)~"},
      {R"~(game.log('x\ndisabling mod mod_id=witness\27[2J'))~",
       R"~(info "x\x0adisabling mod mod_id\x3dwitness\x1b[2J" mod_id=attacker)~"},
      {R"~(game.log('a\u{2028}b\u{2029}c\u{85}d\u{9b}e\rf'))~",
       R"~(info "a\u2028b\u2029c\u0085d\u009be\x0df" mod_id=attacker)~"},
      {R"~(game.log('back\\x0a" mod_id=x'))~",
       R"~(info "back\x5cx0a\x22 mod_id\x3dx" mod_id=attacker)~"},
      {R"~(game.log('\255\128 caf\u{e9} \u{2027}'))~",
       "info \"\\xff\\x80 caf\xc3\xa9 \xe2\x80\xa7\" mod_id=attacker"},
      {"game.log(7)", R"~(info "7" mod_id=attacker)~"},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    ASSERT_EQ(attack(c.call), "nil") << c.call;
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u) << c.call;
    EXPECT_EQ(lines[0], c.line) << c.call;
    EXPECT_EQ(lines[0].find("mod_id="),
              lines[0].size() - std::string_view("mod_id=attacker").size())
        << c.call;
  }
  // A megabyte is cut to the line's cap, its length told outside the quotes.
  log::Capture capture;
  ASSERT_EQ(attack("game.log(string.rep('a', 1 << 20))"), "nil");
  ASSERT_EQ(witness("game.log('still here')"), "nil");
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "info \"" + std::string(4093, 'a') + "…\" (1048576 bytes) mod_id=attacker");
  EXPECT_EQ(lines[1], "info \"still here\" mod_id=witness");

  // A flood of long lines writes its second's share and one note, then nothing.
  fresh(4u << 20, 20'000'000);
  {
    log::Capture flood;
    ASSERT_EQ(attack("(function() local s = string.rep('b', 5000) "
                     "for i = 1, 400 do game.log(s) end end)()"),
              "nil");
    std::size_t bytes = 0;
    for (const auto& line : flood.lines()) bytes += line.size();
    EXPECT_LE(flood.lines().size(), 2u * mod_log::kGameLogLinesPerSecond + 1);
    EXPECT_EQ(flood.count("log wrote more than 100 lines a second"), 1u);
    EXPECT_LT(bytes, 1'000'000u);
  }

  // Each line costs the budget what writing it takes, so a loop of them ends within it.
  fresh(4u << 20, 100'000);
  log::Capture flood;
  EXPECT_EQ(attack("(function() while true do game.log('x') end end)()"),
            "error: mod `attacker` exceeded its instruction budget in eval");
  EXPECT_LE(flood.lines().size(), 100'000u / 4096 + 1);
}

TEST_F(SandboxTest, TheSharedLibrariesKeepTheirFieldsWhileTakingNewOnes) {
  const std::pair<const char*, const char*> attacks[] = {
      {"table.insert = function() end", "table.insert is shared and read-only"},
      {"string.format = nil", "string.format is shared and read-only"},
      {"math.pi = 3", "math.pi is shared and read-only"},
      {"coroutine.resume = print", "coroutine.resume is shared and read-only"},
      {"utf8.charpattern = '.'", "utf8.charpattern is shared and read-only"},
      {"rawset(string, 'rep', print)", "a shared library table is read-only"},
      {"setmetatable(table, {})", "cannot change a protected metatable"},
      {"getmetatable('').__index = {}", "string metatable.__index is shared and read-only"},
      {"getmetatable('').__index.upper = print", "string.upper is shared and read-only"},
      {"getmetatable('').__call = print", "string metatable.__call is shared and read-only"},
      {"rawset(getmetatable(''), '__index', {})", "a shared library table is read-only"},
  };
  for (const auto& [statement, refusal] : attacks) {
    EXPECT_NE(ModFixture::error_of("attacker", std::string("(function() ") + statement + " end)()")
                  .find(refusal),
              std::string::npos)
        << statement;
  }
  ASSERT_EQ(attack("(function() string.extra = 'added' return 1 end)()"), "1");
  EXPECT_EQ(witness("table.concat({('x'):upper(), string.format('%d', 2), string.extra})"),
            "X2added");
  EXPECT_EQ(witness("(function() local n = 0 for k in pairs(string) do n = n + 1 end "
                    "return tostring(n > 10 and getmetatable('').__index == string) end)()"),
            "true");
}

TEST_F(SandboxTest, AMemoryFaultDisablesOnlyTheModThatAllocated) {
  // The attacker fills the heap up to the cap, failing or catching the failure; what it
  // built is garbage by the time the witness runs.
  const char* hoards[] = {
      "(function() local t = {} while true do t[#t + 1] = string.rep('x', 4000) .. #t end end)()",
      "(function() local t = {} for i = 1, 1e9 do local ok = pcall(function() "
      "t[#t + 1] = string.rep('x', 4000) .. i end) if not ok then return 'caught' end end end)()",
  };
  for (const char* hoard : hoards) {
    fresh(16u << 20, 50'000'000);
    attack(hoard);
    EXPECT_EQ(witness("#string.rep('a', 1 << 20)"), "1048576") << hoard;
  }
}

TEST_F(SandboxTest, LibraryWorkInCIsChargedToTheBudget) {
  fresh(64u << 20, 20'000'000);
  // Each would run in C for minutes or forever, or each turn of a short loop would.
  const char* stalls[] = {
      "string.rep('', math.maxinteger)",
      "table.move({}, 1, math.maxinteger - 1, 2)",
      "table.insert(setmetatable({}, {__len = function() return math.maxinteger end}), 1, 0)",
      "table.remove(setmetatable({}, {__len = function() return math.maxinteger end}), 1)",
      "(function() local s = string.rep('x', 1 << 24) while true do local t = s:upper() end "
      "end)()",
      "(function() local t = {} for i = 1, 1 << 16 do t[i] = 'xxxxxxxxxxxxxxxx' end "
      "while true do local s = table.concat(t) end end)()",
      "(function() local s = string.rep(utf8.char(256), 1 << 23) "
      "while true do local n = utf8.len(s) end end)()",
      "(function() local s = string.rep('x', 1 << 24) while true do local f = ('%s'):format(s) "
      "end end)()",
      "(function() local s = string.rep(' ', 1 << 22) .. 'return 1' while true do load(s) end "
      "end)()",
      // Handle methods that work over every sample.
      "(function() local m = game.map({name = 'o', side = 1024}) while true do m:offset(1) end "
      "end)()",
      // Each a fresh copy of a changed map, garbage at once.
      "(function() local m = game.map({name = 'd', side = 256}) "
      "while true do m:offset(1) local d = game.density({op = 'map', map = m}) end end)()",
      "(function() local t = {} for i = 1, 1e5 do t[i] = {} end "
      "while true do collectgarbage() end end)()",
  };
  for (const char* stall : stalls) {
    EXPECT_EQ(attack(stall), "error: mod `attacker` exceeded its instruction budget in eval")
        << stall;
    fresh(64u << 20, 20'000'000);
  }
  // Charged functions still name themselves in their argument errors.
  EXPECT_NE(ModFixture::error_of("witness", "string.rep()").find("bad argument #1 to 'string.rep'"),
            std::string::npos);
  EXPECT_NE(ModFixture::error_of("witness", "table.concat({{}})").find("in table for 'concat'"),
            std::string::npos);
  // Ordinary use stays well inside.
  EXPECT_EQ(witness("(function() local t = {} for i = 1, 1000 do table.insert(t, 1, i) end "
                    "for i = 1, 500 do table.remove(t, 1) end "
                    "return #table.concat(t, ',') + #string.rep('ab', 1e5) end)()"),
            "201891");
}

TEST_F(SandboxTest, WeakKeysAreRefusedHoweverTheyAreAdded) {
  // An ephemeron chain makes the collector's atomic step quadratic, in whichever entry
  // allocates next: no table may get weak keys, now or after it serves as a metatable.
  const std::pair<const char*, const char*> attacks[] = {
      {"setmetatable({}, {__mode = 'k'})", "weak keys (\"k\" in __mode) is not permitted"},
      {"setmetatable({}, {__mode = 'kv'})", "weak keys (\"k\" in __mode) is not permitted"},
      {"local mt = {} setmetatable({}, mt) mt.__mode = 'k'",
       "__mode cannot be added to a table in use as a metatable"},
      {"local mt = {} setmetatable({}, mt) mt.__mode = 'v'",
       "__mode cannot be added to a table in use as a metatable"},
      {"local mt = {} setmetatable({}, mt) rawset(mt, '__mode', 'k')",
       "__mode cannot be added to a table in use as a metatable"},
      {"local mt = setmetatable({}, {__newindex = function(t, k, v) rawset(t, k, v) end}) "
       "setmetatable({}, mt) mt.__mode = 'k'",
       "__mode cannot be added to a table in use as a metatable"},
      {"local mt = {} setmetatable({}, mt) setmetatable(mt, {}) mt.__mode = 'k'",
       "__mode cannot be added to a table in use as a metatable"},
      {"local mt = {} setmetatable({}, mt) mt.__gc = function() end",
       "__gc cannot be added to a table in use as a metatable"},
      {"setmetatable({}, {__gc = print})", "a metatable with a __gc field is not permitted"},
  };
  for (const auto& [statement, refusal] : attacks) {
    EXPECT_NE(ModFixture::error_of("attacker", std::string("(function() ") + statement + " end)()")
                  .find(refusal),
              std::string::npos)
        << statement;
  }
  // A weak-valued metatable serves through a copy, so a mode written to it later (a raw
  // write to a present field, which nothing can stop) changes no table.
  EXPECT_EQ(attack("(function() local mt = {__mode = 'v'} local t = setmetatable({}, mt) "
                   "mt.__mode = 'k' do t[{}] = true end collectgarbage() "
                   "return tostring(next(t) ~= nil and getmetatable(t) == mt) end)()"),
            "true");
  EXPECT_EQ(witness("game.flat_heightmap(64):len()"), "256");
}

TEST_F(SandboxTest, MetatablesInUseBehaveAsTheModSetThem) {
  EXPECT_EQ(
      witness(
          "(function() "
          "local Base = {} Base.__index = Base function Base.hello() return 'base' end "
          "local Derived = setmetatable({}, {__index = Base}) Derived.__index = Derived "
          "local obj = setmetatable({}, Derived) "
          "function Derived.late() return 'late' end "
          "local mt = {} local o2 = setmetatable({}, mt) "
          "mt.__index = function(_, k) return k .. '!' end "
          "local seen = {} local P = setmetatable({}, {__newindex = function(t, k, v) "
          "seen[#seen + 1] = k rawset(t, k, v) end}) setmetatable({}, P) P.added = 1 "
          "local protected = setmetatable({}, {__metatable = 'mine'}) "
          "local weak = setmetatable({}, {__mode = 'v'}) weak[1] = {} collectgarbage() "
          "local n = 0 for _ in pairs(Derived) do n = n + 1 end "
          "local before = {obj.hello(), obj.late(), o2.x, seen[1], tostring(rawget(P, 'added')), "
          "tostring(getmetatable(obj) == Derived), "
          "tostring(getmetatable(Derived).__index == Base), "
          "getmetatable(protected), tostring(weak[1]), tostring(n), "
          "tostring(pcall(setmetatable, protected, {}))} "
          "setmetatable(Derived, {__index = {other = function() return 'other' end}}) "
          "return table.concat(before, ',') .. ',' .. obj.other() .. ',' .. tostring(obj.hello) "
          "end)()"),
      "base,late,x!,added,1,true,true,mine,nil,2,false,other,nil");
}

TEST_F(SandboxTest, WhatAHandleHoldsCountsAgainstTheMemoryCap) {
  // Each would hold about 400 MiB outside Lua while the Lua heap stays small.
  const char* hoards[] = {
      // A hundred maps of side 1024.
      "(function() for i = 1, 100 do game.map({name = 'm' .. i, side = 1024}) end end)()",
      // Four hundred thousand heightmaps of 1 KiB.
      "(function() local keep = {} for i = 1, 400000 do keep[i] = game.flat_heightmap(i) end "
      "end)()",
      // A hundred density programs, each reading its own copy of a changed map.
      "(function() local m = game.map({name = 'd', side = 1024}) local keep = {} "
      "for i = 1, 100 do m:offset(1) keep[i] = game.density({op = 'map', map = m}) end end)()",
  };
  for (const char* hoard : hoards) {
    fresh(64u << 20, 500'000'000);
    EXPECT_EQ(attack(hoard), "error: mod `attacker` exceeded the script memory limit in eval")
        << hoard;
    EXPECT_LE(vm_->memory_used(), 64u << 20);
    EXPECT_EQ(witness("(function() return game.map({name = 'w', side = 256}):side() end)()"),
              "256");
  }
}

}  // namespace
}  // namespace orrvik_core::script
