// Dialog, dismount and fluid-flow events and the players' setting answers: the fields of
// each event table, who is asked, how the answers fold, and which answers are stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base/log.h"
#include "core/script/lua_vm/hooks.h"
#include "hook_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::BalancedHookFixture;

// Handlers also dump their event into string.seen with `see`; a `cells` array is shown by
// its length and its first and last entries.
const std::string kEventPrelude = std::string(testing::kTracePrelude) + R"(
local function see(e)
  local c = e.cells
  e.cells = nil
  string.seen = dump(e) .. (c and (' cells=' .. #c .. ':' .. c[1] .. ':' .. c[#c]) or '')
end
)";
// The hex text of player_of(0), which `dialog` and the dismount test put into their events;
// expected dumps are built from it.
const std::string& kEventHex = testing::kHex0;
using testing::player_of;

// Handlers report through two fields of `string`, a table that all mods see: `trace` gathers the
// ids of the mods called, in call order, while `seen` holds only the latest dump. With several
// handlers on one hook, `seen` is therefore what the last one received.
class EventsTest : public BalancedHookFixture {
 protected:
  // Mod `id` whose `hook` handler marks the trace with its id, dumps the event and then
  // runs `answer`.
  void handler(const std::string& id, const std::string& hook, const std::string& answer) {
    // The prelude goes in as an argument, so fmt leaves its Lua braces alone. `mark` and `see` run
    // before `answer`, so a handler that raises or refuses has already left its trace.
    load_ok(id, fmt::format("{} game.register_{}(function(e) mark('{}') see(e) {} end)",
                            kEventPrelude, hook, id, answer));
  }
  // Evaluates in the first loaded mod that is not disabled; which one does not matter, as `string`
  // is common to them. This lets a test read the trace after it has disabled one of its mods.
  std::string shared(const std::string& expression) {
    for (const auto& id : vm_->loaded_mods())
      if (!vm_->is_faulted(id)) return eval(id, expression);
    // With every mod disabled the answer looks just like an empty trace, so a test that expects ""
    // needs one live mod left.
    return "";
  }
  // The function wrapper lets statements pass as an expression. Without the reset, marks would
  // pile up from round to round ("ab", then "abab"), and a handler that was not called would leave
  // the previous dump to be read.
  void reset() { shared("(function() string.trace = '' string.seen = nil end)()"); }

  vm::DialogEvent dialog(proto::DialogEvent interaction) {
    return {"a", "form", std::nullopt, std::move(interaction), player_of(0)};
  }
};

TEST_F(EventsTest, EveryDialogInteractionHasItsKindAndFields) {
  handler("a", "on_dialog_event", "");
  using namespace proto::dialog_event;
  // Only the two ends differ from zero because `see` prints just the length, first and last entry:
  // 27, 4 and 9 give `cells=27:4:9`.
  std::vector<MaterialId> cells(27, 0);
  cells[0] = 4;
  cells[26] = 9;
  const std::string p = "player=" + kEventHex;
  struct Case {
    proto::DialogEvent interaction;
    std::string seen;
  };
  // Fields are listed in key order. Indexes count from 0 in C++ and from 1 in Lua, so 0 is seen as
  // 1, and 65535 as 65536, which no longer fits 16 bits and must not wrap to 0.
  const Case cases[] = {
      {{Pressed{"ok", proto::PressKind::Double}},
       "{click=double,form=form,kind=pressed,name=ok,P}"},
      {{Pressed{"ok", proto::PressKind::Right}}, "{click=right,form=form,kind=pressed,name=ok,P}"},
      {{Submitted{"field", "hi there"}}, "{form=form,kind=submitted,name=field,P,text=hi there}"},
      {{Toggled{"box", true}}, "{checked=true,form=form,kind=toggled,name=box,P}"},
      {{Slid{"volume", -5}}, "{form=form,kind=slid,name=volume,P,value=-5}"},
      {{Chose{"list", 0}}, "{form=form,index=1,kind=chose,name=list,P}"},
      {{Chose{"list", 65535}}, "{form=form,index=65536,kind=chose,name=list,P}"},
      {{Clicked{"m:chest", 0, proto::SlotClick::ShiftRight}},
       "{click=shift_right,form=form,index=1,kind=clicked,P,view=m:chest}"},
      {{Closed{}}, "{form=form,kind=closed,P}"},
      // One material: no `cells`; several: the 27-entry array.
      {{Chiselled{"editor", 7, {}}}, "{form=form,kind=chiselled,name=editor,P,shape=7}"},
      {{Chiselled{"editor", 134217727, cells}},
       "{form=form,kind=chiselled,name=editor,P,shape=134217727} cells=27:4:9"},
      {{Dropped{proto::SlotClick::ShiftLeft}}, "{click=shift_left,form=form,kind=dropped,P}"},
  };
  for (const auto& c : cases) {
    reset();
    auto outcome = vm_->dialog_event(dialog(c.interaction));
    EXPECT_TRUE(outcome.proceed);
    EXPECT_TRUE(outcome.failures.empty());
    std::string want = c.seen;
    // Only the first capital P is replaced, so every expected text needs one and no other may
    // stand before it. A text without any would make `replace` throw std::out_of_range.
    want.replace(want.find('P'), 1, p);
    EXPECT_EQ(shared("string.seen"), want);
  }
}

TEST_F(EventsTest, ADialogEventCarriesTheStackWhateverTheKind) {
  handler("a", "on_dialog_event", "");
  auto event = dialog({proto::dialog_event::Closed{}});
  event.stack = inventory::Stack::of(5, 30);
  (void)vm_->dialog_event(event);
  EXPECT_EQ(shared("string.seen"), "{form=form,kind=closed,player=" + kEventHex +
                                       ",stack={blocks=1,count=1,material=5,nodes=3,units=30}}");
}

TEST_F(EventsTest, OnlyTheDialogsOwnerIsAskedAndOnlyTrueTakes) {
  struct Case {
    std::string answer;
    bool taken;
  };
  // Only the boolean counts: 'yes' and 1 are true in a Lua condition, yet neither takes.
  const Case cases[] = {{"return true", true},
                        {"return false", false},
                        {"", false},
                        {"return 'yes'", false},
                        {"return 1", false}};
  for (const auto& c : cases) {
    // A new VM for each case drops the handlers of the case before, so `a` can be loaded again
    // with another answer.
    make_vm(4u << 20, 1'000'000);
    handler("a", "on_dialog_event", c.answer);
    handler("b", "on_dialog_event", "return true");
    auto outcome = vm_->dialog_event(dialog({proto::dialog_event::Dropped{}}));
    EXPECT_EQ(outcome.taken, c.taken) << c.answer;
    EXPECT_TRUE(outcome.proceed) << c.answer;
    // b would have answered true, so the lone "a" shows that b was not asked even where a
    // declined.
    EXPECT_EQ(shared("string.trace"), "a") << c.answer;
  }

  // A disabled owner, or one without a handler: nobody is called, nothing is taken.
  vm_->fault("a");
  // The trace still reads "a" from the last case; from here it is read through b, the mod that is
  // still live.
  reset();
  auto outcome = vm_->dialog_event(dialog({proto::dialog_event::Dropped{}}));
  EXPECT_FALSE(outcome.taken);
  EXPECT_TRUE(outcome.proceed);
  EXPECT_EQ(shared("string.trace"), "");
  auto unowned = dialog({proto::dialog_event::Closed{}});
  unowned.mod_id = "nobody";
  EXPECT_FALSE(vm_->dialog_event(unowned).taken);
  EXPECT_EQ(shared("string.trace"), "");
}

TEST_F(EventsTest, AFailingDialogOwnerIsDisabled) {
  handler("a", "on_dialog_event", "error('broken')");
  // The capture has to exist before the event is sent, or the log line counted below would be
  // missed.
  log::Capture capture;
  auto outcome = vm_->dialog_event(dialog({proto::dialog_event::Closed{}}));
  EXPECT_TRUE(outcome.proceed);
  EXPECT_FALSE(outcome.taken);
  // An assertion that ends the test, because the next line indexes the first failure.
  ASSERT_EQ(outcome.failures.size(), 1u);
  EXPECT_EQ(outcome.failures[0].error.message(), "mod `a` errored in on_dialog_event");
  EXPECT_EQ(capture.count("error disabling mod after a on_dialog_event failure mod_id=a "
                          "error=\"mod `a` errored in on_dialog_event\""),
            1u);
  EXPECT_TRUE(vm_->is_faulted("a"));
}

TEST_F(EventsTest, EveryObserverHearsADismount) {
  // Neither answer has any effect: the `false` that refuses a fluid flow does not keep b from
  // hearing this event, nor does it clear `proceed`.
  handler("a", "on_dismount", "return false");
  handler("b", "on_dismount", "return 'stop'");
  const std::pair<vm::DismountReason, const char*> reasons[] = {
      {vm::DismountReason::Sneak, "sneak"},
      {vm::DismountReason::Dismount, "dismount"},
      {vm::DismountReason::Gone, "gone"},
      {vm::DismountReason::Leave, "leave"}};
  for (const auto& [reason, name] : reasons) {
    reset();
    // Lua integers are signed 64-bit, so an entity id with all bits set is seen as -1. The
    // coordinate 2 arrives as a float and is printed as 2.0.
    vm::DismountEvent e{player_of(0), ~std::uint64_t{0}, reason, "overworld", 1.5, 2, -3.25};
    auto outcome = vm_->dismounted(e);
    EXPECT_TRUE(outcome.proceed);
    EXPECT_FALSE(outcome.reason);
    EXPECT_EQ(shared("string.trace"), "ab");
    EXPECT_EQ(shared("string.seen"),
              fmt::format("{{domain=overworld,entity=-1,player={},reason={},x=1.5,y=2.0,z=-3.25}}",
                          kEventHex, name));
  }
}

TEST_F(EventsTest, AFluidFlowNamesTheBlockingBlockAndCountsItsCells) {
  handler("a", "on_fluid_flow", "");
  put_block("m:glass", 7);
  put_block("m:pane", 8);
  struct Case {
    std::uint32_t occupancy;
    MaterialId material;
    std::optional<std::string> other;
    std::string seen;
  };
  // `units` is the number of set bits in `occupancy`: 134217727 is 2^27 - 1 and gives 27, while 5
  // is binary 101 and gives 2. The full 32-bit mask must reach Lua as 4294967295, not as -1.
  const Case cases[] = {
      {134217727, 7, std::nullopt,
       "{block=m:glass,fluid=m:water,from={x=1,y=2,z=3},into={x=1,y=1,z=3},"
       "occupancy=134217727,units=27,volume=40}"},
      // All 32 bits count; the other fluid is named.
      {0xffffffffu, 8, "m:lava",
       "{block=m:pane,fluid=m:water,from={x=1,y=2,z=3},into={x=1,y=1,z=3},meets=m:lava,"
       "occupancy=4294967295,units=32,volume=40}"},
      // A material no registered block uses: no `block`.
      {5, 99, std::nullopt,
       "{fluid=m:water,from={x=1,y=2,z=3},into={x=1,y=1,z=3},occupancy=5,units=2,volume=40}"},
  };
  // No reset is needed between rounds: the three expected dumps differ, so one left over from the
  // round before could not match.
  for (const auto& c : cases) {
    vm::FluidFlowEvent e{"m:water", c.other, {1, 2, 3}, {1, 1, 3}, 40, c.occupancy, c.material};
    auto outcome = vm_->fluid_flow(e);
    EXPECT_TRUE(outcome.proceed);
    EXPECT_EQ(shared("string.seen"), c.seen);
  }
}

TEST_F(EventsTest, AFluidFlowRefusalStopsTheLaterMods) {
  handler("a", "on_fluid_flow", "return false");
  handler("b", "on_fluid_flow", "");
  vm::FluidFlowEvent e{"m:water", std::nullopt, {0, 0, 0}, {0, -1, 0}, 1, 1, 2};
  auto outcome = vm_->fluid_flow(e);
  EXPECT_FALSE(outcome.proceed);
  // Unlike a dismount, a flow can be refused, and the first `false` ends the round before b is
  // called.
  EXPECT_EQ(shared("string.trace"), "a");
}

// Reads the answers table in the Lua registry directly, which shows whether an answer was stored
// at all and not just what `game.setting` makes of it.
class SettingAnswersTest : public BalancedHookFixture {
 protected:
  // The answer stored for `player` (hex) and `id`, "none" when there is none, "no table"
  // when the player has no answers table.
  std::string stored(const std::string& player, const std::string& id) {
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, "orrvik.answers");
    std::string text = "no table";
    // The registry entry must already be a table, since indexing nil here would raise a Lua error
    // outside any protected call. A player without answers yields nil and keeps "no table".
    if (lua_getfield(L, -1, player.c_str()) == LUA_TTABLE) {
      lua_getfield(L, -1, id.c_str());
      text = lua_isinteger(L, -1) ? std::to_string(lua_tointeger(L, -1)) : "none";
    }
    // Drops whatever was pushed, two values or three depending on the branch, so the caller finds
    // the stack as it was.
    lua_settop(L, top);
    return text;
  }
};

