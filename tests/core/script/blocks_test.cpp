// Block registration: qualified ids, the shared material counter (which never wraps),
// every refusal in the order the checks run, what a block's rule entry holds, the shape
// mask and the path rule.
#include <gtest/gtest.h>

#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/registration.h"
#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// Each test starts with a fresh fixture in which the mod `rocks` is loaded from an empty source,
// so no material id has been drawn and the first registration gets 2. Tests call the Lua
// registrars through `run`, which gives back either `ok: <id>` or the error text, then read the
// stored tables with `registry` to see what the call left behind. Ids and the counter carry over
// between calls of one test, so the order of the calls matters.
class BlocksTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("rocks", ""));
  }
};

// Blocks and items draw from one counter: stone takes 2, slate 3, the item pebble 4 and the empty
// id 5.
TEST_F(BlocksTest, IdsAreQualifiedAndMaterialIdsCountFromTwo) {
  EXPECT_EQ(run("rocks", "game.register_block{id = 'stone'}"), "ok: 2");
  EXPECT_EQ(run("rocks", "game.register_block{id = 'rocks:slate'}"), "ok: 3");
  EXPECT_EQ(run("rocks", "game.register_item{id = 'pebble'}"), "ok: 4");
  // An empty id is not a missing one: it qualifies to `rocks:` and draws a material like any
  // other.
  EXPECT_EQ(run("rocks", "game.register_block{id = ''}"), "ok: 5");
  EXPECT_EQ(registry("orrvik.blocks", {"rocks:stone"}), "2");
  EXPECT_EQ(registry("orrvik.blocks", {"rocks:slate"}), "3");
  EXPECT_EQ(registry("orrvik.blocks", {"rocks:"}), "5");
  EXPECT_EQ(run("rocks", "game.register_block{id = 'moss:stone'}"),
            "mod `rocks` may not register into namespace `moss`: a mod owns only its own id as a "
            "namespace");
  // A duplicate is refused before the counter moves.
  EXPECT_EQ(run("rocks", "game.register_block{id = 'stone'}"),
            "block `rocks:stone` is already registered");
  // `pebble` was registered as an item, yet a block of that name is refused, because the two kinds
  // share one set of ids.
  EXPECT_EQ(run("rocks", "game.register_block{id = 'rocks:pebble'}"),
            "block `rocks:pebble` is already registered");
  // Four draws starting at 2 leave 6, so none of the three refusals above moved the counter.
  EXPECT_EQ(registry("orrvik.next_material"), "6");
  // An argument that is no table fails with Lua's own argument error, before there is an id to
  // name in the message.
  EXPECT_EQ(run("rocks", "game.register_block(5)"),
            "bad argument #1 to 'register_block' (table expected, got integer)");
}

