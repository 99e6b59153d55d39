// LuaVm: creation and the registry, the memory cap, the instruction budget (which mod
// code cannot swallow), classification and faults, and the guarded call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/script/budget.h"
#include "mod_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::ModFixture;
namespace se = vm::script_error;

// Drives a LuaVm through the fixture's `load`, `call` and `eval` and checks how it limits mod code
// and reports its failures. Code runs in an entry; one that breaks a limit or raises comes back as
// Failed with a classified error, and its mod is then faulted, so later entries of that mod are
// skipped. Because a fault lasts as long as the VM, the tests take a new mod id or a new VM after
// a failure. The plain TEST cases need no fixture: they call the classifier, the error texts and
// the hook outcome helpers directly.
class LuaVmTest : public ModFixture {};

TEST_F(LuaVmTest, AFreshVmHoldsEmptyRegistriesAndNoFaults) {
  lua_State* L = vm_->state();
  EXPECT_TRUE(vm_->faulted_mods().empty());
  ASSERT_TRUE(lua::get_registry(L, "orrvik.next_material"));
  // The integer check comes first because `lua_tointeger` also converts floats and numeric
  // strings, so the value alone would not prove the stored type.
  EXPECT_TRUE(lua_isinteger(L, -1));
  EXPECT_EQ(lua_tointeger(L, -1), 2);
  ASSERT_TRUE(lua::get_registry(L, "orrvik.frozen"));
  EXPECT_TRUE(lua_isboolean(L, -1) && !lua_toboolean(L, -1));
  // Both values were left on the stack, so they go together; the stack check at the end of the
  // test relies on every push being matched.
  lua_pop(L, 2);
  const char* tables[] = {
      "orrvik.settings",      "orrvik.answers",          "orrvik.blocks",
      "orrvik.block_textures", "orrvik.block_rules",     "orrvik.items",
      "orrvik.views",         "orrvik.tools",            "orrvik.domain_generators",
      "orrvik.domains",       "orrvik.fluids",           "orrvik.skies",
      "orrvik.clouds",        "orrvik.models",           "orrvik.world_init",
      "orrvik.maps",          "orrvik.tickers",          "orrvik.entity_steppers",
      "orrvik.diggers",       "orrvik.dig_starters",     "orrvik.placers",
      "orrvik.users",         "orrvik.users_anywhere",   "orrvik.users_scoped",
      "orrvik.entity_users",  "orrvik.punchers",         "orrvik.flowers",
      "orrvik.joiners",       "orrvik.movers",           "orrvik.dismounters",
      "orrvik.leavers",       "orrvik.domain_exiters",   "orrvik.domain_enterers",
      "orrvik.actors",        "orrvik.dialogists",       "orrvik.chatters",
      "orrvik.random_ticks",  "orrvik.random_tick_owners", "orrvik.chunk_tinters",
      "orrvik.chunk_foggers", "orrvik.generators",       "orrvik.actions",
      "orrvik.sounds",        "orrvik.fonts",            "orrvik.pictures",
      "orrvik.mod_dirs",      "orrvik.hud_scripts",      "orrvik.bindings"};
  for (const char* key : tables) {
    ASSERT_TRUE(lua::get_registry(L, key));
    EXPECT_TRUE(lua_istable(L, -1)) << key;
    // A nil key asks `lua_next` for the first pair. On an empty table it pops the key, pushes
    // nothing and returns 0, so the single pop below removes just the table and the stack is level
    // again.
    lua_pushnil(L);
    EXPECT_EQ(lua_next(L, -2), 0) << key << " is not empty";
    lua_pop(L, 1);
  }
  // These keys hold nil in a fresh VM rather than an empty table. The lookup still succeeds and
  // pushes that nil, so it has to be popped like any other value.
  for (const char* key : {"orrvik.deps", "orrvik.exports", "orrvik.world_options",
                          "orrvik.fluid_ids"}) {
    ASSERT_TRUE(lua::get_registry(L, key));
    EXPECT_TRUE(lua_isnil(L, -1)) << key;
    lua_pop(L, 1);
  }
  EXPECT_EQ(lua_gettop(L), 0);
}

