// The cost table: every engine function a script can reach declares a cost, and the heavy
// ones, called in a loop at their worst, end by the count within the entry's bound.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <utility>
#include <string>
#include <vector>

#include "core/hud/frame.h"
#include "core/rules/plan_access.h"
#include "core/script/budget.h"
#include "core/script/engine_costs.h"
#include "core/script/hud_vm/hud_table.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/buffer_handle.h"
#include "core/script/lua_vm/density_handle.h"
#include "core/script/lua_vm/heightmap.h"
#include "core/script/lua_vm/map_handle.h"
#include "core/script/lua_vm/schematic_handle.h"
#include "core/script/lua_vm/stream_handle.h"
#include "core/script/lua_vm/vm.h"
#include "core/script/sandbox.h"
#include "core/world/plan.h"
#include "tests/core/script/mod_fixture.h"
#include "tests/core/support/thread_clock.h"

namespace orrvik_core::script {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Notes the function on top, named `name`, in `seen`, and in `undeclared` unless it charges
// by its row: an engine function's or a wrapped library function's own, or a row the count
// hook pays for (the only kind that leaves its function as it is).
void note_function(lua_State* L, const std::string& name, std::set<std::string>& seen,
                   std::vector<std::string>& undeclared) {
  seen.insert(name);
  const engine_costs::Cost* cost = lua::declared_cost(L, -1);
  if (cost == nullptr) cost = sandbox::declared_cost(L, -1);
  if (cost != nullptr) {
    EXPECT_EQ(cost->name, name);
    return;
  }
  const engine_costs::Cost* row = engine_costs::find(name);
  if (row == nullptr || row->rule != engine_costs::Rule::kCall) undeclared.push_back(name);
}

// Walks the table on top (named `prefix`) and its tables, depth first: each function's
// qualified name into `seen`, and into `undeclared` when it declares no cost.
void walk(lua_State* L, const std::string& prefix, int depth, std::set<std::string>& seen,
          std::vector<std::string>& undeclared) {
  const int table = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    if (lua_type(L, -2) == LUA_TSTRING) {
      const std::string name = prefix + "." + lua_tostring(L, -2);
      if (lua_type(L, -1) == LUA_TFUNCTION) {
        note_function(L, name, seen, undeclared);
      } else if (lua_type(L, -1) == LUA_TTABLE && depth < 2) {
        walk(L, name, depth + 1, seen, undeclared);
      }
    }
    lua_pop(L, 1);
  }
}

// Walks a mod's environment on top: its base functions, and those of the libraries it
// reaches (each a sealed proxy, read through to the table behind it).
void walk_libraries(lua_State* L, std::set<std::string>& seen,
                    std::vector<std::string>& undeclared) {
  const std::set<std::string> libraries = {"string", "table", "math", "utf8", "coroutine"};
  const int env = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, env) != 0) {
    const std::string key = lua_type(L, -2) == LUA_TSTRING ? lua_tostring(L, -2) : "";
    if (lua_type(L, -1) == LUA_TFUNCTION) {
      note_function(L, key, seen, undeclared);
    } else if (libraries.contains(key)) {
      ASSERT_TRUE(lua_getmetatable(L, -1)) << key << " is no sealed library";
      lua_getfield(L, -1, "__index");
      walk(L, key, 2, seen, undeclared);
      lua_pop(L, 2);
    }
    lua_pop(L, 1);
  }
}

class EngineCosts : public testing::OneModFixture {
 protected:
  // What one run of `call` costs, after `setup` ran as an entry of its own: read from the
  // budget of an arming around it.
  std::uint64_t charged(const std::string& setup, const std::string& call) {
    lua_State* L = vm_->state();
    EXPECT_EQ(run("(function() " + setup + " end)()"), "nil");
    EXPECT_TRUE(vm_->push_environment("m"));
    std::string chunk = "return function() " + call + " end";
    EXPECT_TRUE(lua::compile(L, chunk, "=cost", -1));
    lua_remove(L, -2);
    EXPECT_TRUE(lua::call(L, 0, 1));
    EXPECT_TRUE(budget::arm(L, UINT32_MAX));
    auto called = lua::call(L, 0, 0);
    const std::uint64_t used = UINT32_MAX - budget::remaining(L);
    budget::disarm(L);
    EXPECT_TRUE(called) << called.error().text;
    return used;
  }
};

