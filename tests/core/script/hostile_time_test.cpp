// Scripts whose single instructions or library calls do work in proportion to their data,
// run through the HUD VM and the mod VM: each run ends, with its fault, within a bound of
// processor time (without the budget's clock some took from seconds to minutes), the script or
// mod is switched off, and a witness beside it keeps running.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/script/hud_vm/hud_vm.h"
#include "tests/core/script/mod_fixture.h"
#include "tests/core/support/thread_clock.h"

namespace orrvik_core::script {
namespace {

using ::testing::HasSubstr;

using Clock = orrvik_core::testing::ThreadClock;  // the scripts run on the calling thread

/// One hostile script: chunks that prepare its data, each run as an entry (a draw) of its
/// own and kept in the global `P`, then the attack, run as one more entry. Each chunk is
/// a function body.
struct Hostile {
  const char* name;
  std::vector<const char*> prepare;
  const char* attack;
};

// Two equal strings of 2 MiB, distinct objects, built by doubling.
constexpr const char* kTwoStrings =
    "P.a, P.b = 'x', 'x' for i = 1, 21 do P.a = P.a .. P.a P.b = P.b .. P.b end";
// A 2^18-value vararg: the bytes of a string of that length.
constexpr const char* kWide = "P.s = 'x' for i = 1, 18 do P.s = P.s .. P.s end";
// One frame's worth of small tables kept for good (the heap fills over several entries).
constexpr const char* kFill =
    "P.keep, P.n = P.keep or {}, P.n or 0 local k, n = P.keep, P.n "
    "for i = 1, 20000 do k[n + i] = {} end P.n = n + 20000";

// A bracket set of 20,000 characters and a subject of 20,000 bytes it never matches, and
// patterns that try the set at every byte, once or as a run.
constexpr const char* kLongSet =
    "P.s = string.rep('a', 20000) P.set = '[' .. string.rep('b', 20000) .. ']' "
    "P.run = P.set .. '*x' P.not_set = '[^' .. string.rep('a', 20000) .. ']+'";
// Eight references to one 8 MiB string, built by doubling.
constexpr const char* kLongList =
    "local s = 'x' for i = 1, 23 do s = s .. s end P.t = {s, s, s, s, s, s, s, s}";
// Two distinct strings of 4 MiB zero bytes: Lua compares them one zero-separated piece at a
// time.
constexpr const char* kZeros =
    "P.a, P.b = '\\0', '\\0' for i = 1, 22 do P.a = P.a .. P.a P.b = P.b .. P.b end";

const std::vector<Hostile>& hostiles() {
  static const std::vector<Hostile> cases = {
      // What the others are measured against: the budget's own end.
      {"plain loop", {}, "while true do end"},
      {"concatenation", {kTwoStrings}, "for i = 1, 1e9 do local t = P.a .. P.b end"},
      {"less than", {kTwoStrings}, "local a, b = P.a, P.b for i = 1, 1e9 do local c = a < b end"},
      {"equality", {kTwoStrings}, "local a, b = P.a, P.b for i = 1, 1e9 do local c = a == b end"},
      {"table.pack of a wide vararg",
       {kWide},
       "local function f(...) for i = 1, 1e9 do local t = table.pack(...) end end "
       "f(P.s:byte(1, -1))"},
      {"math.max of a wide vararg",
       {kWide},
       "local function f(...) for i = 1, 1e9 do local m = math.max(...) end end "
       "f(P.s:byte(1, -1))"},
      {"a call copying a wide vararg",
       {kWide},
       "local function g() end local function f(...) for i = 1, 1e9 do g(...) end end "
       "f(P.s:byte(1, -1))"},
      {"a deep __index chain",
       {"local t = {} for i = 1, 1990 do t = setmetatable({}, {__index = t}) end P.t = t"},
       "local t = P.t for i = 1, 1e9 do local v = t.missing end"},
      {"tonumber of a long number",
       {"P.s = '1' for i = 1, 19 do P.s = P.s .. P.s end"},
       "local s = P.s for i = 1, 1e9 do local n = tonumber(s) end"},
      {"caught allocation failures over a heap of small tables",
       {kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill, kFill,
        kFill, kFill, "P.s = 'x' for i = 1, 19 do P.s = P.s .. P.s end"},
       // 8 MiB, which the filled heap cannot give.
       "local s = P.s for i = 1, 1e9 do pcall(function() "
       "return s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s .. s "
       "end) end"},
      {"a long bracket set",
       {kLongSet},
       "local s, set, run, not_set = P.s, P.set, P.run, P.not_set for i = 1, 1e9 do "
       "s:find(set) s:match(run) s:gsub(not_set, '') for w in s:gmatch(set) do end end"},
      {"table.sort over long strings", {kLongList}, "while true do table.sort(P.t) end"},
      {"table.sort over long strings in an error's __tostring",
       {kLongList},
       "error(setmetatable({}, {__tostring = function() "
       "while true do table.sort(P.t) end end}))"},
      {"table.sort over zero bytes",
       {kZeros},
       "local t = {P.a, P.b, P.a, P.b} while true do table.sort(t) end"},
      {"less than over zero bytes",
       {kZeros},
       "local a, b = P.a, P.b for i = 1, 1e9 do local c = a < b end"},
      {"equality of 12 KiB strings",
       {"P.a, P.b = string.rep('x', 12288), string.rep('x', 12288)"},
       "local a, b = P.a, P.b for i = 1, 1e9 do local c = a == b end"},
  };
  return cases;
}

// A run's processor time, ending or not, within this bound: many times what the budget's
// clock allows these (10 ms of CPU time for the HUD's budget, 100 ms for the mods', and more
// for work charged to the count). Without the clock each took from
// several seconds to minutes.
constexpr auto kBound = std::chrono::seconds(3);

// ---- The HUD VM ----

class HostileHudTest : public ::testing::Test {
 protected:
  // The client's limits, but a script is switched off at its first fault.
  static hud_vm::Limits limits() {
    hud_vm::Limits limits;
    limits.max_failures = 1;
    return limits;
  }
};

std::string hud_script(const Hostile& hostile) {
  std::string source = "P = {}\nlocal steps = {\n";
  for (const char* chunk : hostile.prepare)
    source += std::string("function() ") + chunk + " end,\n";
  source += std::string("function() ") + hostile.attack + " end}\n";
  source += "local step = 0\nhud.on_draw(function() step = step + 1 steps[step]() end)\n";
  return source;
}

TEST_F(HostileHudTest, EachEndsWithinTheBoundAndIsSwitchedOffWhileAWitnessDraws) {
  for (const Hostile& hostile : hostiles()) {
    SCOPED_TRACE(hostile.name);
    auto made = hud_vm::HudVm::new_(limits());
    ASSERT_TRUE(made);
    hud_vm::HudVm vm = std::move(*made);
    ASSERT_TRUE(vm.load("m", hud_script(hostile)));
    ASSERT_TRUE(vm.load("witness", "hud.on_draw(function() hud.text{text = 'witness'} end)"));
    std::vector<hud_vm::Fault> faults;
    auto longest = Clock::duration::zero();
    for (std::size_t frame = 0; frame <= hostile.prepare.size() && faults.empty(); ++frame) {
      const auto start = Clock::now();
      faults = vm.draw({});
      longest = std::max(longest, Clock::now() - start);
      ASSERT_EQ(vm.frame().commands.size(), 1u);  // the witness's text
    }
    EXPECT_LT(longest, kBound);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].mod_id, "m");
    EXPECT_TRUE(faults[0].switched_off) << faults[0].message;
    EXPECT_TRUE(std::holds_alternative<hud_vm::Off>(vm.scripts()[0].state));
    EXPECT_TRUE(vm.draw({}).empty());
    EXPECT_EQ(vm.frame().commands.size(), 1u);
  }
}

