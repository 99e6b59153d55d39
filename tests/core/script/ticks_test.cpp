// Ticks, the world pre-pass, random ticks and entity steps: who is called in what order,
// the budget each call gets, and how a failing mod is disabled, logged and reported
// while the others run.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/base/log.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::BalancedHookFixture;
namespace se = vm::script_error;

// `note(text)` adds text and a ';' to the trace all mods share.
const std::string kTickPrelude =
    std::string(testing::kTracePrelude) + "local function note(text) mark(text .. ';') end\n";

// Fixture for tests that load small Lua mods into `vm_`, drive one kind of step by hand and then
// compare the shared trace, the returned reports and the log. A hook that notes before it raises
// still leaves its note, so the trace shows how far each call got.
class TicksTest : public BalancedHookFixture {
 protected:
  // The prelude goes in front of the body in the same chunk, so `note` is a local the hooks can
  // close over. It also shifts the line numbers in the body's error messages.
  void mod(const std::string& id, const std::string& body) { load_ok(id, kTickPrelude + body); }
  // Reads the trace through the first loaded mod that is not faulted; any healthy mod will do,
  // because the trace sits in the shared `string` table. With every mod faulted it returns an
  // empty string, so a test that faults its only mod must load another before it checks the trace.
  std::string calls() {
    for (const auto& id : vm_->loaded_mods())
      if (!vm_->is_faulted(id)) return eval(id, "string.trace");
    return "";
  }
  // Overwrites one registry entry with the value of a Lua expression. The compiled chunk leaves
  // one result on the stack and lua_setfield pops it, so the stack ends at the height it had. If
  // an ASSERT here fails, only this helper returns and the test goes on.
  void set_registry(const std::string& key, const std::string& lua_value) {
    lua_State* L = vm_->state();
    ASSERT_TRUE(lua::compile(L, "return " + lua_value, "=value"));
    ASSERT_TRUE(lua::call(L, 0, 1));
    lua_setfield(L, LUA_REGISTRYINDEX, key.c_str());
  }
};

TEST_F(TicksTest, AFailingTickerIsDisabledWhileTheOthersRun) {
  mod("a", "game.register_on_tick(function(dt) note('a' .. dt) error('boom') end)");
  mod("b", "game.register_on_tick(function(dt) note('b' .. dt) end)");
  log::Capture capture;
  auto reports = vm_->tick(1);
  ASSERT_TRUE(reports) << reports.error().message();
  // `a` notes before it raises, so `a1;` stays in the trace, and `b1;` after it shows that the
  // failure did not end the step.
  EXPECT_EQ(calls(), "a1;b1;");
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].mod_id, "a");
  EXPECT_EQ((*reports)[0].error.message(), "mod `a` errored in on_tick");
  EXPECT_EQ(capture.count("error disabling mod after tick failure mod_id=a error=\"mod `a` "
                          "errored in on_tick\""),
            1u);
  // The second step adds only `b3;`. The disabled mod is skipped without a second report.
  reports = vm_->tick(3);
  ASSERT_TRUE(reports);
  EXPECT_TRUE(reports->empty());
  EXPECT_EQ(calls(), "a1;b1;b3;");
}

// The disabling line keeps the display text in `error` and adds the script's own message
// with its file and line as `detail`; a fault with no such text (the budget) has none.
TEST_F(TicksTest, TheDisablingLineCarriesTheScriptsOwnMessageWithItsLine) {
  // The newlines are deliberate: they put `return t.x` on the third line of the body, which the
  // line check below counts on.
  mod("a", "game.register_on_tick(function(dt)\n  local t = nil\n  return t.x\nend)");
  mod("b", "game.register_on_tick(function(dt) while true do end end)");
  log::Capture capture;
  ASSERT_TRUE(vm_->tick(1));
  // Finds the disabling line of one mod, or returns an empty string if there is none. An empty
  // string would satisfy the checks that a text is absent, so each mod also has a check for a text
  // that must be present.
  const auto line_of = [&](std::string_view mod_id) {
    for (const auto& line : capture.lines())
      if (line.find(fmt::format("after tick failure mod_id={}", mod_id)) != std::string::npos)
        return line;
    return std::string();
  };
  const std::string a = line_of("a");
  EXPECT_NE(a.find("error=\"mod `a` errored in on_tick\" detail="), std::string::npos) << a;
  const auto line = std::ranges::count(kTickPrelude, '\n') + 3;  // `return t.x`
  EXPECT_NE(a.find(fmt::format(":{}: attempt to index a nil value (local 't')", line)),
            std::string::npos)
      << a;
  EXPECT_EQ(a.find("stack traceback"), std::string::npos) << a;
  const std::string b = line_of("b");
  EXPECT_NE(b.find("exceeded its instruction budget"), std::string::npos) << b;
  EXPECT_EQ(b.find("detail="), std::string::npos) << b;
}

