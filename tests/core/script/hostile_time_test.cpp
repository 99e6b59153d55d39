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

#include "core/script/budget.h"
#include "core/script/hud_vm/hud_vm.h"
#include "core/script/lua_vm/vm.h"
#include "tests/core/script/mod_fixture.h"
#include "tests/core/support/thread_clock.h"

namespace orrvik_core::script {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using Clock = orrvik_core::testing::ThreadClock;  // the scripts run on the calling thread

/// One hostile script: chunks that prepare its data, each run as an entry (a draw) of its
/// own and kept in the global `P`, then the attack, run as one more entry. Each chunk is
/// a function body.
struct Hostile {
  const char* name;
  std::vector<const char*> prepare;
  const char* attack;
  // Whether all of the attack's work is counted, so that the count, not the processor-time
  // allowance, ends it: at the same instruction on every machine.
  bool counted = false;
};
constexpr bool kCounted = true;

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
      {"plain loop", {}, "while true do end", kCounted},
      {"concatenation", {kTwoStrings}, "for i = 1, 1e9 do local t = P.a .. P.b end"},
      {"less than",
       {kTwoStrings},
       "local a, b = P.a, P.b for i = 1, 1e9 do local c = a < b end",
       kCounted},
      {"equality",
       {kTwoStrings},
       "local a, b = P.a, P.b for i = 1, 1e9 do local c = a == b end",
       kCounted},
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
      // The VM's own conversions, one instruction each: a float made text (C's formatting
      // is dearest for the largest exponents), a long string of digits read as a number.
      {"concatenation of floats",
       {},
       "for i = 1, 1e9 do local s = (1.7e308 - i * 1e292) .. '' end",
       kCounted},
      {"arithmetic on a long numeric string",
       {"P.s = '0' for i = 1, 20 do P.s = P.s .. P.s end P.s = P.s .. '1'"},
       "local s = P.s for i = 1, 1e9 do local n = s + 0 end",
       kCounted},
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
      // Handlers that run while a fault unwinds: counted, and once the budget is spent
      // stopped at their first instruction.
      {"a looping __close",
       {},
       "local held <close> = setmetatable({}, {__close = function() while true do end end}) "
       "while true do end"},
      {"an error object whose __tostring loops",
       {},
       "error(setmetatable({}, {__tostring = function() while true do end end}))"},
      {"a __close raising an error object whose __tostring loops",
       {},
       "local held <close> = setmetatable({}, {__close = function() "
       "error(setmetatable({}, {__tostring = function() while true do end end})) end}) "
       "while true do end"},
      {"a long bracket set",
       {kLongSet},
       "local s, set, run, not_set = P.s, P.set, P.run, P.not_set for i = 1, 1e9 do "
       "s:find(set) s:match(run) s:gsub(not_set, '') for w in s:gmatch(set) do end end",
       kCounted},
      {"table.sort over long strings", {kLongList}, "while true do table.sort(P.t) end", kCounted},
      {"table.sort over long strings in an error's __tostring",
       {kLongList},
       "error(setmetatable({}, {__tostring = function() "
       "while true do table.sort(P.t) end end}))",
       kCounted},
      {"table.sort over zero bytes",
       {kZeros},
       "local t = {P.a, P.b, P.a, P.b} while true do table.sort(t) end",
       kCounted},
      {"less than over zero bytes",
       {kZeros},
       "local a, b = P.a, P.b for i = 1, 1e9 do local c = a < b end",
       kCounted},
      {"less than over zero bytes in a coroutine",
       {kZeros},
       "coroutine.wrap(function() local a, b = P.a, P.b "
       "for i = 1, 1e9 do local c = a < b end end)()",
       kCounted},
      {"equality of 12 KiB strings",
       {"P.a, P.b = string.rep('x', 12288), string.rep('x', 12288)"},
       "local a, b = P.a, P.b for i = 1, 1e9 do local c = a == b end",
       kCounted},
  };
  return cases;
}

// The bound of one HUD draw or load at the default budget (a mod entry's is kModBound).
// Without the count's charges and the budget's clock some of these took from several seconds
// to minutes.
constexpr auto kHudBound = std::chrono::milliseconds(250) * budget::kSanitizedSlack;
using testing::kModBound;