// ---- The mod VM ----

class HostileModTest : public testing::ModFixture {};

TEST_F(HostileModTest, EachEndsWithinTheBoundAndIsDisabledWhileAWitnessRuns) {
  for (const Hostile& hostile : hostiles()) {
    SCOPED_TRACE(hostile.name);
    // A tenth of the server's budget per entry, which keeps the bound's time short; a cap
    // that a few entries fill with small tables.
    make_vm(32u << 20, 2'000'000);
    ASSERT_TRUE(load("attacker", "P = {}"));
    ASSERT_TRUE(load("witness", ""));
    std::string outcome;
    auto longest = Clock::duration::zero();
    std::vector<const char*> chunks(hostile.prepare);
    chunks.push_back(hostile.attack);
    for (const char* chunk : chunks) {
      const auto start = Clock::now();
      outcome = eval("attacker", std::string("(function() ") + chunk + " end)()");
      longest = std::max(longest, Clock::now() - start);
      if (outcome.starts_with("error")) break;
    }
    EXPECT_LT(longest, kBound);
    EXPECT_THAT(outcome, HasSubstr("error: mod `attacker` ex"));
    EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"attacker"});
    EXPECT_EQ(eval("witness", "#string.rep('w', 1 << 20)"), "1048576");
  }
}

}  // namespace
}  // namespace orrvik_core::script