TEST_F(EngineCosts, EveryFunctionAScriptCanReachDeclaresItsCost) {
  std::set<std::string> seen;
  std::vector<std::string> undeclared;
  lua_State* L = vm_->state();
  // A mod's `game` table: the generation VMs load mods into the same table.
  ASSERT_TRUE(vm_->push_environment("m"));
  lua_getfield(L, -1, "game");
  ASSERT_TRUE(lua_istable(L, -1));
  walk(L, "game", 0, seen, undeclared);
  lua_pop(L, 1);
  // The base functions and libraries every mod's environment holds (the HUD VM's are a
  // part of them, guarded and charged by the same sandbox).
  walk_libraries(L, seen, undeclared);
  lua_pop(L, 1);
  for (const char* sample : {"string.rep", "table.concat", "collectgarbage", "math.floor", "select"})
    EXPECT_TRUE(seen.contains(sample)) << sample;

  // The HUD VM's `hud` table.
  hud::frame::Frame frame;
  lua_newtable(L);
  ASSERT_TRUE(hud_vm::push_hud_table(L, -1, frame, "m"));
  walk(L, "hud", 0, seen, undeclared);
  lua_pop(L, 2);

  // Every handle type's methods.
  for (const lua::HandleType* type :
       {&lua_vm::MapHandle::type(), &lua_vm::BufferHandle::type(), &lua_vm::DensityHandle::type(),
        &lua_vm::SchematicHandle::type(), &lua_vm::Heightmap::type(),
        &lua_vm::StreamHandle::type()}) {
    for (const lua::Method& method : type->methods) {
      const std::string name = std::string(type->name) + "." + std::string(method.name);
      seen.insert(name);
      if (engine_costs::find(name) == nullptr) undeclared.push_back(name);
    }
  }
  std::string listed;
  for (const std::string& name : undeclared) listed += name + " ";
  EXPECT_THAT(undeclared, IsEmpty()) << "declare a cost for: " << listed;
  EXPECT_GT(seen.size(), 250u);  // the walk reached the tables

  // No row outlives its function (the export views' metamethods are made per crossing).
  for (const engine_costs::Cost& row : engine_costs::table()) {
    if (!row.name.starts_with("ExportView.")) {
      EXPECT_TRUE(seen.contains(std::string(row.name))) << row.name << " names no function";
    }
  }
}

TEST_F(EngineCosts, TheChargeFollowsTheArguments) {
  const std::string map = "M = game.map({name = 'c', side = 256})";
  const std::uint64_t narrow = charged(map, "M:blur(1)");
  const std::uint64_t wide = charged(map, "M:blur(255)");
  EXPECT_GT(wide, 60 * narrow);  // 511 taps against 3
  const std::uint64_t one = charged(map, "M:noise({octaves = 1})");
  const std::uint64_t sixteen = charged(map, "M:noise({octaves = 16})");
  EXPECT_GT(sixteen, 12 * one);
  // An `__index` may answer anything: the worst is charged.
  EXPECT_GE(charged(map, "M:noise(setmetatable({}, {__index = {octaves = 1}}))"), sixteen);
  // A fill costs by its program's size.
  const std::string programs =
      map +
      " P1 = game.density({op = 'noise', octaves = 1})"
      " P16 = game.density({op = 'add', a = {op = 'noise', octaves = 16, stream = 'a'},"
      " b = {op = 'noise', octaves = 16, stream = 'b'}})";
  EXPECT_GT(charged(programs, "M:fill(P16)"), 20 * charged(programs, "M:fill(P1)"));
  // Listings pay for what they list: the whole star catalogue is no flat read.
  vm_->set_world_seed(7);
  EXPECT_GT(charged("", "game.stars()"), 2048 * engine_costs::kListedRecordWork);
}