TEST_F(LuaVmTest, TheMemoryCapStopsAGrowingTableAsOutOfMemory) {
  // Every pass keeps a new table reachable from `t`, so collecting garbage cannot free room and
  // the 4 MiB cap set in SetUp is sure to be met.
  ASSERT_TRUE(load("m", "function grow() local t = {} for i = 1, 1e9 do t[i] = {i} end end"));
  auto result = call("m", "grow");
  ASSERT_EQ(result.status, LuaVm::Entry::Failed);
  EXPECT_TRUE(result.error->is<se::OutOfMemory>());
  EXPECT_EQ(result.error->message(), "mod `m` exceeded the script memory limit in on_tick");
  // The cap bounds the memory in use even after the failure: 4u << 20 is 4,194,304 bytes.
  EXPECT_LE(vm_->memory_used(), 4u << 20);
  EXPECT_EQ(vm_->faulted_mods(), std::vector<std::string>{"m"});

  // In init.lua, and with no cap at all the same growth just runs.
  // (Doubled by concatenation, which charges nothing to the budget, so the cap comes first.)
  constexpr const char* kGrow = "local s = ('x'):rep(1 << 16) for _ = 1, 7 do s = s .. s end";
  // Seven doublings would take 64 KiB to 8 MiB, twice the cap. A second id is used because `m` is
  // already faulted.
  auto failed = load("n", kGrow);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "mod `n` exceeded the script memory limit in init.lua");
  // A limit of 0 means no cap. The new VM replaces the old one and its faults, so `n` can be
  // loaded again under the same id.
  make_vm(0, 100'000'000);
  EXPECT_TRUE(load("n", kGrow));
}

TEST_F(LuaVmTest, CreateFailsAsAVmErrorWhenTheCapLeavesNoRoom) {
  // 4096 bytes cannot hold a Lua state with its libraries, so creation itself fails and there is
  // no VM to enter. The cause is kept in `detail`, while the message names only the VM.
  auto made = LuaVm::create(4096, 1000);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<se::Vm>());
  EXPECT_EQ(made.error().message(), "could not initialise the lua54 script VM");
  EXPECT_EQ(made.error().get<se::Vm>()->detail, "not enough memory");
}

// Counts the calls of `tick()` an endless loop makes before the budget stops it. The loop
// runs a fixed number of VM instructions per call (the engine function costs none).
std::uint64_t calls_before_stop(std::uint32_t budget) {
  // No memory cap, so the budget is the one limit that can end the endless loop.
  auto made = LuaVm::create(0, budget);
  EXPECT_TRUE(made);
  auto& vm = **made;
  lua_State* L = vm.state();
  std::uint64_t calls = 0;
  // Counting on the engine side keeps the count out of the Lua code, where an increment would add
  // instructions to every round.
  EXPECT_TRUE(lua::push_function(L, [&calls](lua_State*) -> lua::Result<int> {
    ++calls;
    return 0;
  }));
  lua_setglobal(L, "tick");
  // The local copy of `tick` is read once, before the loop. Each round is then just the call and
  // the jump back, which keeps the cost per round constant.
  EXPECT_TRUE(lua::compile(L, "local tick = tick while true do tick() end", "=loop"));
  auto result = vm.enter("m", "on_tick", 0, 0);
  EXPECT_EQ(result.status, LuaVm::Entry::Failed);
  EXPECT_TRUE(result.error && result.error->is<se::BudgetExceeded>());
  return calls;
}