// All cases run in one VM, and a refusal that comes after the draw leaves its id taken. Each case
// therefore needs an id of its own, or it could meet the duplicate error instead of the text it
// expects.
TEST_F(BlocksTest, EveryRefusalHasItsText) {
  // Some cases turn on how a value is read. `1e300` lies beyond a float's range and is reported as
  // inf; `-0.0` equals zero and so is not positive; in `s3` the spaces of the second layer are
  // skipped, leaving nine cells, so the third layer is the one refused. Messages about textures
  // name the qualified id, such as `rocks:t1`, while the others quote the id as the mod wrote it.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "register_block: missing required field `id`"},
      {"{id = {}}", "register_block: missing required field `id`"},
      {"{id = 'c1', colour = 1}", "register_block(\"c1\"): unknown field `colour`"},
      {"{id = 'c2', transparent = 'yes', cutout = true}",
       "register_block(\"c2\"): `transparent` is see-through everywhere and `cutout` is "
       "see-through in places; a block is one or the other"},
      {"{id = 'c3', billboard = true, cutout = true}",
       "register_block(\"c3\"): a `billboard` is drawn as a sprite and has no faces for `cutout` "
       "to apply to; declare the billboard alone (it alpha-tests already)"},
      {"{id = 'c4', model = 'anvil', sway = true}",
       "register_block(\"c4\"): a block with a `model` is drawn as the model and has no faces "
       "for `sway` to apply to"},
      {"{id = 'c5', model = 'anvil', billboard = 'cross'}",
       "register_block(\"c5\"): a block is drawn as a `model` or as a `billboard`, not both"},
      {"{id = 'c6', shape = {'#########', '#########', '#########'}}",
       "register_block(\"c6\"): `shape` needs `whole = true` (or a `model`, which implies it): "
       "a shape a chisel could take apart is a cut, and a cut is carried, not registered"},
      {"{id = 't1', textures = {all = 'a.png', top = 'b.png'}}",
       "register_block(\"rocks:t1\"): unknown texture key `top`. Only `all` is supported; "
       "per-face textures are not implemented yet."},
      {"{id = 't2', textures = {}}",
       "register_block(\"rocks:t2\"): `textures` must have an `all` key naming a file, e.g. "
       "textures = { all = \"white.png\" }"},
      {"{id = 't3', textures = {all = 'a/../../x.png'}}",
       "register_block(\"rocks:t3\"): texture path `a/../../x.png` escapes the mod directory. "
       "Paths are relative to your mod's own directory."},
      {"{id = 't4', textures = {all = '/x.png'}}",
       "register_block(\"rocks:t4\"): texture path `/x.png` is absolute. Paths are relative to "
       "your mod's own directory."},
      {"{id = 't5', textures = {all = 'c:x.png'}}",
       "register_block(\"rocks:t5\"): texture path `c:x.png` is absolute. Paths are relative to "
       "your mod's own directory."},
      {"{id = 't6', textures = {all = '   '}}",
       "register_block(\"rocks:t6\"): texture path `   ` is empty. Paths are relative to your "
       "mod's own directory."},
      {"{id = 'h1', hardness = -1}",
       "register_block(\"h1\"): hardness must be a non-negative number of seconds, got -1"},
      {"{id = 'h2', hardness = 1e300}",
       "register_block(\"h2\"): hardness must be a non-negative number of seconds, got inf"},
      {"{id = 'd1', dominance = -0.0}",
       "register_block(\"d1\"): dominance must be a positive number, got -0"},
      {"{id = 'f1', friction = 1.5}",
       "register_block(\"f1\"): friction is a share of the ordinary grip from 0 (ice with "
       "nothing to push against) to 1 (the default), got 1.5"},
      {"{id = 'l1', light_falloff = 16}",
       "register_block(\"l1\"): light_falloff is levels lost per block, 0..=15, got 16"},
      {"{id = 'l2', light_emit = {g = 16}}",
       "register_block(\"l2\"): light_emit.g must be 0..=15, got 16"},
      {"{id = 'l3', flicker = {}}",
       "register_block(\"l3\"): `flicker` needs `light_emit`; there is no light to flicker"},
      {"{id = 'l4', light_emit = {r = 1}, flicker = {rate = 31}}",
       "register_block(\"l4\"): flicker.rate must be 1..=30 steps a second, got 31"},
      {"{id = 'l5', light_emit = {r = 1}, flicker = {depth = 1.5}}",
       "register_block(\"l5\"): flicker.depth must be 0..=1, got 1.5"},
      {"{id = 'b1', billboard = 'Cross'}",
       "register_block: `billboard` is true, false or \"cross\", not \"Cross\""},
      {"{id = 'b2', billboard = 1}",
       "register_block: `billboard` is true, false or \"cross\", not a integer"},
      {"{id = 'm1', model = ''}",
       "register_block(\"m1\"): `model` names a registered model; it is empty"},
      {"{id = 'm2', model = 5}",
       "register_block(\"m2\"): `model` is a model id (a string), not a integer"},
      {"{id = 'w1', sweeps = false}",
       "register_block(\"w1\"): `sweeps` is for a `whole` block (Sub-Node Contract §7.6)"},
      {"{id = 'a1', absorbs = {}}",
       "register_block(\"a1\"): absorbs.rate must be 1..=27, got 0. It is how many of a block's "
       "27 cells this drinks per fluid tick; zero is a block that does not absorb, which is "
       "what leaving `absorbs` out says."},
      {"{id = 'a2', absorbs = {rate = 1, colour = 2}}",
       "register_block(\"a2\"): unknown absorbs field `colour`"},
      {"{id = 's1', whole = true, shape = {'...', '...', '...'}}",
       "register_block(\"s1\"): `shape` layer 1 has 3 cells, not nine"},
      {"{id = 's2', whole = true, shape = {'.........', '.........', '.........'}}",
       "register_block(\"s2\"): `shape` occupies no cell; a block of nothing is air"},
      {"{id = 's3', whole = true, shape = {'#########', '... .#. ...', '...'}}",
       "register_block(\"s3\"): `shape` layer 3 has 3 cells, not nine"},
      {"{id = 's4', whole = true, shape = {'#########', '#########', '#########', '#'}}",
       "register_block(\"s4\"): `shape` has more than three layers; a block is three cells tall"},
      {"{id = 's5', whole = true, shape = {'#########', '#########'}}",
       "register_block(\"s5\"): `shape` has 2 layers, not three (bottom first)"},
      {"{id = 's6', whole = true, shape = {'#########', '#########', '####x####'}}",
       "register_block(\"s6\"): `shape` cells are `#` or `.`, not `x`"},
      {"{id = 's7', whole = true, shape = 'abc'}",
       "register_block(\"s7\"): `shape` is a table of three strings, one layer of nine cells "
       "each, bottom first"},
  };
  // The spec is appended straight to the function name, since Lua lets a call with a single table
  // constructor drop its parentheses.
  for (const auto& [spec, text] : cases)
    EXPECT_EQ(run("rocks", std::string("game.register_block") + spec), text) << spec;
  // A value of the wrong type fails with the conversion's own error, naming the field.
  EXPECT_NE(run("rocks", "game.register_block{id = 'x1', hardness = 'hard'}")
                .find("register_block(\"x1\"): `hardness`: expected a number"),
            std::string::npos);
}