// The library's rows charge by what their arguments ask for, and the VM's own conversions
// by their values: each pair's dear call costs many times its cheap one, though both are a
// single call or instruction.
TEST_F(EngineCosts, TheLibrarysChargeFollowsTheArguments) {
  struct Pair {
    const char* what;
    const char* setup;
    const char* cheap;
    const char* dear;
  };
  const Pair pairs[] = {
      {"a repeat by its length", "", "string.rep('x', 10)", "string.rep('x', 1000000)"},
      {"a float's text by its digits", "", "string.format('%d', 1)",
       "string.format('%.99f', 1.7e308)"},
      {"a join by the numbers it makes text of", "P.w, P.f = {}, {} for i = 1, 1000 do "
       "P.w[i] = 'w' P.f[i] = 1.7e308 end", "table.concat(P.w)", "table.concat(P.f)"},
      {"a number's text", "", "tostring('x')", "tostring(1.7e308)"},
      {"a number made text by `..`, a float's by its exponent", "", "local s = 1 .. ''",
       "local s = 1.7e308 .. ''"},
      {"a string read as a number by its length", "P.n, P.l = '1', string.rep('0', 100000)",
       "local n = P.n + 0", "local n = P.l + 0"},
      {"a sort by its comparisons", "P.s, P.l = {1, 2}, {} for i = 1, 10000 do "
       "P.l[i] = (i * 7919) % 10007 end", "table.sort(P.s)", "table.sort(P.l)"},
      {"a slice by its bytes", "P.t = string.rep('x', 1000000)", "P.t:byte(1)",
       "P.t:byte(1, 100000)"},
      {"code points one by one", "P.c = {} for i = 1, 1000 do P.c[i] = 0x10000 + i end",
       "utf8.char(65)", "utf8.char(table.unpack(P.c))"},
  };
  ASSERT_EQ(run("(function() P = {} end)()"), "nil");
  for (const Pair& pair : pairs) {
    SCOPED_TRACE(pair.what);
    const std::uint64_t cheap = charged(pair.setup, std::string(pair.cheap));
    EXPECT_GT(charged(pair.setup, std::string(pair.dear)), 20 * cheap);
  }
}

// A string made beside a heap past the processor's caches pays for its interning there;
// records without strings cost the same in any heap.
TEST_F(EngineCosts, NewStringsCostMoreBesideALargeHeap) {
  make_vm(256u << 20, LuaVm::kServerInstructionBudget);
  ASSERT_TRUE(load("m", "P = {}"));
  auto strings = [&](const char* prefix) {
    return charged("", fmt::format("for i = 1, 1000 do local s = '{}' .. i end", prefix));
  };
  const std::string records = "for i = 1, 1000 do local r = {x = i} end";
  const std::uint64_t small_strings = strings("a");
  const std::uint64_t small_records = charged("", records);
  // 48 MiB in three strings.
  const std::string large =
      "local s = string.rep('x', 1 << 20) for i = 1, 4 do s = s .. s end "
      "P.big = {s, s .. 'y', s .. 'z'}";
  ASSERT_EQ(run("(function() " + large + " end)()"), "nil");
  const std::uint64_t large_strings = strings("c");
  EXPECT_GE(large_strings, small_strings + 1000 * budget::kLargeHeapStringWork);
  EXPECT_GT(large_strings, small_strings * 3 / 2) << small_strings;
  EXPECT_EQ(charged("", records), small_records);
}

// An integer the VM makes text reads as C's formatting writes it, at the ends of the range
// too: the VM's own conversion takes a quicker road to the same digits.
TEST_F(EngineCosts, IntegersMadeTextKeepTheirDigits) {
  EXPECT_EQ(run("math.mininteger .. ' ' .. math.maxinteger .. ' ' .. 0 .. ' ' .. -1 .. ' ' .. "
                "tostring(1000) .. ' ' .. (1 << 53) .. ' ' .. 7 // 2 .. ' ' .. 7 / 2"),
            "-9223372036854775808 9223372036854775807 0 -1 1000 9007199254740992 3 3.5");
}

// ---- Hostile loops end by the count ----

using Clock = orrvik_core::testing::ThreadClock;
using testing::kModBound;

// The server's budget; under the sanitizers a tenth, as tests/core/script/hostile_time_test.cpp.
constexpr std::uint32_t kModBudget = budget::kSanitizedSlack > 1
                                         ? LuaVm::kServerInstructionBudget / 10
                                         : LuaVm::kServerInstructionBudget;

struct HostileCall {
  const char* name;
  const char* prepare;  // run as an entry of its own first
  const char* attack;
  const char* init = "";     // more of the attacker's init.lua
  const char* library = "";  // the init.lua of a mod "lib" loaded before it, if any
};