// The budget is looked at once every 4096 instructions, and the stop comes at the first look where
// the count is above it. Budget 0 therefore stops at 4096, and 4096 and 8191 both stop at 8192.
TEST_F(LuaVmTest, TheBudgetStopsAtTheFirstMultipleOf4096AboveIt) {
  auto c0 = calls_before_stop(0);
  auto c1 = calls_before_stop(4096);
  auto c2 = calls_before_stop(8191);
  auto big = calls_before_stop(20'000'000);
  ASSERT_GT(c1, c0);
  // Instructions per loop round, derived from the first two stops (4096 apart).
  double per_call = 4096.0 / static_cast<double>(c1 - c0);
  // Rounded, since whole rounds seldom divide 4096 evenly: if the stops lie 1365 calls apart,
  // `per_call` is about 3.0007 and `k` becomes 3.
  std::uint64_t k = static_cast<std::uint64_t>(per_call + 0.5);
  ASSERT_GE(k, 2u);
  EXPECT_LE(c0 * k, 4096u) << "budget 0 stops at the first firing";
  // The setup before the loop and an unfinished last round cost instructions but add no call.
  // Together they may hide less than two rounds: with `k` 3 and 1364 calls, 4092 is within 4096
  // and 4098 is past it.
  EXPECT_GT((c0 + 1) * k + k, 4096u);
  EXPECT_EQ(c2, c1) << "8191 still stops at the second firing";
  // 20,000,000 stops at the 4,883rd firing: 20,000,768 instructions.
  std::int64_t span = static_cast<std::int64_t>((big - c0) * k);
  // Subtracting `c0` cancels the setup before the loop, so what remains is the distance between
  // the two stops, 19,996,672 instructions, give or take one round.
  EXPECT_LE(std::abs(span - (20'000'768 - 4096)), static_cast<std::int64_t>(k));
}