// What a fault the processor-time allowance ended says.
constexpr const char* kAllowanceText = "processor-time allowance";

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
    EXPECT_LT(longest, kHudBound);
    ASSERT_EQ(faults.size(), 1u);
    if (hostile.counted) {
      EXPECT_THAT(faults[0].message, Not(HasSubstr(kAllowanceText)));
    }
    EXPECT_EQ(faults[0].mod_id, "m");
    EXPECT_TRUE(faults[0].switched_off) << faults[0].message;
    EXPECT_TRUE(std::holds_alternative<hud_vm::Off>(vm.scripts()[0].state));
    EXPECT_TRUE(vm.draw({}).empty());
    EXPECT_EQ(vm.frame().commands.size(), 1u);
  }
}

// ---- The mod VM ----

class HostileModTest : public testing::ModFixture {};

// The server's budget. Under the sanitizers, whose unoptimised build runs the engine's own
// library functions many times slower (the pattern matcher 25 times), a tenth of it: the
// same checks, in a time a test run can afford.
constexpr std::uint32_t kModBudget = budget::kSanitizedSlack > 1
                                         ? LuaVm::kServerInstructionBudget / 10
                                         : LuaVm::kServerInstructionBudget;

TEST_F(HostileModTest, EachEndsWithinTheBoundAndIsDisabledWhileAWitnessRuns) {
  for (const Hostile& hostile : hostiles()) {
    SCOPED_TRACE(hostile.name);
    // The server's budget per entry; a cap that a few entries fill with small tables.
    make_vm(32u << 20, kModBudget);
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
    EXPECT_LT(longest, kModBound);
    if (hostile.counted) {
      const auto error = vm_->fault_error("attacker");
      ASSERT_TRUE(error.has_value());
      EXPECT_THAT(vm::error_detail(*error), Not(HasSubstr(kAllowanceText)));
    }
    // The count, the memory cap or the net: each names itself.
    EXPECT_THAT(outcome, ::testing::AnyOf(HasSubstr("error: mod `attacker` ex"),
                                          HasSubstr("error: mod `attacker` ran past its "
                                                    "processor-time allowance in ")));
    EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"attacker"});
    EXPECT_EQ(eval("witness", "#string.rep('w', 1 << 20)"), "1048576");
  }
}

// ---- Compiling ----

// Chunks whose compiling would hold the thread: Lua's parser matches every label against
// the labels and pending jumps of its function, and no count runs inside it.
struct CompileBomb {
  const char* name;
  std::string (*source)();
};

// Jumps and their labels in blocks of 30,000 (Lua allows 32,767 per function), `bytes`
// of them: seconds of matching for every block.
std::string jumps(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    if (i % 30000 == 0) text += i == 0 ? "do\n" : "end do\n";
    text += "goto l" + std::to_string(i) + "\n::l" + std::to_string(i) + "::\n";
  }
  return text + "end\n";
}