TEST_F(TicksTest, ATickerListedTwiceRunsTwiceUntilItFails) {
  mod("a",
      "local n = 0 game.register_on_tick(function() n = n + 1 note('a' .. n) end) "
      "game.register_on_tick(function() n = n + 1 note('a' .. n) if n == 3 then "
      "error('third') end end)");
  EXPECT_EQ(list("orrvik.tickers"), (std::vector<std::string>{"a", "a"}));
  ASSERT_TRUE(vm_->tick(1));
  EXPECT_EQ(calls(), "a1;a2;");
  auto reports = vm_->tick(1);
  ASSERT_TRUE(reports);
  EXPECT_EQ(reports->size(), 1u);  // the second entry is skipped as faulted
  EXPECT_TRUE(vm_->is_faulted("a"));
}

TEST_F(TicksTest, ARunawayTickerIsStoppedByTheBudget) {
  // The second argument is the instruction budget. The VM has to be made before the mods are
  // loaded, since they load into `vm_`.
  make_vm(4u << 20, 100'000);
  mod("a", "game.register_on_tick(function() while true do end end)");
  // `b` registers an entity step as well, and the trace must hold only `b;`: a tick does not call
  // entity steps.
  mod("b",
      "game.register_on_tick(function() note('b') end) "
      "game.register_on_entity_step(function(id) note('step' .. id) end)");
  auto reports = vm_->tick(1);
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].error.message(), "mod `a` exceeded its instruction budget in on_tick");
  EXPECT_EQ(calls(), "b;");
}

TEST_F(TicksTest, AModThatFailsItsTickIsNotSteppedAfterwards) {
  mod("a",
      "game.register_on_tick(function() error('x') end) "
      "game.register_on_entity_step(function(id) note('step' .. id) end)");
  // `b` stays healthy, so calls() can still read the trace once `a` is faulted.
  mod("b", "");
  const std::uint64_t ids[] = {5};
  // Stepping works before the tick, so the later silence comes from the fault and not from a bad
  // step function.
  ASSERT_TRUE(vm_->entity_step("a", ids, 1));
  EXPECT_EQ(calls(), "step5;");
  ASSERT_TRUE(vm_->tick(1));
  auto stepped = vm_->entity_step("a", ids, 1);
  ASSERT_TRUE(stepped);
  // The call itself succeeds and holds an empty optional: skipping a faulted mod is neither an
  // error nor a fresh report.
  EXPECT_FALSE(*stepped);
  EXPECT_EQ(calls(), "step5;");
}

TEST_F(TicksTest, TheTickFailsAsAWholeWhenItsListOrAFunctionIsMissing) {
  mod("a", "game.register_on_tick(function() note('a') end)");
  mod("b", "game.register_on_tick(function() note('b') end)");
  mod("c", "game.register_on_tick(function() note('c') end)");
  // A number now stands where b's function was. This is damage to the VM's own records and not a
  // script error, so the whole tick returns an error in place of a report for `b`. By then `a` has
  // already run, and its note stays.
  set_registry("orrvik.on_tick.b", "42");
  auto reports = vm_->tick(1);
  ASSERT_FALSE(reports);
  EXPECT_EQ(reports.error().message(), "could not initialise the lua54 script VM");
  EXPECT_EQ(calls(), "a;");  // c is not called in this step
  // A string in place of the ticker list fails the tick too, and below, a missing pre-pass list
  // fails world_init() in the same way.
  set_registry("orrvik.tickers", "'nope'");
  EXPECT_FALSE(vm_->tick(1));
  set_registry("orrvik.world_init", "nil");
  EXPECT_FALSE(vm_->world_init());
}

