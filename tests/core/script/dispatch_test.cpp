// Hook dispatch and the player and block events: the order mods are asked in, how their
// answers fold into `HookOutcome`, how failures disable a mod without refusing the action,
// the fields of every event table, and the ordering of `on_use` handlers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/script/lua_vm/hooks.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::HookFixture;
namespace se = vm::script_error;

// Every handler below appends its mark to string.trace, shared by all mods, and can dump
// an event as sorted key=value text into string.seen.
constexpr const char* kPrelude = testing::kTracePrelude;
using testing::kHex0;
using testing::kHex32;
using testing::player_of;

// The trace and the last dumped event live in Lua's string table, not in the fixture, so make_vm
// discards both together with the loaded mods. The helpers below reach them by evaluating Lua
// inside one of the mods.
class DispatchTest : public HookFixture {
 protected:
  // Loads mod `id` whose handler for `hook` marks the trace with `mark` and answers `answer`.
  void handler(const std::string& id, const std::string& hook, const std::string& answer,
               const std::string& mark = "") {
    // An empty mark falls back to the mod id, so a trace such as "abc" reads as the ids of the
    // mods asked, in order.
    std::string m = mark.empty() ? id : mark;
    // The mark is placed ahead of the answer, so a handler that raises or loops in its answer
    // still shows up in the trace. That is how the tests tell a mod that failed from a mod that
    // was not asked.
    load_ok(id, fmt::format("{} game.register_{}(function(e) mark('{}') {} end)", kPrelude, hook,
                            m, answer));
  }
  std::string trace() { return eval_any("string.trace"); }
  std::string seen() { return eval_any("string.seen"); }
  // Evaluation needs a mod that is still enabled, so faulted ones are skipped; which one is used
  // makes no difference, because string is shared by them all. With no enabled mod the result is
  // "", which looks the same as an empty trace.
  std::string eval_any(const std::string& expression) {
    for (const auto& id : vm_->loaded_mods())
      if (!vm_->is_faulted(id)) return eval(id, expression);
    return "";
  }
  // The assignments are wrapped in a function that is called at once, because eval takes an
  // expression and not statements. Clearing seen as well keeps an event dumped earlier from
  // passing for the next one.
  void reset_trace() { eval_any("(function() string.trace = '' string.seen = nil end)()"); }

  vm::PlaceEvent place_event() {
    vm::PlaceEvent e;
    e.player = player_of(0);
    e.domain = "overworld";
    e.pos = {1, -2, 3};
    e.material = 7;
    // This is 2^27 - 1, the low 27 bits set, which agrees with the 27 units given below.
    e.occupancy = 134217727;
    e.units = 27;
    return e;
  }
};

TEST_F(DispatchTest, ANobodyHookProceedsAndCallsNobody) {
  // The mod is loaded but registers no handler, so the dispatch has a mod in the VM and still
  // nobody to ask.
  load_ok("a", kPrelude);
  auto outcome = vm_->place(place_event());
  EXPECT_TRUE(outcome.proceed);
  EXPECT_FALSE(outcome.reason);
  EXPECT_FALSE(outcome.drops);
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_FALSE(outcome.taken);
}

