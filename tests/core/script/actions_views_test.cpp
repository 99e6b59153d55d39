// Actions, world options, HUD scripts and inventory views: fields, refusals, the clamp of
// a HUD script's reserve, one value per server for the main slots and the slot grain.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// Two mods, `m` and `n`, are loaded so that the tests can show what one mod's call does to the
// other's. World options go in before either mod loads, one string and one boolean, so both value
// types are covered.
class ActionsTest : public RegistrationFixture {
 protected:
  // The base SetUp runs first because the lines below it already use `vm_`. A failed ASSERT here
  // makes gtest skip the test body, so the tests never run with only one of the mods loaded.
  void SetUp() override {
    RegistrationFixture::SetUp();
    std::pair<std::string, vm::OptionValue> options[] = {{"m:biome", std::string("desert")},
                                                         {"m:caves", true}};
    vm_->set_world_options(options);
    ASSERT_TRUE(load("m", ""));
    ASSERT_TRUE(load("n", ""));
  }
};

TEST_F(ActionsTest, ActionsKeepEveryCallInOrder) {
  // A bare id gets the calling mod's namespace, so `jump` from `m` is stored as `m:jump`. The next
  // call spells that same id in full and is accepted too, so a duplicate id is no error here.
  EXPECT_EQ(run("m", "game.register_action{id = 'jump'}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_action{id = 'm:jump', description = 'Jump', "
                     "default_key = 'KeySpace', colour = 1}"),
            "ok: nil");
  // A numeric id is taken as its text: 5 from `n` becomes `n:5`.
  EXPECT_EQ(run("n", "game.register_action{id = 5}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_action{id = 'other:jump'}"),
            "mod `m` may not register into namespace `other`: a mod owns only its own id as a "
            "namespace");
  EXPECT_NE(run("m", "game.register_action{}"), "ok: nil");
  EXPECT_NE(run("m", "game.register_action()"), "ok: nil");
  // Six calls leave three entries: the foreign namespace and the two calls without an id add
  // nothing. Both `m:jump` entries stay, in call order, and the unknown field `colour` was
  // ignored.
  EXPECT_EQ(vm_->registered_actions(),
            (std::vector<vm::Action>{{"m:jump", "", "m", ""},
                                     {"m:jump", "Jump", "m", "KeySpace"},
                                     {"n:5", "", "n", ""}}));
  close_registration();
  EXPECT_EQ(run("m", "game.register_action{id = 'late'}"), "mod `m`: registration is closed");
  EXPECT_EQ(vm_->registered_actions().size(), 3u);
}

// Unlike registration, a lookup does not add the caller's namespace: `biome` asked by `m` itself
// gives nil, while `n` can read `m:caves` by its full id. An unknown id gives nil and not an
// error.
TEST_F(ActionsTest, WorldOptionsAnswerByFullIdAtAnyTime) {
  EXPECT_EQ(eval("m", "game.world_option('m:biome')"), "desert");
  EXPECT_EQ(eval("n", "tostring(game.world_option('m:caves'))"), "true");
  EXPECT_EQ(eval("m", "tostring(game.world_option('biome'))"), "nil");
  EXPECT_EQ(eval("m", "tostring(game.world_option('x:none'))"), "nil");
  close_registration();
  EXPECT_EQ(eval("m", "game.world_option('m:biome')"), "desert");
}

// The registry holds one script for each mod, so the second call by `m` replaces its first. `m` is
// still listed before `n` although its last call came after the one by `n`, and the fraction in
// 130.9 is cut off, not rounded up.
TEST_F(ActionsTest, HudScriptsOnePerModWithTheReserveClamped) {
  EXPECT_EQ(run("m", "game.register_hud_script('hud.lua')"), "ok: nil");
  EXPECT_EQ(run("n", "game.register_hud_script{file = 'n.lua', reserve = 130.9}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_hud_script{file = 'hud2.lua', reserve = 130}"), "ok: nil");
  EXPECT_EQ(vm_->registered_hud_scripts(),
            (std::vector<vm::HudScript>{{"m", "hud2.lua", 130}, {"n", "n.lua", 130}}));

  // The reserve is held to 0 to 540: -5 gives 0 and 1000 gives 540. A numeric string is converted,
  // while NaN (0/0) and nil both end as 0.
  const std::pair<const char*, std::uint16_t> reserves[] = {
      {"-5", 0}, {"1000", 540}, {"'64'", 64}, {"0/0", 0}, {"nil", 0}, {"540", 540}};
  for (const auto& [given, want] : reserves) {
    ASSERT_EQ(run("n", std::string("game.register_hud_script{file = 'n.lua', reserve = ") +
                           given + "}"),
              "ok: nil")
        << given;
    // Index 1 is `n` as long as repeated registration keeps the list order, which the comparison
    // above has just checked.
    EXPECT_EQ(vm_->registered_hud_scripts()[1].reserve, want) << given;
  }

  // The given text is pasted between the parentheses of the call, so the empty string means a call
  // with no argument, and that is reported as nil.
  const std::pair<const char*, const char*> refusals[] = {
      {"5", "mod `m`: register_hud_script wants a file name or a table with one in it, not a "
            "integer"},
      {"", "mod `m`: register_hud_script wants a file name or a table with one in it, not a "
           "nil"},
      {"true", "mod `m`: register_hud_script wants a file name or a table with one in it, not a "
               "boolean"},
      // The script is a file clients fetch from the mod: paths out of it are refused.
      {"'../x.lua'", "register_hud_script: path `../x.lua` escapes the mod directory. Paths are "
                     "relative to your mod's own directory."},
      {"{file = '/etc/passwd'}", "register_hud_script: path `/etc/passwd` is absolute. Paths "
                                 "are relative to your mod's own directory."},
  };
  for (const auto& [given, want] : refusals)
    EXPECT_EQ(run("m", std::string("game.register_hud_script(") + given + ")"), want) << given;
  EXPECT_NE(run("m", "game.register_hud_script{reserve = 3}"), "ok: nil");
  // The refused calls must leave the earlier entry of `m` as it was, reserve included.
  EXPECT_EQ(vm_->registered_hud_scripts()[0], (vm::HudScript{"m", "hud2.lua", 130}));
  close_registration();
  EXPECT_EQ(run("m", "game.register_hud_script('a.lua')"), "mod `m`: registration is closed");
}