TEST_F(LuaVmTest, TwoEntriesEachStartFromAFreshCount) {
  make_vm(4u << 20, 100'000);
  // At roughly two instructions a pass, one call costs about 60,000. That fits in 100,000, but two
  // calls sharing one count would not.
  ASSERT_TRUE(load("m", "function work() local x = 0 for i = 1, 30000 do x = x + i end end"));
  EXPECT_EQ(call("m", "work").status, LuaVm::Entry::Ran);
  EXPECT_EQ(call("m", "work").status, LuaVm::Entry::Ran);
  EXPECT_TRUE(vm_->faulted_mods().empty());
}

TEST_F(LuaVmTest, MarkedCodeCannotSwallowTheBudget) {
  struct Case {
    const char* name;
    const char* code;
  };
  // Each case puts the endless loop behind something that could catch the stop or run outside it:
  // a protected call, a message handler that loops itself, or a coroutine, which runs on a Lua
  // thread of its own.
  const Case cases[] = {
      {"plain loop", "while true do end"},
      {"pcall in a loop", "local function f() while true do end end while true do pcall(f) end"},
      {"xpcall with a handler",
       "local function f() while true do end end "
       "while true do xpcall(f, function(e) return e end) end"},
      {"error swallowed by a handler that loops",
       "xpcall(function() while true do end end, function() while true do end end)"},
      {"coroutine.wrap", "coroutine.wrap(function() while true do end end)()"},
      {"coroutine.resume", "while true do coroutine.resume(coroutine.create(function() "
                           "while true do end end)) end"},
      {"coroutine made earlier",
       "local co = saved or coroutine.create(function() while true do end end) "
       "while true do coroutine.resume(co) end"},
      {"pcall of a coroutine", "while true do pcall(coroutine.wrap(function() "
                               "while true do end end)) end"},
  };
  for (const auto& c : cases) {
    // The case before has faulted `m`, so without a new VM the next entry would be skipped rather
    // than fail.
    make_vm(4u << 20, 100'000);
    // `saved` is created while init.lua runs, so its thread is older than the entry that resumes
    // it. The case's code takes the place of the braces in `on_tick`.
    ASSERT_TRUE(load("m", fmt::format("saved = coroutine.create(function() while true do end end) "
                                      "function on_tick() {} end", c.code)));
    auto result = call("m", "on_tick");
    ASSERT_EQ(result.status, LuaVm::Entry::Failed) << c.name;
    // The status alone would also fit an ordinary error that leaked out of a `pcall`; the message
    // proves that the budget ended the entry.
    EXPECT_EQ(result.error->message(), "mod `m` exceeded its instruction budget in on_tick")
        << c.name << ": " << result.error->message();
  }
}

TEST_F(LuaVmTest, FinalizersAndTheCollectorAreOutOfReach) {
  // Each probe runs in a mod of its own: a refused call disables the mod it ran in.
  int probes = 0;
  auto probe = [&](const std::string& expression) {
    std::string id = fmt::format("p{}", ++probes);
    EXPECT_TRUE(load(id, ""));
    return eval(id, expression);
  };
  EXPECT_NE(probe("setmetatable({}, {__gc = function() while true do end end})")
                .find("a metatable with a __gc field is not permitted"),
            std::string::npos);
  // The refusal is for `__gc` alone: a metatable with `__index` is accepted, stays readable and
  // still works.
  EXPECT_EQ(probe("getmetatable(setmetatable({}, {__index = {a = 1}})).__index.a"), "1");
  struct Case {
    const char* option;
    bool allowed;
  };
  const Case cases[] = {{"'collect'", true},   {"'step'", true},         {"'count'", true},
                        {"'isrunning'", true}, {"nil", true},            {"'stop'", false},
                        {"'restart'", false},  {"'incremental'", false}, {"'generational'", false},
                        {"'setpause'", false}, {"'setstepmul'", false}};
  for (const auto& c : cases) {
    // Comparing with nil turns each answer into a boolean, so an allowed option makes `eval`
    // return the type name `boolean`, which holds no `error`.
    std::string answer = probe(fmt::format("collectgarbage({}) ~= nil", c.option));
    if (c.allowed)
      EXPECT_EQ(answer.find("error"), std::string::npos) << c.option << ": " << answer;
    else
      EXPECT_NE(answer.find("is not permitted"), std::string::npos) << c.option << ": " << answer;
  }
  // `eval` gives the type name for a value that is not text, so this shows that a boolean comes
  // back, not which one.
  EXPECT_EQ(probe("collectgarbage('isrunning')"), "boolean");
}

TEST(Classify, SortsByTextWithTheBudgetFirst) {
  struct Case {
    const char* text;
    bool memory;
    bool exceeded;
    const char* message;
  };
  // The `exceeded` flag or the budget text decides first, then the memory flag or the memory text,
  // and the rest is a runtime error. The first text holds both phrases and is a budget error. A
  // mod's own message that contains `not enough memory` counts as a memory error even with the
  // flag unset.
  const Case cases[] = {
      {"x: orrvik: instruction budget exceeded and not enough memory", false, false,
       "mod `m` exceeded its instruction budget in on_tick"},
      {"anything", false, true, "mod `m` exceeded its instruction budget in on_tick"},
      {"not enough memory", true, false, "mod `m` exceeded the script memory limit in on_tick"},
      {"my own: not enough memory here", false, false,
       "mod `m` exceeded the script memory limit in on_tick"},
      {"init.lua:1: oops", false, false, "mod `m` errored in on_tick"},
  };
  for (const auto& c : cases) {
    auto error = classify(c.text, c.memory, c.exceeded, "m", "on_tick");
    EXPECT_EQ(error.message(), c.message) << c.text;
  }
  auto runtime = classify("init.lua:1: oops", false, false, "m", "on_tick");
  ASSERT_TRUE(runtime.is<se::Runtime>());
  EXPECT_EQ(runtime.get<se::Runtime>()->detail, "init.lua:1: oops");
}

TEST_F(LuaVmTest, FailedEntriesAreRuntimeErrorsWithTheirDisplayText) {
  ASSERT_TRUE(load("m",
                   "function boom() error('bad thing') end "
                   "function table_error() error({}) end "
                   "function shown() error(setmetatable({}, {__tostring = function() "
                   "return 'shown text' end})) end"));
  auto boom = call("m", "boom", "on_place");
  ASSERT_EQ(boom.status, LuaVm::Entry::Failed);
  EXPECT_EQ(boom.error->message(), "mod `m` errored in on_place");
  const auto* detail = boom.error->get<se::Runtime>();
  ASSERT_NE(detail, nullptr);
  EXPECT_NE(detail->detail.find("m/init.lua:1: bad thing"), std::string::npos) << detail->detail;
  EXPECT_NE(detail->detail.find("stack traceback:"), std::string::npos);
  // The failed `boom` faulted the whole mod, so another function of it is not run at all. That is
  // why each further kind of error below is raised in a mod of its own.
  EXPECT_EQ(call("m", "table_error").status, LuaVm::Entry::Skipped) << "m is faulted now";

  ASSERT_TRUE(load("t", "function table_error() error({}) end function shown() "
                        "error(setmetatable({}, {__tostring = function() return 'shown text' "
                        "end})) end"));
  // A table without `__tostring` has no text of its own, so the detail names its type; with
  // `__tostring`, as in `u`, the returned text is used.
  auto table = call("t", "table_error");
  EXPECT_NE(table.error->get<se::Runtime>()->detail.find("(error object is a table value)"),
            std::string::npos);
  ASSERT_TRUE(load("u", "function shown() error(setmetatable({}, {__tostring = function() "
                        "return 'shown text' end})) end"));
  EXPECT_NE(call("u", "shown").error->get<se::Runtime>()->detail.find("shown text"),
            std::string::npos);

  // Text that does not compile never starts to run, yet it is reported like an error raised in
  // init.lua, with the position kept in the detail.
  auto syntax = load("s", "function (");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message(), "mod `s` errored in init.lua");
  EXPECT_NE(syntax.error().get<se::Runtime>()->detail.find("s/init.lua:1:"), std::string::npos);
}

TEST_F(LuaVmTest, FaultsAreASortedSetOfExactIds) {
  vm_->fault("zeta");
  vm_->fault("alpha");
  vm_->fault("zeta");
  EXPECT_EQ(vm_->faulted_mods(), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(vm_->is_faulted("alpha"));
  EXPECT_FALSE(vm_->is_faulted("Alpha"));

  auto made = LuaVm::create(0, 1000);
  ASSERT_TRUE(made);
  (*made)->fault("alpha");
  // `alpha` is already faulted in the second VM, so only `zeta` is returned as new, while both end
  // up in its set.
  auto fresh = vm::spread_faults(vm_->faulted_mods(), **made);
  EXPECT_EQ(fresh, std::vector<std::string>{"zeta"});
  EXPECT_EQ((*made)->faulted_mods(), (std::vector<std::string>{"alpha", "zeta"}));
}

// Each message names the mod, the context or the item, and leaves out the free text passed as
// detail.
TEST(ScriptError, TextsNeverShowTheDetail) {
  EXPECT_EQ(vm::ScriptError(se::Vm{"lua54", "x"}).message(),
            "could not initialise the lua54 script VM");
  EXPECT_EQ(vm::ScriptError(se::Load{"m"}).message(), "mod `m` failed to load");
  EXPECT_EQ(vm::ScriptError(se::Runtime{"m", "on_tick", "detail"}).message(),
            "mod `m` errored in on_tick");
  EXPECT_EQ(vm::ScriptError(se::RegistrationClosed{"m", "m:stone"}).message(),
            "mod `m` tried to register `m:stone` after registration closed");
}

TEST(HookOutcome, MessagesAreCutAtACharacterBoundaryAndTintsRound) {
  EXPECT_EQ(vm::cut_hook_message(std::string(600, 'a')).size(), 512u);
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // two bytes each
  // The leading `x` shifts the two-byte characters to odd offsets, so one of them spans bytes 511
  // and 512. A plain cut at 512 would split it; the cut steps back to 1 + 255 * 2 = 511.
  std::string cut = vm::cut_hook_message(fmt::format("x{}", accents));
  EXPECT_EQ(cut.size(), 511u);
  EXPECT_TRUE(vm::HookOutcome::proceeding().proceed);
  struct Case {
    std::optional<float> channel;
    std::uint8_t byte;
  };
  // A channel is multiplied by 128, rounded with halves going up, and held within 0 to 255: 0.85
  // gives 108.8 and so 109, 1.98828125 gives 254.5 and so 255, and 2.0 gives 256, held at 255. A
  // missing channel or a NaN counts as 1.0, which is 128.
  const Case cases[] = {{1.0, 128}, {std::nullopt, 128}, {0.0, 0},     {-1.0, 0},
                        {2.0, 255}, {1.5, 192},          {0.5f / 128, 1}, {std::nanf(""), 128},
                        {0.85f, 109},       {0.6f, 77},          {1.98828125f, 255}, {0.0039f, 0}};
  for (const auto& c : cases) EXPECT_EQ(vm::tint_channel(c.channel), c.byte);
}

}  // namespace
}  // namespace orrvik_core::script