// A refusal is either false, which gives no reason, or a string, which becomes the reason. An
// empty string is a reason of its own and must not be folded into the absent one.
TEST_F(DispatchTest, TheFirstRefusalEndsACancellableDispatch) {
  std::string accents;
  // Together with the one-byte x in front, the answer is 601 bytes. Cutting it at 512 would split
  // a character: 1 + 255 * 2 = 511 bytes fit, and one character more would need 513.
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // 600 bytes of two-byte characters
  struct Case {
    std::string answer;
    std::string trace;
    bool proceed;
    std::optional<std::string> reason;
  };
  // Mod c shows whether the dispatch went on after b: "ab" means it ended, "abc" that it did not.
  // The byte 0xff is not valid UTF-8 and comes back as the replacement character. The number 5
  // does not refuse, although Lua would readily turn it into a string.
  const Case cases[] = {
      {"return false", "ab", false, std::nullopt},
      {"return ''", "ab", false, std::string()},
      {"return 'not here'", "ab", false, std::string("not here")},
      {"return 'x" + accents + "'", "ab", false, "x" + accents.substr(0, 510)},
      {"return '\\xff'", "ab", false, std::string("\xef\xbf\xbd")},
      {"return true", "abc", true, std::nullopt},
      {"return 5", "abc", true, std::nullopt},
      {"return nil", "abc", true, std::nullopt},
      {"return {}", "abc", true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs its own VM, since the ids a, b and c are loaded again and the trace has to
    // start empty.
    make_vm(4u << 20, 1'000'000);
    handler("a", "on_place", "");
    handler("b", "on_place", c.answer);
    handler("c", "on_place", "");
    auto outcome = vm_->place(place_event());
    EXPECT_EQ(trace(), c.trace) << c.answer;
    EXPECT_EQ(outcome.proceed, c.proceed) << c.answer;
    EXPECT_EQ(outcome.reason, c.reason) << c.answer;
    EXPECT_TRUE(outcome.failures.empty()) << c.answer;
  }
  EXPECT_EQ(("x" + accents.substr(0, 510)).size(), 511u);  // the 512th byte began a character
}

// A later drops table replaces an earlier one whole: a's rubble is gone from the result, not
// merged with c's entries. The plain true from b leaves the drops as they were.
TEST_F(DispatchTest, DropsAnswersAreQualifiedSortedAndTheLastWins) {
  handler("a", "on_place", "return {drops = {rubble = 27}}");
  handler("b", "on_place", "return true");
  handler("c", "on_place", "return {drops = {gravel = 9, ['x:sand'] = 3, [5] = 1.0, z = '4'}}");
  auto outcome = vm_->place(place_event());
  EXPECT_TRUE(outcome.proceed);
  ASSERT_TRUE(outcome.drops);
  // Bare names take the id of the mod that answered, so gravel becomes c:gravel, while x:sand
  // already has a prefix and keeps it. The integer key 5 is read as the name "5", and the counts
  // 1.0 and '4' are accepted as whole numbers.
  EXPECT_EQ(*outcome.drops, (vm::HookOutcome::Drops{{"c:5", 1}, {"c:gravel", 9}, {"c:z", 4},
                                                    {"x:sand", 3}}));

  make_vm(4u << 20, 1'000'000);
  handler("a", "on_place", "return {drops = {rubble = 27}}");
  handler("b", "on_place", "return {drops = {}}");
  // The refusal comes from the last mod, after b has replaced a's rubble with an empty table, so
  // the outcome carries both a reason and drops.
  handler("c", "on_place", "return 'no'");
  outcome = vm_->place(place_event());
  EXPECT_FALSE(outcome.proceed);
  EXPECT_EQ(outcome.reason, "no");
  ASSERT_TRUE(outcome.drops);  // kept past the refusal; empty is not absent
  EXPECT_TRUE(outcome.drops->empty());
}

TEST_F(DispatchTest, AnUnreadableAnswerDisablesOnlyThatMod) {
  // In turn these are a negative count, a drops that is no table, a fractional count and a key
  // that cannot name a block. Each one counts as a failure of the mod, not as a refusal.
  const char* answers[] = {"return {drops = {rubble = -1}}", "return {drops = 'rubble'}",
                           "return {drops = {rubble = 1.5}}", "return {drops = {[true] = 1}}"};
  for (const char* answer : answers) {
    make_vm(4u << 20, 1'000'000);
    // The answer of a is read before b fails, so its drops must survive that failure; c, asked
    // afterwards, proves that the dispatch continues.
    handler("a", "on_place", "return {drops = {first = 1}}");
    handler("b", "on_place", answer);
    handler("c", "on_place", "");
    log::Capture capture;
    auto outcome = vm_->place(place_event());
    EXPECT_EQ(trace(), "abc") << answer;
    EXPECT_TRUE(outcome.proceed) << answer;
    ASSERT_TRUE(outcome.drops) << answer;
    EXPECT_EQ(*outcome.drops, (vm::HookOutcome::Drops{{"a:first", 1}})) << answer;
    ASSERT_EQ(outcome.failures.size(), 1u) << answer;
    EXPECT_EQ(outcome.failures[0].mod_id, "b");
    // The pointer is null when the error holds another kind, so it is asserted before detail is
    // read through it.
    const auto* runtime = outcome.failures[0].error.get<se::Runtime>();
    ASSERT_NE(runtime, nullptr) << answer;
    EXPECT_NE(runtime->detail.find("`drops` is a table of block id to units per block"),
              std::string::npos)
        << runtime->detail;
    // This wording differs from the one for a handler that raised: here the call itself succeeded
    // and only its answer could not be read.
    EXPECT_EQ(capture.count("error disabling mod after a on_place answer the engine could not "
                            "read; the action is allowed to proceed mod_id=b error=\"mod `b` "
                            "errored in on_place\""),
              1u)
        << answer;
    EXPECT_TRUE(vm_->is_faulted("b"));
  }
}

TEST_F(DispatchTest, AFaultingHandlerIsDisabledWhileTheOthersRun) {
  handler("a", "on_place", "error('boom')");
  handler("b", "on_place", "");
  handler("c", "on_place", "");
  log::Capture capture;
  auto outcome = vm_->place(place_event());
  EXPECT_EQ(trace(), "abc");
  EXPECT_TRUE(outcome.proceed);
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].mod_id, "a");
  EXPECT_EQ(outcome.failures[0].error.message(), "mod `a` errored in on_place");
  EXPECT_EQ(capture.count("error disabling mod after a on_place failure; the action is allowed "
                          "to proceed mod_id=a error=\"mod `a` errored in on_place\""),
            1u);
  reset_trace();
  // The second dispatch reports no failure, because a disabled mod is passed over instead of being
  // called and failing again.
  outcome = vm_->place(place_event());
  EXPECT_EQ(trace(), "bc");  // a stays disabled
  EXPECT_TRUE(outcome.failures.empty());
}