// Maps and shapes smaller under the sanitizers, whose unoptimised passes are many times
// slower. A ball of radius 20 is about the largest an entry's budget rasterises.
constexpr int kSide = budget::kSanitizedSlack > 1 ? 256 : 1024;
constexpr int kRadius = budget::kSanitizedSlack > 1 ? 8 : 20;
// Registered materials and exported entries, fewer under the sanitizers.
constexpr int kMany = budget::kSanitizedSlack > 1 ? 6'000 : 60'000;

// The 4,095-operation program of 16-octave noises, as `P.p`.
#define ORRVIK_WIDEST_PROGRAM                                                  \
  "local n = 0 "                                                               \
  "local function tree(d) if d == 0 then n = n + 1 "                           \
  "return {op = 'noise', octaves = 16, stream = 's' .. n} end "               \
  "return {op = 'add', a = tree(d - 1), b = tree(d - 1)} end P.p = game.density(tree(11))"

const std::vector<HostileCall>& hostile_calls() {
  static const std::vector<HostileCall> cases = {
      {"the widest blur in a loop", "P.m = game.map({name = 'w', side = SIDE})",
       "local m = P.m while true do m:blur(SIDE - 1) end"},
      {"16-octave noise fills in a loop", "P.m = game.map({name = 'n', side = SIDE})",
       "local m = P.m while true do m:noise({octaves = 16}) end"},
      {"fills with a 4,095-operation program of 16-octave noises",
       "P.m = game.map({name = 'd', side = 64}) local n = 0 "
       "local function tree(d) if d == 0 then n = n + 1 "
       "return {op = 'noise', octaves = 16, stream = 's' .. n} end "
       "return {op = 'add', a = tree(d - 1), b = tree(d - 1)} end P.p = game.density(tree(11))",
       "local m, p = P.m, P.p while true do m:fill(p) end"},
      {"smooth fills of a chunk with a 4,095-operation program of 16-octave noises",
       "local n = 0 "
       "local function tree(d) if d == 0 then n = n + 1 "
       "return {op = 'noise', octaves = 16, stream = 's' .. n} end "
       "return {op = 'add', a = tree(d - 1), b = tree(d - 1)} end P.p = game.density(tree(11))",
       "local b, p = P.b, P.p "
       "while true do b:fill_density(p, 'attacker:stone', {detail = 'smooth'}) end"},
      {"the largest schematic made and stamped in a loop",
       "P.s = game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
       "radii = {RADIUS, RADIUS, RADIUS}}})",
       "local s = P.s while true do game.stamp_schematic(s, {x = 0, y = 0, z = 0}, {turn = 1}) "
       "game.schematic_shapes({{kind = 'ellipsoid', material = 1, centre = {0, 0, 0}, "
       "radii = {RADIUS, RADIUS, RADIUS}}}) end"},
      {"terraced fluid fills at a level of the widest program", ORRVIK_WIDEST_PROGRAM,
       "local b, p = P.b, P.p "
       "while true do b:fill_fluid_terraced{level = p, within = p, fluid = 'attacker:water'} end"},
      {"cover taken by the widest program", ORRVIK_WIDEST_PROGRAM,
       "local b, p = P.b, P.p b:fill_density(game.density({op = 'sub', a = {op = 'const', "
       "value = 8}, b = {op = 'y'}}), 1) while true do b:fill_cover(1, {take = p}) end"},
      {"a tag looked up among many materials, in a loop", "",
       "while true do game.tagged('even') end",
       "for i = 1, MANY do game.register_block{id = 'b' .. i, "
       "tags = {'w', 'x', i % 2 == 0 and 'even' or 'odd'}} end"},
      {"a big export walked in a loop", "P.e = game.exports('lib')",
       "local e = P.e while true do for k, v in pairs(e) do end end", "",
       "local t = {} for i = 1, MANY do t[i] = i end game.export(t)"},
  };
  return cases;
}

std::string sized(std::string text) {
  for (const auto& [token, value] : {std::pair<std::string, int>{"SIDE", kSide},
                                     {"RADIUS", kRadius}, {"MANY", kMany}}) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token))
      text.replace(at, token.size(), std::to_string(value));
  }
  return text;
}

class HostileCalls : public testing::ModFixture {};