TEST_F(TicksTest, ThePrePassGetsATimesThousandAndTwentyFourBudget) {
  // 500,000 loop steps: far past a budget of 1,000 (stopped at 4,096) but inside 1,024,000.
  make_vm(4u << 20, 1'000);
  const char* loop = "for i = 1, 500000 do end";
  // The same loop fills both placeholders, so the two hooks of `a` differ only in the budget they
  // run under.
  mod("a", fmt::format("game.register_on_world_init(function() {} note('a') end) "
                       "game.register_on_tick(function() {} end)",
                       loop, loop));
  // 3,000,000 iterations are past even the larger budget of 1,000 x 1,024 = 1,024,000, so `b` is
  // stopped before its note.
  mod("b", "game.register_on_world_init(function() for i = 1, 3000000 do end note('b') end)");
  log::Capture capture;
  auto reports = vm_->world_init();
  ASSERT_TRUE(reports);
  EXPECT_EQ(calls(), "a;");
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].mod_id, "b");
  EXPECT_EQ((*reports)[0].error.message(),
            "mod `b` exceeded its instruction budget in on_world_init");
  EXPECT_EQ(capture.count("error disabling mod after a world pre-pass failure mod_id=b "
                          "error=\"mod `b` exceeded its instruction budget in on_world_init\""),
            1u);
  reports = vm_->tick(1);  // the same loop in a tick runs out
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->size(), 1u);
  EXPECT_EQ((*reports)[0].error.message(), "mod `a` exceeded its instruction budget in on_tick");
}

TEST_F(TicksTest, ThePrePassBudgetSaturates) {
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The middle rows sit on either side of the 32-bit limit: 4,194,303 x 1,024 = 4,294,966,272
  // still fits, while 4,194,304 x 1,024 is exactly 2^32 and is held at the maximum. For 20,000,000
  // a product that wrapped would give 3,300,130,816, which looks plausible, so that row tells
  // saturation from wrapping.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 0},
                                                           {1'000, 1'024'000},
                                                           {4'194'303, 4'294'966'272u},
                                                           {4'194'304, kMax},
                                                           {20'000'000, kMax},
                                                           {kMax, kMax}};
  for (const auto& [budget, want] : cases) {
    make_vm(1u << 20, budget);
    EXPECT_EQ(vm_->world_init_budget(), want) << budget;
  }
}

TEST_F(TicksTest, ARandomTickGoesOnlyToItsMaterialsHandler) {
  // The keys are sorted because pairs() visits a table in no fixed order. The handler returns
  // false, yet `proceed` is expected to stay true.
  mod("a",
      "game.register_random_tick(7, function(e) "
      "  local keys = {} for k, v in pairs(e) do keys[#keys + 1] = k .. '=' .. v end "
      "  table.sort(keys) note(table.concat(keys, ',')) return false end) "
      "game.register_random_tick(8, function() error('bad') end)");
  auto outcome = vm_->random_tick({-4, 5, 6}, 7);
  EXPECT_TRUE(outcome.proceed);
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(calls(), "material=7,x=-4,y=5,z=6;");
  outcome = vm_->random_tick({0, 0, 0}, 9);  // nobody's material
  EXPECT_TRUE(outcome.proceed);
  EXPECT_EQ(calls(), "material=7,x=-4,y=5,z=6;");

  log::Capture capture;
  outcome = vm_->random_tick({0, 0, 0}, 8);
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].mod_id, "a");
  EXPECT_EQ(outcome.failures[0].error.message(), "mod `a` errored in random_tick");
  EXPECT_EQ(capture.count("error disabling mod after a random_tick failure mod_id=a "
                          "error=\"mod `a` errored in random_tick\""),
            1u);
  // Its owner is faulted now: no handler of it runs.
  EXPECT_TRUE(vm_->random_tick({1, 1, 1}, 7).failures.empty());
  // `a` is the only mod so far and is faulted, so calls() would return an empty string without
  // this healthy one.
  mod("b", "");
  EXPECT_EQ(calls(), "material=7,x=-4,y=5,z=6;");
}