// The hardness check runs after the material is drawn but before the rule entry is filed, so this
// refusal leaves an id without rules.
TEST_F(BlocksTest, ARefusalAfterTheIdWasDrawnKeepsTheIdAndNothingElse) {
  EXPECT_EQ(run("rocks", "game.register_block{id = 'soft', hardness = -1, tags = {'x'}}"),
            "register_block(\"soft\"): hardness must be a non-negative number of seconds, got -1");
  // The failed block still holds material 2, and the draw is not rolled back.
  EXPECT_EQ(registry("orrvik.blocks", {"rocks:soft"}), "2");
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:soft"}), "absent");
  // Material 2 is spent on `soft`, so the next block gets 3.
  EXPECT_EQ(run("rocks", "game.register_block{id = 'next'}"), "ok: 3");
  // Refusals before the draw leave the counter where it was.
  EXPECT_NE(run("rocks", "game.register_block{id = 'bad', colour = 1}"), "ok: 4");
  // The unknown field was refused before the draw, so 4 is still free; had `bad` taken it, this
  // would be 5.
  EXPECT_EQ(run("rocks", "game.register_block{id = 'after'}"), "ok: 4");
}

TEST_F(BlocksTest, TheRuleEntryHoldsWhatWasGiven) {
  // The positional `[1]` entry and the unknown `other` sound are both accepted, unlike an unknown
  // named field of the spec itself.
  ASSERT_EQ(run("rocks", R"(game.register_block{
      id = 'lamp', name = 'Lamp', description = 'bright', [1] = 'extra element',
      hardness = 1.5, dominance = 2, friction = 0.25, light_falloff = 3,
      drops = {stone = 27, ['ore:gem'] = 1}, tags = {'glow', 'soft'},
      textures = {all = 'tex\\lamp.png'}, sounds = {step = 'clink', other = 1},
      light_emit = {r = 15}, flicker = {}, transparent = 'yes', passable = false,
      washes_away = true, tint = {strength = 0.5},
      absorbs = {rate = 2, becomes = 'damp', fluid = 'water:fresh'}})"),
            "ok: 2");
  // Reads one value of the lamp's rule entry as text. The path is walked from the registry table
  // down, each step pushing a value, so that index -1 is the table for the next step and, at the
  // end, the result.
  auto rule = [&](std::initializer_list<std::string> path) {
    std::initializer_list<std::string> full = path;
    std::vector<std::string> keys{"rocks:lamp"};
    keys.insert(keys.end(), full.begin(), full.end());
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    EXPECT_TRUE(lua::get_registry(L, "orrvik.block_rules"));
    for (const auto& key : keys) EXPECT_TRUE(lua::get_field(L, -1, key));
    // Nil and booleans are told apart before the text conversion, and a value with no text form,
    // such as a table, reads as `table`.
    std::string text = lua_isnil(L, -1)       ? "absent"
                       : lua_isboolean(L, -1) ? (lua_toboolean(L, -1) ? "true" : "false")
                                              : lua::to_text(L, -1).value_or("table");
    // Drops the registry table and each value pushed along the path, so that repeated calls don't
    // grow the Lua stack.
    lua_settop(L, top);
    return text;
  };
  EXPECT_EQ(rule({"hardness"}), "1.5");
  // Dominance was given as the integer 2 and comes back as a float, while `light_falloff` stays an
  // integer.
  EXPECT_EQ(rule({"dominance"}), "2.0");
  EXPECT_EQ(rule({"friction"}), "0.25");
  EXPECT_EQ(rule({"light_falloff"}), "3");
  // Drop keys are qualified too: the bare `stone` gets the mod's namespace, and `ore:gem` keeps
  // the foreign one it names.
  EXPECT_EQ(rule({"drops", "rocks:stone"}), "27");
  EXPECT_EQ(rule({"drops", "ore:gem"}), "1");
  EXPECT_EQ(rule({"step_sound"}), "rocks:clink");
  EXPECT_EQ(rule({"light_emit", "r"}), "15");
  // Only `r` was given; a channel left out of `light_emit` is filed as 0.
  EXPECT_EQ(rule({"light_emit", "g"}), "0");
  // An empty `flicker` table still asks for flickering, and takes the default depth 0.3 and rate
  // 8.
  EXPECT_EQ(rule({"flicker", "depth"}), "0.3");
  EXPECT_EQ(rule({"flicker", "rate"}), "8.0");
  // Flags follow Lua truth, so the string `yes` is filed as true.
  EXPECT_EQ(rule({"transparent"}), "true");
  EXPECT_EQ(rule({"passable"}), "false");
  // A flag that was not given stays absent, which differs from the explicit false of `passable`.
  // `whole` is the exception below: it is filed as false even when left out.
  EXPECT_EQ(rule({"cutout"}), "absent");
  EXPECT_EQ(rule({"washes_away"}), "true");
  EXPECT_EQ(rule({"billboard"}), "absent");
  EXPECT_EQ(rule({"whole"}), "false");
  EXPECT_EQ(rule({"tint", "strength"}), "0.5");
  EXPECT_EQ(rule({"absorbs", "rate"}), "2");
  EXPECT_EQ(rule({"absorbs", "becomes"}), "rocks:damp");
  EXPECT_EQ(rule({"absorbs", "fluid"}), "water:fresh");
  // The backslash of the Lua path is stored as a forward slash. The texture sits in a table of its
  // own, with the mod's id beside the path because the path is relative to that mod's directory.
  EXPECT_EQ(registry("orrvik.block_textures", {"rocks:lamp", "path"}), "tex/lamp.png");
  EXPECT_EQ(registry("orrvik.block_textures", {"rocks:lamp", "mod"}), "rocks");
  auto rules = vm_->registered_block_rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].tags, (std::vector<std::string>{"glow", "soft"}));

  // A model implies a whole block even against `whole = false`; sweeps on a whole block.
  ASSERT_EQ(run("rocks", "game.register_block{id = 'anvil', model = 'anvil', whole = false}"),
            "ok: 3");
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:anvil", "model"}), "rocks:anvil");
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:anvil", "whole"}), "true");
  // `sweeps` is accepted here because the block is whole; without `whole` the same field is
  // refused.
  ASSERT_EQ(run("rocks", "game.register_block{id = 'slab', whole = true, sweeps = false}"),
            "ok: 4");
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:slab", "sweeps"}), "false");
  ASSERT_EQ(run("rocks", "game.register_block{id = 'empty', drops = {}}"), "ok: 5");
  // An empty `drops` table is kept as a table, not treated as if the field had been left out.
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:empty", "drops"}), "table");
  ASSERT_EQ(run("rocks", "game.register_block{id = 'grass', billboard = 'cross'}"), "ok: 6");
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:grass", "billboard"}), "cross");
  ASSERT_EQ(run("rocks", "game.register_block{id = 'bush', billboard = false}"), "ok: 7");
  // An explicit false is kept, whereas the lamp, which never mentioned `billboard`, has it absent.
  EXPECT_EQ(registry("orrvik.block_rules", {"rocks:bush", "billboard"}), "false");
}