TEST_F(HostileCalls, EachEndsByTheCountWithinTheBoundWhileAWitnessRuns) {
  for (const HostileCall& hostile : hostile_calls()) {
    SCOPED_TRACE(hostile.name);
    make_vm(64u << 20, kModBudget);
    if (*hostile.library != 0) {
      ASSERT_TRUE(load("lib", sized(hostile.library)));
      const std::string library[] = {"lib"};
      vm_->note_dependencies("attacker", library);
    }
    const std::pair<std::string, std::uint8_t> water[] = {{"attacker:water", 1}};
    vm_->set_fluid_ids(water);
    // The attacker keeps the buffer of one generation call for its fills.
    ASSERT_TRUE(load("attacker",
                     "P = {} game.register_block{id = 'stone'} "
                     "game.register_on_generate(function(b) P.b = b end) " +
                         sized(hostile.init)));
    ASSERT_TRUE(load("witness", ""));
    ASSERT_TRUE(vm_->generate_chunk("overworld", 7, {0, 0, 0}, 0));
    ASSERT_EQ(eval("attacker", "(function() " + sized(hostile.prepare) + " end)()"), "nil");
    const auto start = Clock::now();
    const std::string outcome =
        eval("attacker", "(function() " + sized(hostile.attack) + " end)()");
    EXPECT_LT(Clock::now() - start, kModBound);
    EXPECT_THAT(outcome, HasSubstr("error: mod `attacker` ex"));
    const auto error = vm_->fault_error("attacker");
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(vm::error_detail(*error), Not(HasSubstr("processor-time allowance")));
    EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"attacker"});
    EXPECT_EQ(eval("witness", "#string.rep('w', 1 << 20)"), "1048576");
  }
}

// Every plan name is a plan of the most entries a capture records; stamps are counted.
struct BigPlans : plan::Access {
  plan::Plan big;
  int stamped = 0;
  BigPlans() {
    big.size = {64, 16, 64};
    big.names = {"m:stone"};
    for (std::uint32_t i = 0; i < plan::kMaxEntries; ++i) big.entries.push_back({i, 0, 1});
  }
  std::expected<plan::Plan, plan::PlanError> capture(std::string_view, BlockPos,
                                                     BlockPos) override {
    return std::unexpected(plan::PlanError(plan::plan_error::NoWorld{}));
  }
  bool save(std::string_view, std::string_view, const plan::Plan&) override { return false; }
  std::optional<plan::Plan> load(std::string_view, std::string_view) override { return big; }
  std::vector<std::string> names(std::string_view) override { return {}; }
  bool forget(std::string_view, std::string_view) override { return false; }
  bool stamp(std::string_view, BlockPos, plan::Plan) override {
    ++stamped;
    return true;
  }
  bool stamp_schematic(std::string_view, BlockPos, std::vector<plan::StampBlock>) override {
    return false;
  }
};

TEST_F(HostileCalls, AHugePlanUsedInALoopEndsByTheCount) {
  for (const char* attack : {"while true do game.plans.stamp('p', {x = 0, y = 0, z = 0}) end",
                             "while true do game.plans.info('p') end"}) {
    SCOPED_TRACE(attack);
    make_vm(64u << 20, kModBudget);
    vm_->set_plan_access(std::make_shared<BigPlans>());
    ASSERT_TRUE(load("attacker", ""));
    ASSERT_TRUE(load("witness", ""));
    const auto start = Clock::now();
    EXPECT_THAT(eval("attacker", std::string("(function() ") + attack + " end)()"),
                HasSubstr("error: mod `attacker` ex"));
    EXPECT_LT(Clock::now() - start, kModBound);
    EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"attacker"});
    EXPECT_EQ(eval("witness", "#string.rep('w', 1 << 20)"), "1048576");
  }
}

TEST_F(HostileCalls, APlanBiggerThanWhatTheEntryHasLeftIsNeverStamped) {
  make_vm(64u << 20, 100'000);  // less than the plan's 65,536 entries cost
  auto plans = std::make_shared<BigPlans>();
  vm_->set_plan_access(plans);
  ASSERT_TRUE(load("m", ""));
  EXPECT_THAT(eval("m", "game.plans.stamp('p', {x = 0, y = 0, z = 0})"),
              HasSubstr("instruction budget"));
  EXPECT_EQ(plans->stamped, 0);
}

}  // namespace
}  // namespace orrvik_core::script