TEST_F(ActionsTest, ViewsAreCheckedQualifiedAndSorted) {
  EXPECT_TRUE(vm_->registered_views().empty());
  EXPECT_EQ(vm_->registered_main_slots(), std::nullopt);
  EXPECT_EQ(vm_->registered_slot_grain(), 1u);

  // The rows run in order against one registry: the third is refused only because the first took
  // `m:rack`. Views differ here from HUD scripts, where a repeat replaces. 256 and 257 sit on both
  // sides of the upper limit, and a negative count reads as a missing field, not as out of range.
  const std::pair<const char*, const char*> cases[] = {
      {"{id = 'rack', slots = 256}", "ok: nil"},
      {"{id = 'belt', slots = 1}", "ok: nil"},
      {"{id = 'rack', slots = 3}", "register_view(\"m:rack\"): already registered"},
      {"{id = 'big', slots = 257}",
       "register_view(\"m:big\"): 257 slots, which is outside 1..=256. Every slot of every view "
       "is sent to a client on any change."},
      {"{id = 'none', slots = 0}",
       "register_view(\"m:none\"): 0 slots, which is outside 1..=256. Every slot of every view "
       "is sent to a client on any change."},
      {"{id = 'x', size = 3}", "register_view: missing required field `slots`"},
      {"{id = 'x', slots = -1}", "register_view: missing required field `slots`"},
      {"{slots = 3}", "register_view: missing required field `id`"},
  };
  for (const auto& [spec, want] : cases)
    EXPECT_EQ(run("m", std::string("game.register_view") + spec), want) << spec;
  // The same short name in another mod is a different view, `n:rack`, so it does not clash with
  // `m:rack`.
  EXPECT_EQ(run("n", "game.register_view{id = 'rack', slots = 4}"), "ok: nil");
  auto views = vm_->registered_views();
  // `m:belt` comes first although `m:rack` was registered before it, so the list follows the names
  // and not the calls.
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].name, "m:belt");
  EXPECT_EQ(views[1].name, "m:rack");
  EXPECT_EQ(views[1].slots, 256u);
  EXPECT_EQ(views[2].name, "n:rack");
}

TEST_F(ActionsTest, MainSlotsAndGrainTakeOneValuePerServer) {
  // The order of the rows matters. Repeating 28 from `n` is accepted and also makes `n` the
  // recorded setter, which is why the refusal of 30 names `n` and not `m`. The range is checked
  // for each value: 0 and 257 fail for the slots, 28 for the grain.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"m", "game.set_main_slots(28)", "ok: nil"},
      {"n", "game.set_main_slots(28)", "ok: nil"},
      {"m", "game.set_main_slots(30)",
       "set_main_slots(30): mod `n` already fixed the main view at 28 slots"},
      {"m", "game.set_main_slots(0)", "set_main_slots(0): outside 1..=256"},
      {"m", "game.set_main_slots(257)", "set_main_slots(257): outside 1..=256"},
      {"m", "game.set_slot_grain(28)", "set_slot_grain(28): outside 1..=27"},
      {"m", "game.set_slot_grain(27)", "ok: nil"},
      {"n", "game.set_slot_grain(3)", "set_slot_grain(3): mod `m` already set the grain to 27 "
                                      "units"},
  };
  for (const auto& [mod, call, want] : cases) EXPECT_EQ(run(mod, call), want) << call;
  // Only the refusal matters in these two calls; the text of the error is left open.
  EXPECT_NE(run("m", "game.set_main_slots(-1)"), "ok: nil");
  EXPECT_NE(run("m", "game.set_slot_grain('x')"), "ok: nil");
  EXPECT_EQ(registry("orrvik.main_slots_by"), "n");
  EXPECT_EQ(vm_->registered_main_slots(), 28u);
  EXPECT_EQ(vm_->registered_slot_grain(), 27u);
  close_registration();
  // 28 and 27 are the values already in force, so they would pass while registration is open.
  // Their refusal shows that closing applies even to a call that changes nothing.
  for (const char* call : {"game.set_main_slots(28)", "game.set_slot_grain(27)",
                           "game.register_view{id = 'late', slots = 1}"})
    EXPECT_EQ(run("m", call), "mod `m`: registration is closed") << call;
}

}  // namespace
}  // namespace orrvik_core::script