const std::vector<CompileBomb>& compile_bombs() {
  static const std::vector<CompileBomb> bombs = {
      {"940 KB of jumps and labels", [] { return jumps(940'000); }},
      {"15.9 MB of jumps and labels", [] { return jumps(15'900'000); }},
      {"4,000 labels with long names of one length",
       [] {
         std::string text;
         for (int i = 0; i < 4000; ++i)
           text += "::" + std::string(200, 'n') + std::to_string(10000 + i) + "::\n";
         return text;
       }},
      // More source than even a mod's budget pays to compile (and a string can hold).
      {"30 MB of statements",
       [] {
         std::string text;
         while (text.size() < 30'000'000) text += "a = 1\n";
         return text;
       }},
  };
  return bombs;
}

TEST_F(HostileHudTest, ACompileBombIsRefusedOrStoppedWithinALoadsBoundWhileAWitnessDraws) {
  for (const CompileBomb& bomb : compile_bombs()) {
    SCOPED_TRACE(bomb.name);
    auto made = hud_vm::HudVm::new_({});
    ASSERT_TRUE(made);
    hud_vm::HudVm vm = std::move(*made);
    ASSERT_TRUE(vm.load("witness", "hud.on_draw(function() hud.text{text = 'witness'} end)"));
    const std::string source = bomb.source();
    const auto start = Clock::now();
    auto loaded = vm.load("m", source);
    EXPECT_LT(Clock::now() - start, kHudBound);
    ASSERT_FALSE(loaded);
    // Refused before the parser ran.
    EXPECT_THAT(loaded.error().detail(), ::testing::AnyOf(HasSubstr("exceeded (compiling "),
                                                          HasSubstr("a chunk may hold at most")));
    EXPECT_TRUE(vm.draw({}).empty());
    EXPECT_EQ(vm.frame().commands.size(), 1u);
  }
}

class HostileCompileModTest : public testing::ModFixture {
 protected:
  // The server's budgets.
  void SetUp() override { make_vm(256u << 20, 20'000'000); }

  // Sets the global `name` of mod `id` to `text`.
  void set_text(const std::string& id, const char* name, const std::string& text) {
    lua_State* L = vm_->state();
    ASSERT_TRUE(vm_->push_environment(id));
    lua_pushlstring(L, text.data(), text.size());
    lua_setfield(L, -2, name);
    lua_pop(L, 1);
  }
};

TEST_F(HostileCompileModTest, ACompileBombEndsWithinAnEntrysBoundAsInitLuaAndThroughLoad) {
  for (const CompileBomb& bomb : compile_bombs()) {
    SCOPED_TRACE(bomb.name);
    SetUp();
    const std::string source = bomb.source();
    auto start = Clock::now();
    auto loaded = load("bomb", source);
    EXPECT_LT(Clock::now() - start, kModBound);
    EXPECT_FALSE(loaded);
    ASSERT_TRUE(load("loader", ""));
    set_text("loader", "SRC", source);
    start = Clock::now();
    const std::string outcome = eval("loader", "load(SRC)");
    EXPECT_LT(Clock::now() - start, kModBound);
    EXPECT_THAT(outcome, HasSubstr("error: mod `loader`"));
    ASSERT_TRUE(load("witness", ""));
    EXPECT_EQ(eval("witness", "#string.rep('w', 1 << 20)"), "1048576");
  }
}

TEST_F(HostileCompileModTest, TooManyLabelsAreRefusedByName) {
  ASSERT_TRUE(load("m", ""));
  std::string text = "-- goto x ::not:: a label\n";
  for (int i = 0; i < 5000; ++i)
    text += "goto l" + std::to_string(i) + " ::l" + std::to_string(i) + "::\n";
  set_text("m", "SRC", text);
  EXPECT_THAT(error_of("m", "load(SRC, '=many')"),
              HasSubstr("many: a chunk may hold at most 4096 labels and 4096 goto statements; "
                        "this one holds 5000 and 5000"));
}

// ---- Handlers of a dead coroutine ----

// The budget runs out inside a coroutine whose to-be-closed value loops in its `__close`:
// closing the dead coroutine, by its wrapper or by `coroutine.close` in a later entry of
// another mod, must not run the handler unhooked.
TEST_F(HostileModTest, ALoopingCloseOfACoroutineRunsCountedOrNotAtAll) {
  const std::string body =
      "function() local held <close> = setmetatable({}, {__close = function() "
      "while true do end end}) while true do end end";
  struct Case {
    const char* name;
    std::string attack;     // the attacker's entry, which faults
    std::string follow_up;  // the witness's entry after it
  };
  const Case cases[] = {
      {"coroutine.wrap", "coroutine.wrap(" + body + ")()", "1"},
      {"coroutine.close in another entry",
       "(function() string.dead = coroutine.create(" + body +
           ") return coroutine.resume(string.dead) end)()",
       "select('#', coroutine.close(string.dead))"},
      {"a coroutine that errors first",
       "(function() string.dead = coroutine.create(function() local held <close> = "
       "setmetatable({}, {__close = function() while true do end end}) error('first') end) "
       "return coroutine.resume(string.dead) end)()",
       "select('#', coroutine.close(string.dead))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_vm(256u << 20, 20'000'000);
    ASSERT_TRUE(load("attacker", ""));
    ASSERT_TRUE(load("witness", ""));
    auto start = Clock::now();
    EXPECT_THAT(eval("attacker", c.attack),
                HasSubstr("error: mod `attacker` exceeded its instruction budget"));
    EXPECT_LT(Clock::now() - start, kModBound);
    start = Clock::now();
    EXPECT_THAT(eval("witness", c.follow_up), ::testing::Not(HasSubstr("error")));
    EXPECT_LT(Clock::now() - start, kModBound);
    EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"attacker"});
  }
}

// ---- Honest work ----

// The engine's own registration work is not the script's: the whole id range loads at
// the server's budget on any machine.
TEST_F(HostileCompileModTest, AModRegistering65534BlocksLoads) {
  ASSERT_TRUE(load("blocks",
                   "for i = 1, 65534 do game.register_block{id = 'b' .. i, name = 'Block ' .. i, "
                   "hardness = 1.0, textures = {all = 'textures/b.png'}} end"));
  EXPECT_EQ(vm_->registered_blocks().size(), 65534u);
}

}  // namespace
}  // namespace orrvik_core::script