TEST_F(SettingAnswersTest, AnswersAreKeptPerPlayerAndTheLastWins) {
  load_ok("m",
          "game.register_setting{id = 'level', options = {'low', 'mid', 'high'}} "
          "game.register_setting{id = 'plates'}");
  auto p0 = player_of(0);
  auto p1 = player_of(1);
  vm_->set_player_setting(p0, "m:level", 1);
  vm_->set_player_setting(p0, "m:level", 2);
  vm_->set_player_setting(p1, "m:level", 0);
  vm_->set_player_setting(p1, "m:plates", 1);
  EXPECT_EQ(stored(p0.to_hex(), "m:level"), "2");
  EXPECT_EQ(stored(p1.to_hex(), "m:level"), "0");
  EXPECT_EQ(stored(p0.to_hex(), "m:plates"), "none");
  EXPECT_EQ(stored(p1.to_hex(), "m:plates"), "1");
  // Stored answers are option indexes counted from 0: 2 picks 'high' and 0 picks 'low'.
  EXPECT_EQ(eval("m", fmt::format("game.setting('{}', 'm:level')", p0.to_hex())), "high");
  EXPECT_EQ(eval("m", fmt::format("game.setting('{}', 'm:level')", p1.to_hex())), "low");
}

// Setting ids come from clients: one that no mod declared is dropped, so a client cannot
// fill the memory the mods share.
TEST_F(SettingAnswersTest, AnUndeclaredSettingIdIsDropped) {
  load_ok("m", "game.register_setting{id = 'plates'}");
  // A setting can also be declared from a manifest, with no script loaded for "n"; its bare id
  // "hud" is then answered as "n:hud".
  std::vector<modload::manifest::ManifestSetting> manifest(1);
  manifest[0].id = "hud";
  manifest[0].name = "HUD";
  manifest[0].default_ = 1;
  vm_->declare_manifest_settings("n", manifest);
  auto p0 = player_of(0);
  auto p1 = player_of(1);
  // p1 has no answers yet, so this also shows that the id is checked before a table is made for
  // the player.
  vm_->set_player_setting(p1, "m:nope", 1);
  EXPECT_EQ(stored(p1.to_hex(), "m:nope"), "no table");  // not even a table for the player
  vm_->set_player_setting(p0, "m:plates", 1);
  vm_->set_player_setting(p0, "plates", 1);  // the unqualified id is another id
  vm_->set_player_setting(p0, "n:hud", 0);
  EXPECT_EQ(stored(p0.to_hex(), "m:plates"), "1");
  EXPECT_EQ(stored(p0.to_hex(), "plates"), "none");
  EXPECT_EQ(stored(p0.to_hex(), "n:hud"), "0");

  // Measured once p0 has its table and valid answers, so that later growth could come only from
  // the junk ids.
  std::size_t before = vm_->memory_used();
  // Each id is distinct and 105 characters long, "junk:" plus the number padded with zeros to 100.
  // Keeping all 2000 would take over 200,000 bytes, far beyond the 4096 allowed below.
  for (int i = 0; i < 2000; ++i) vm_->set_player_setting(p0, fmt::format("junk:{:0>100}", i), 1);
  EXPECT_LT(vm_->memory_used(), before + 4096);
}

}  // namespace
}  // namespace orrvik_core::script