TEST_F(DispatchTest, TheBudgetStopsARunawayHandlerAndItsAnswer) {
  make_vm(4u << 20, 100'000);
  struct Case {
    const char* answer;
    const char* why;
  };
  const Case cases[] = {
      {"while true do end", "the handler loops"},
      // The answer's __index runs while the call is still armed: it cannot run unbounded.
      {"return setmetatable({}, {__index = function() while true do end end})",
       "the answer's metamethod loops"},
  };
  for (const auto& c : cases) {
    make_vm(4u << 20, 100'000);
    handler("a", "on_place", c.answer);
    handler("b", "on_place", "");
    auto outcome = vm_->place(place_event());
    // Mod b still runs to its end after a has used up its instructions, so one mod's overrun is
    // not charged to the next.
    EXPECT_EQ(trace(), "ab") << c.why;
    EXPECT_TRUE(outcome.proceed) << c.why;
    ASSERT_EQ(outcome.failures.size(), 1u) << c.why;
    EXPECT_EQ(outcome.failures[0].error.message(),
              "mod `a` exceeded its instruction budget in on_place")
        << c.why;
    EXPECT_TRUE(vm_->is_faulted("a")) << c.why;
  }
  // An __index that answers drops is an ordinary read of `drops`.
  make_vm(4u << 20, 100'000);
  // The function ignores which key it is asked for and answers {ore = 2} to any lookup, including
  // the one for drops.
  handler("a", "on_place", "return setmetatable({}, {__index = function() return {ore = 2} end})");
  auto outcome = vm_->place(place_event());
  ASSERT_TRUE(outcome.drops);
  EXPECT_EQ(*outcome.drops, (vm::HookOutcome::Drops{{"a:ore", 2}}));
}

// For an observer hook neither false nor a string ends the dispatch or leaves a reason, so d is
// still asked after the answers of a and c. Drops are folded just as for a cancellable hook, and
// the error in b costs only b.
TEST_F(DispatchTest, ObserversAllHearTheEventAndOnlyDropsCount) {
  handler("a", "on_player_move", "return false");
  handler("b", "on_player_move", "error('x')");
  handler("c", "on_player_move", "return 'stop'");
  handler("d", "on_player_move", "return {drops = {dust = 1}}");
  vm::MoveEvent e{player_of(0), {1, 2, 3}, "overworld", std::nullopt};
  auto outcome = vm_->player_move(e);
  EXPECT_EQ(trace(), "abcd");
  EXPECT_TRUE(outcome.proceed);
  EXPECT_FALSE(outcome.reason);
  ASSERT_TRUE(outcome.drops);
  EXPECT_EQ(*outcome.drops, (vm::HookOutcome::Drops{{"d:dust", 1}}));
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].mod_id, "b");
}

// One table is built per dispatch and passed to each handler in turn, so the field that a clears
// is already nil when b reads it.
TEST_F(DispatchTest, HandlersShareOneEventTable) {
  handler("a", "on_chat", "e.player = nil");
  handler("b", "on_chat", "string.seen = tostring(e.player) .. ' ' .. e.text");
  auto outcome = vm_->chat({player_of(0), "hello"});
  EXPECT_EQ(seen(), "nil hello");
  EXPECT_TRUE(outcome.proceed);
}

TEST_F(DispatchTest, TheOwnerHookAsksOnlyTheOwner) {
  handler("a", "on_dialog_event", "return true");
  handler("b", "on_dialog_event", "return 'yes'");
  handler("c", "on_dialog_event", "error('broken')");
  lua_State* L = vm_->state();
  auto ask = [&](const std::string& owner) {
    // hook_event leaves the event table on top of the Lua stack, and the owner hook is told its
    // index. The table stays there across the call, so it has to be popped here to keep the stack
    // level between the questions.
    EXPECT_TRUE(vm_->hook_event(player_of(0)));
    auto outcome = vm_->run_owner_hook(owner, "on_dialog_event", lua_gettop(L));
    lua_pop(L, 1);
    return outcome;
  };
  // Only the answer true counts as taken. The string from b, which would refuse a cancellable
  // action, is here neither a taking nor a refusal.
  auto taken = ask("a");
  EXPECT_TRUE(taken.taken);
  EXPECT_EQ(trace(), "a");
  auto text = ask("b");
  EXPECT_FALSE(text.taken);
  EXPECT_TRUE(text.proceed);
  log::Capture capture;
  auto failed = ask("c");
  EXPECT_FALSE(failed.taken);
  EXPECT_TRUE(failed.proceed);
  ASSERT_EQ(failed.failures.size(), 1u);
  // Unlike the line for a cancellable hook, this one says nothing about the action being allowed
  // to proceed.
  EXPECT_EQ(capture.count("error disabling mod after a on_dialog_event failure mod_id=c"), 1u);
  // An owner that is not a loaded mod gives an empty outcome and no failure, and the trace checked
  // next shows that no other mod was asked in its place.
  EXPECT_TRUE(ask("nobody").failures.empty());
  EXPECT_EQ(trace(), "abc");
}

// The dump lists every key, so the exact comparisons catch a field that was added as well as one
// that went missing. Optional values left at nullopt must be absent from the table.
TEST_F(DispatchTest, EventTablesHoldExactlyTheirFields) {
  const char* hooks[] = {"on_player_join", "on_player_leave", "on_player_move", "on_chat",
                         "on_action",      "on_place",        "on_punch",       "on_use_entity",
                         "on_use",         "on_dig_start",    "on_domain_exit"};
  // One mod listens to all the hooks, each handler overwriting seen. The on_use handler needs the
  // anywhere option, or it would not hear the use aimed at no block.
  std::string init = kPrelude;
  for (const char* hook : hooks)
    init += fmt::format("game.register_{}(function(e) string.seen = dump(e) end{})\n", hook,
                        std::string(hook) == "on_use" ? ", {anywhere = true}" : "");
  load_ok("m", init);
  const std::string p = "player=" + kHex0;

  vm_->player_join({player_of(0), "Ann"});
  EXPECT_EQ(seen(), "{name=Ann," + p + "}");
  vm_->player_leave({player_of(0), "Ann"});
  EXPECT_EQ(seen(), "{name=Ann," + p + "}");
  vm_->player_move({player_of(0), {1, -2, 3}, "overworld", std::nullopt});
  EXPECT_EQ(seen(), "{domain=overworld," + p + ",x=1,y=-2,z=3}");
  vm_->player_move({player_of(0), {1, -2, 3}, "sky", BlockPos{0, -2, 3}});
  EXPECT_EQ(seen(), "{domain=sky,from={x=0,y=-2,z=3}," + p + ",x=1,y=-2,z=3}");
  vm_->chat({player_of(0), "hi there"});
  EXPECT_EQ(seen(), "{" + p + ",text=hi there}");
  vm_->action({player_of(0), "m:jump", true});
  EXPECT_EQ(seen(), "{id=m:jump," + p + ",pressed=true}");
  vm_->action({player_of(0), "m:jump", false});
  EXPECT_EQ(seen(), "{id=m:jump," + p + ",pressed=false}");

  vm_->place(place_event());
  EXPECT_EQ(seen(), "{domain=overworld,material=7,occupancy=134217727," + p +
                        ",swept=false,units=27,x=1,y=-2,z=3}");
  // The C++ array counts from 0 and the Lua list from 1, so the 4 at index 0 appears under key 1
  // and the 9 at index 26 under key 27. Zero cells are kept, which leaves no holes in the list.
  auto cut = place_event();
  cut.swept = true;
  cut.cells = std::array<MaterialId, 27>{};
  (*cut.cells)[0] = 4;
  (*cut.cells)[26] = 9;
  vm_->place(cut);
  // The pattern takes the balanced braces after cells= out of the dump. Keys are sorted as text,
  // which is why 10 comes before 2.
  EXPECT_EQ(eval("m", "(function() return string.seen:match('cells=(%b{})') end)()"),
            "{1=4,10=0,11=0,12=0,13=0,14=0,15=0,16=0,17=0,18=0,19=0,2=0,20=0,21=0,22=0,23=0,24=0,"
            "25=0,26=0,27=9,3=0,4=0,5=0,6=0,7=0,8=0,9=0}");

  vm_->punch({player_of(0), 42, std::nullopt});
  EXPECT_EQ(seen(), "{attacker=" + kHex0 + "," + p + ",target=42}");
  // Lua integers are signed and 64 bits wide, so an id with all bits set reaches the mod as -1.
  vm_->punch({player_of(0), 0xFFFFFFFFFFFFFFFFull, player_of(32)});
  EXPECT_EQ(seen(), "{attacker=" + kHex0 + ",owner=" + kHex32 + "," + p + ",target=-1}");

  vm_->use_entity({player_of(0), 5, std::nullopt, std::nullopt});
  EXPECT_EQ(seen(), "{" + p + ",target=5}");
  // The 60 units hold two whole blocks of 27, which makes blocks=2 with 60 - 54 = 6 left over as
  // nodes.
  vm::UseEntityEvent held{player_of(0), 5, player_of(32), inventory::Stack::of(7, 60)};
  held.held->detail = std::vector<std::uint8_t>{'r', 'e', 'd'};
  vm_->use_entity(held);
  EXPECT_EQ(seen(), "{held={blocks=2,count=2,detail=red,material=7,nodes=6,units=60},owner=" +
                        kHex32 + "," + p + ",target=5}");

  vm_->use_block({player_of(0), "overworld", std::nullopt, std::nullopt});
  EXPECT_EQ(seen(), "{domain=overworld," + p + "}");
  reset_trace();
  // The shape 0b111 has three cells set, so 8 units make 8 / 3 = 2 pieces for count. They do not
  // fill a block of 27, hence blocks=0 and nodes=8.
  vm::UseBlockEvent at{player_of(0), "overworld",
                       inventory::Stack::of(7, 8, inventory::StackShape::cut(0b111)),
                       std::pair{SubNodePos{-4, 5, 6}, MaterialId{12}}};
  vm_->use_block(at);
  EXPECT_EQ(seen(), "{domain=overworld,held={blocks=0,count=2,material=7,nodes=8,shape=7,units=8},"
                    "material=12," +
                        p + ",x=-4,y=5,z=6}");

  vm_->run_dig_hook(vm::kDigStartHook, vm::kDigStartList,
                    {"overworld", player_of(0), {3, -1, 2}, 9, vm::Brush::Subnode});
  EXPECT_EQ(seen(), "{brush=subnode,domain=overworld,material=9," + p + ",x=3,y=-1,z=2}");
  vm_->run_domain_hook(vm::kDomainExitHook, vm::kDomainExitList, {77, "overworld", "m:ship"});
  EXPECT_EQ(seen(), "{entity=77,from=overworld,to=m:ship}");
}

TEST_F(DispatchTest, UseAsksListedHandlersOfTheBlockFirst) {
  // The bare kiln in b's list means b:kiln and the bare fire in c's list means c:fire; to reach
  // the kiln, c must write its full name.
  put_block("b:kiln", 5);
  put_block("c:fire", 6);
  auto use_mod = [&](const std::string& id, const std::string& registrations) {
    load_ok(id, std::string(kPrelude) + registrations);
  };
  use_mod("a", "game.register_on_use(function() mark('a') end)");
  use_mod("b", "game.register_on_use(function() mark('B') end, {materials = {'kiln'}})");
  // Mod c has a listed and an unlisted handler, told apart by the case of the mark. When its list
  // names the block only C is heard; otherwise c takes its turn among the unlisted ones.
  use_mod("c", "game.register_on_use(function() mark('C') end, {materials = {'fire', 'b:kiln'}}) "
               "game.register_on_use(function() mark('c') end)");
  use_mod("d", "game.register_on_use(function() mark('d') end, {anywhere = true})");
  auto use_at = [&](MaterialId material) {
    reset_trace();
    auto outcome = vm_->use_block(
        {player_of(0), "overworld", std::nullopt, std::pair{SubNodePos{0, 0, 0}, material}});
    EXPECT_TRUE(outcome.proceed);
    return trace();
  };
  EXPECT_EQ(use_at(5), "BCad");   // both lists name the kiln; c's unlisted is not asked
  EXPECT_EQ(use_at(6), "Cad");    // b lists no fire and has no unlisted handler
  EXPECT_EQ(use_at(99), "acd");   // a material no block uses: only unlisted handlers
  reset_trace();
  vm_->use_block({player_of(0), "overworld", std::nullopt, std::nullopt});
  EXPECT_EQ(trace(), "d");  // at nothing: only the anywhere handlers

  // A refusal by the listed handler ends the use before the unlisted ones.
  make_vm(4u << 20, 1'000'000);
  put_block("b:kiln", 5);
  use_mod("a", "game.register_on_use(function() mark('a') end)");
  // Although a is loaded first, b is asked first because its list names the block, so its refusal
  // leaves a unasked.
  use_mod("b", "game.register_on_use(function() mark('B') return false end, "
               "{materials = {'kiln'}})");
  reset_trace();
  auto outcome = vm_->use_block(
      {player_of(0), "overworld", std::nullopt, std::pair{SubNodePos{0, 0, 0}, MaterialId{5}}});
  EXPECT_EQ(trace(), "B");
  EXPECT_FALSE(outcome.proceed);
}

TEST_F(DispatchTest, UseThatCannotOrderItsHandlersIsUnhandled) {
  load_ok("a", std::string(kPrelude) + "game.register_on_use(function() mark('a') return false end)");
  lua_State* L = vm_->state();
  // An integer is written into the registry's list of on_use handlers, where it cannot be read as
  // a handler, so that putting the list in order fails.
  lua_getfield(L, LUA_REGISTRYINDEX, "orrvik.users");
  lua_pushinteger(L, 5);
  lua_rawseti(L, -2, 2);
  lua_pop(L, 1);
  log::Capture capture;
  auto outcome = vm_->use_block(
      {player_of(0), "overworld", std::nullopt, std::pair{SubNodePos{0, 0, 0}, MaterialId{5}}});
  // The handler of a would have refused. Proceeding with an empty trace shows that nobody was
  // called, not even the handler whose own entry is sound.
  EXPECT_TRUE(outcome.proceed);
  EXPECT_EQ(trace(), "");
  EXPECT_EQ(capture.count("error could not order the on_use handlers; the use is unhandled error="),
            1u);
}

// Any colon marks a name as qualified, even a leading one or several of them. The empty name has
// none and becomes the bare prefix.
TEST_F(DispatchTest, NamedBlockQualifiesOnlyBareNames) {
  EXPECT_EQ(named_block("m", "stone"), "m:stone");
  EXPECT_EQ(named_block("m", "other:stone"), "other:stone");
  EXPECT_EQ(named_block("m", "a:b:c"), "a:b:c");
  EXPECT_EQ(named_block("m", ":x"), ":x");
  EXPECT_EQ(named_block("m", ""), "m:");
}

}  // namespace
}  // namespace orrvik_core::script