TEST_F(TicksTest, ARandomTickWithoutARecordedOwnerRunsAsTheEmptyId) {
  mod("a", "game.register_random_tick(3, function() note('ran') error('x') end)");
  // Only the record of owners is emptied. The handler is still found and run, but its failure is
  // charged to the empty id, so `a` stays enabled and calls() can read through it.
  set_registry("orrvik.random_tick_owners", "{}");
  auto outcome = vm_->random_tick({0, 0, 0}, 3);
  EXPECT_EQ(calls(), "ran;");
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].mod_id, "");
  EXPECT_TRUE(vm_->is_faulted(""));
  EXPECT_FALSE(vm_->is_faulted("a"));
}

TEST_F(TicksTest, EntitiesAreSteppedInOrderUntilOneFails) {
  mod("a",
      "game.register_on_entity_step(function(id, dt) note(id .. '/' .. dt) "
      "if id == 2 then error('stuck') end end)");
  mod("b", "game.register_on_entity_step(function(id) note('b' .. id) end)");
  mod("c", "");
  EXPECT_EQ(vm_->entity_steppers(), (std::vector<std::string>{"a", "b"}));

  // An array cannot have zero length, so the empty span is made from one element with a count of
  // 0. The next call passes the whole array, which is the single id 0.
  const std::uint64_t none[] = {0};
  auto stepped = vm_->entity_step("a", std::span<const std::uint64_t>(none, 0), 1);
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(*stepped);
  stepped = vm_->entity_step("c", none, 1);  // no step function: nothing, silently
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(*stepped);
  const std::uint64_t big[] = {~std::uint64_t{0}};
  ASSERT_TRUE(vm_->entity_step("b", big, 1));
  EXPECT_EQ(calls(), "b-1;");  // the id's 64 bits as a Lua integer

  log::Capture capture;
  // The handler raises at id 2, after its note, so the trace ends with `2/4;` and id 3 is not
  // reached.
  const std::uint64_t ids[] = {1, 2, 3};
  stepped = vm_->entity_step("a", ids, 4);
  ASSERT_TRUE(stepped);
  // There are two layers here: `stepped` says whether the call worked, and the optional inside it
  // holds the failure of the mod, if there was one.
  ASSERT_TRUE(*stepped);
  EXPECT_EQ((*stepped)->mod_id, "a");
  EXPECT_EQ((*stepped)->error.message(), "mod `a` errored in on_entity_step");
  EXPECT_EQ(calls(), "b-1;1/4;2/4;");
  EXPECT_EQ(capture.count("error disabling mod after an entity step failure mod_id=a "
                          "error=\"mod `a` errored in on_entity_step\""),
            1u);
  stepped = vm_->entity_step("a", ids, 1);
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(*stepped);
}

TEST_F(TicksTest, EachEntityGetsABudgetOfItsOwn) {
  // Five loops of 80,000 make 400,000 iterations. One budget of 100,000 for the whole call would
  // run out during the second entity, so the full trace needs a new budget for each id.
  make_vm(4u << 20, 100'000);
  // Each step needs most of one budget; together they need far more.
  mod("a", "game.register_on_entity_step(function(id) for i = 1, 80000 do end note(id) end)");
  const std::uint64_t ids[] = {1, 2, 3, 4, 5};
  auto stepped = vm_->entity_step("a", ids, 1);
  ASSERT_TRUE(stepped);
  EXPECT_FALSE(*stepped);
  EXPECT_EQ(calls(), "1;2;3;4;5;");
}

}  // namespace
}  // namespace orrvik_core::script