// A spec behind an `__index` is read field by field in the order the checks run (and its
// error ends the call); a plain one is read in one pass. Both file the same entry, a tag
// given as a number made text.
TEST_F(BlocksTest, ASpecBehindIndexIsReadInTheChecksOrderAndFilesAsAPlainOne) {
  constexpr const char* kSpec =
      "hardness = 2, tags = {'a', 7, 'b'}, textures = {all = 'r.png'}, passable = true";
  ASSERT_EQ(run("rocks", std::string("game.register_block{id = 'plain', ") + kSpec + "}"),
            "ok: 2");
  // The passed table is itself empty, so each field lookup reaches the `__index` function, which
  // logs the key. `READS` is a global of the mod so that the later `eval` can see it, and the
  // enclosing function packs the statements into one expression.
  ASSERT_EQ(run("rocks", std::string("(function() READS = {} local spec = {id = 'proxied', ") +
                             kSpec +
                             "} return game.register_block(setmetatable({}, {__index = "
                             "function(_, k) READS[#READS + 1] = k return spec[k] end})) end)()"),
            "ok: 3");
  // The order shows three stages: the id and the fields that can conflict, then the checked values
  // from `textures` to `light_emit`, then the remaining fields of the entry. Seven keys, such as
  // `transparent` and `shape`, are read twice, so an `__index` function is called again for them.
  // Moving a check changes this list and which error a bad spec meets first.
  EXPECT_EQ(eval("rocks", "table.concat(READS, ' ')"),
            "id transparent cutout sway billboard model shape whole textures hardness dominance "
            "friction light_falloff drops sounds flicker light_emit transparent cutout passable "
            "sway washes_away billboard model whole sweeps shape absorbs tags tint");
  auto rules = vm_->registered_block_rules();
  ASSERT_EQ(rules.size(), 2u);
  for (const auto& rule : rules) {
    SCOPED_TRACE(rule.id);
    EXPECT_EQ(rule.hardness, 2.0f);
    // The number 7 among the tags arrives as text, and the tags keep their order.
    EXPECT_EQ(rule.tags, (std::vector<std::string>{"a", "7", "b"}));
  }
  for (const char* id : {"rocks:plain", "rocks:proxied"}) {
    EXPECT_EQ(registry("orrvik.block_textures", {id, "path"}), "r.png");
    EXPECT_EQ(registry("orrvik.block_rules", {id, "passable"}), "true");
  }
  // Level 0 keeps Lua from adding a position to the message, so the text shows that the error
  // passes through the registrar unchanged.
  EXPECT_EQ(run("rocks",
                "game.register_block(setmetatable({}, {__index = function(_, k) if k == 'sounds' "
                "then error('no sounds', 0) end return k == 'id' and 'raising' or nil end}))"),
            "no sounds");
}

// Each string is one layer y, bottom first, and the character at index c has x = c % 3 and z = c /
// 3. The first case sets bits 0-2 (7), 10 (1024) and 18-20 (1835008), which add up to 1836039; a
// full block is 2^27 - 1.
TEST_F(BlocksTest, TheShapeMaskNumbersCellsXPlusThreeYPlusNineZ) {
  const std::pair<const char*, const char*> cases[] = {
      // Bottom layer rows z = 0, 1, 2: "###" ".#." "###" are bits 0-2, 10, 18-20.
      {"{'###.#.###', '.........', '.........'}", "1836039"},
      {"{'### ### ###', '#########', '#########'}", "134217727"},
      // One cell: x 2, y 1, z 0 is bit 2 + 3 = 5.
      {"{'.........', '..#......', '.........'}", "32"},
      // The top layer's far corner: x 2, y 2, z 2 is bit 26.
      {"{'.........', '.........', '........#'}", "67108864"},
  };
  // The running number gives each case its own id, as all of them register in the same VM.
  int n = 0;
  for (const auto& [layers, mask] : cases) {
    std::string id = "shape" + std::to_string(n++);
    // Only the `ok:` prefix is compared, because the material number does not matter here.
    ASSERT_EQ(
        run("rocks", "game.register_block{id = '" + id + "', whole = true, shape = " + layers + "}")
            .substr(0, 3),
        "ok:")
        << layers;
    EXPECT_EQ(registry("orrvik.block_rules", {"rocks:" + id, "shape"}), mask) << layers;
  }
}

TEST_F(BlocksTest, TheCounterNeverWrapsPastTheLastId) {
  lua_State* L = vm_->state();
  // Puts the counter at 65535, the largest 16-bit value, instead of registering tens of thousands
  // of blocks to get there.
  lua_pushinteger(L, 65535);
  ASSERT_TRUE(lua::set_registry(L, "orrvik.next_material"));
  EXPECT_EQ(run("rocks", "game.register_block{id = 'last'}"), "ok: 65535");
  // The counter now stands at 65536, and a wrap to 16 bits would hand out 0; the call is refused
  // instead.
  EXPECT_EQ(run("rocks", "game.register_block{id = 'one_more'}"),
            "register_block(\"one_more\"): material ids are exhausted");
  EXPECT_EQ(run("rocks", "game.register_item{id = 'thing'}"),
            "register_item(\"rocks:thing\"): material ids are exhausted");
  // Exhaustion is found before anything is filed, so the refused ids appear in neither the block
  // nor the item table.
  EXPECT_EQ(registry("orrvik.blocks", {"rocks:one_more"}), "absent");
  EXPECT_EQ(registry("orrvik.blocks", {"rocks:thing"}), "absent");
  EXPECT_EQ(registry("orrvik.items", {"rocks:thing"}), "absent");
  // The counter rests one past the last id, and the two refusals did not push it further.
  EXPECT_EQ(registry("orrvik.next_material"), "65536");
  auto blocks = vm_->registered_blocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].second, 65535);
}

// The closed check comes before the work of each call listed: the fluid names a material `e` that
// was never registered, and still gets the closed message.
TEST_F(BlocksTest, EveryRegistrarRefusesOnceRegistrationIsClosed) {
  close_registration();
  for (const char* call :
       {"game.register_block{id = 'a'}", "game.register_item{id = 'b'}",
        "game.register_tool{id = 'c'}", "game.register_fluid{id = 'd', material = 'e'}",
        "game.register_domain{id = 'f'}", "game.register_on_generate(function() end)",
        "game.register_on_tick(function() end)"})
    EXPECT_EQ(run("rocks", call), "mod `rocks`: registration is closed") << call;
  // The counter is still at its first value and no tick handler was filed, so the refused calls
  // changed nothing that is read here.
  EXPECT_EQ(registry("orrvik.next_material"), "2");
  EXPECT_EQ(registry("orrvik.tickers", {"1"}), "absent");
}

// These rules are plain functions of their arguments, so the test needs no VM or loaded mod.
TEST(PathRule, NormalisesSeparatorsAndRefusesEscapes) {
  using registration::validate_mod_path;
  // Both kinds of separator split the path, `.` segments are dropped, and the rest is joined with
  // forward slashes.
  EXPECT_EQ(validate_mod_path("register_model", "a\\b/./c.glb").value(), "a/b/./c.glb");
  // Only a segment that is exactly `..` counts as an escape; dots inside a longer name are
  // ordinary characters.
  EXPECT_EQ(validate_mod_path("register_model", "..a/b..").value(), "..a/b..");
  // `a\..\b` would land back inside the directory, but a `..` segment is refused wherever it
  // stands. The message quotes the path as given, before its separators are changed.
  EXPECT_EQ(validate_mod_path("register_model", "a\\..\\b").error(),
            "register_model: path `a\\..\\b` escapes the mod directory. Paths are relative to "
            "your mod's own directory.");
  EXPECT_EQ(validate_mod_path("register_model", "").error(),
            "register_model: path `` is empty. Paths are relative to your mod's own directory.");
  // A leading backslash counts as a separator, which makes the path absolute just as a leading
  // slash does.
  EXPECT_EQ(validate_mod_path("register_model", "\\x").error(),
            "register_model: path `\\x` is absolute. Paths are relative to your mod's own "
            "directory.");
  // Only the first colon ends the namespace, so the name itself may contain more of them.
  EXPECT_EQ(registration::qualify_id("rocks", "rocks:a:b").value(), "rocks:a:b");
  EXPECT_EQ(registration::qualify_id("rocks", "rocks:").value(), "rocks:");
  // The name after the colon may be empty, but the namespace before it may not.
  EXPECT_FALSE(registration::qualify_id("rocks", ":x"));
  // `named_block` resolves a reference rather than a registration, so another mod's namespace is
  // kept as it is, where registering `moss:stone` from `rocks` is refused.
  EXPECT_EQ(named_block("rocks", "moss:x"), "moss:x");
  EXPECT_EQ(named_block("rocks", "x"), "rocks:x");
}

}  // namespace
}  // namespace orrvik_core::script
