// Reading the block registries back: ordering by material id and by id bytes, the
// defaults of an empty rule entry, tint and flicker quantising, drops and textures, and a
// tint whose metatable never runs.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// Each test loads its own mods, because material ids are handed out in the order of registration
// and some tests depend on them. `rules_of` needs mod `m` to be loaded already.
class BlockRecordsTest : public RegistrationFixture {
 protected:
  // Registers block `id` of mod "m" with the extra fields `fields` and answers its rules.
  vm::BlockRules rules_of(const std::string& id, const std::string& fields) {
    // Only the `ok:` prefix is compared; the value returned after it is not checked. EXPECT is
    // used because ASSERT needs a function that returns void.
    std::string answer = run("m", "game.register_block{id = '" + id + "', " + fields + "}");
    EXPECT_EQ(answer.substr(0, 3), "ok:") << answer;
    for (auto& rules : vm_->registered_block_rules())
      if (rules.id == "m:" + id) return rules;
    // The failure is recorded and default rules are returned, so the caller's own checks still
    // run.
    ADD_FAILURE() << "no rules for " << id;
    return {};
  }
};

// Mod `m` is loaded but registers nothing, so every reader has to cope with a registry that was
// never filled.
TEST_F(BlockRecordsTest, NoBlocksGiveEmptyReaders) {
  ASSERT_TRUE(load("m", ""));
  EXPECT_TRUE(vm_->block_ids().empty());
  EXPECT_TRUE(vm_->registered_blocks().empty());
  EXPECT_TRUE(vm_->registered_block_rules().empty());
  EXPECT_TRUE(vm_->registered_block_textures().empty());
  EXPECT_TRUE(vm_->registered_items().empty());
  EXPECT_TRUE(vm_->registered_tools().empty());
  EXPECT_TRUE(vm_->registered_fluids().empty());
  EXPECT_TRUE(vm_->registered_domains().empty());
}

TEST_F(BlockRecordsTest, IdsSortByBytesAndRecordsByMaterialId) {
  // `b` loads first, so material ids and id bytes give opposite orders. Blocks and items draw from
  // one counter: `b:one` gets 2, `a:two` 3 and `a:gem` 4, while sorting by bytes puts `a:gem`
  // first.
  ASSERT_TRUE(load("b", "game.register_block{id = 'one', textures = {all = 'one.png'}}"));
  ASSERT_TRUE(load("a",
                   "game.register_block{id = 'two'}"
                   " game.register_item{id = 'gem', texture = 'gem.png'}"));
  auto ids = vm_->block_ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.begin()->first, "a:gem");
  EXPECT_EQ(ids.at("a:two"), 3);
  EXPECT_EQ(vm_->registered_blocks(), (std::vector<std::pair<std::string, MaterialId>>{
                                          {"b:one", 2}, {"a:two", 3}, {"a:gem", 4}}));
  auto rules = vm_->registered_block_rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].id, "b:one");
  EXPECT_EQ(rules[2].id, "a:gem");
  // `a:two` has no texture and is left out; the rest follow their material ids, not their names.
  EXPECT_EQ(vm_->registered_block_textures(),
            (std::vector<vm::BlockTexture>{{"b:one", "b", "one.png"}, {"a:gem", "a", "gem.png"}}));
  EXPECT_EQ(vm_->registered_items(), std::vector<std::string>{"a:gem"});

  // A texture entry whose id is not a registered block is left out.
  lua_State* L = vm_->state();
  ASSERT_TRUE(lua::get_registry(L, "orrvik.block_textures"));
  // The valid entry of `b:one` is reused, so the unknown id is the only thing wrong with the new
  // one. Storing it pops the value, and the `lua_pop` then removes the registry table.
  ASSERT_TRUE(lua::get_field(L, -1, "b:one"));
  ASSERT_TRUE(lua::set_field(L, -2, "ghost:block"));
  lua_pop(L, 1);
  EXPECT_EQ(vm_->registered_block_textures().size(), 2u);
}

TEST_F(BlockRecordsTest, AnEmptyEntryTakesEveryDefault) {
  ASSERT_TRUE(load("m", ""));
  auto rules = rules_of("plain", "name = 'Plain'");
  // Comparing with a default-constructed record covers every field at once. The checks after it
  // pin some of the defaults themselves, since a default changed in the struct would otherwise
  // alter both sides and go unnoticed.
  vm::BlockRules expected;
  expected.id = "m:plain";
  EXPECT_EQ(rules, expected);
  EXPECT_EQ(rules.hardness, 0.75f);
  // 134217727 is 2^27 - 1, that is, the lowest 27 bits all set.
  EXPECT_EQ(rules.shape, 134'217'727u);
  EXPECT_TRUE(rules.sweeps);
  EXPECT_FALSE(rules.drops);
  // An id whose registration was refused after its material id was drawn reads as all
  // defaults too.
  EXPECT_NE(run("m", "game.register_block{id = 'broken', hardness = -1}").substr(0, 3), "ok:");
  auto all = vm_->registered_block_rules();
  ASSERT_EQ(all.size(), 2u);
  expected.id = "m:broken";
  EXPECT_EQ(all[1], expected);
}

TEST_F(BlockRecordsTest, FieldsReadBackIntoTheirRecord) {
  ASSERT_TRUE(load("m", ""));
  auto rules =
      rules_of("full",
               "hardness = 2.5, dominance = 3, friction = 0.5, light_falloff = 4,"
               "drops = {['b:x'] = 2, ['a:y'] = 1}, tags = {'t1', 't2'}, sounds = {step = 's'},"
               "light_emit = {r = 1, g = 2, b = 3}, flicker = {depth = 0.3, rate = 8},"
               "billboard = 'cross', washes_away = true, whole = 1,"
               "absorbs = {rate = 27, becomes = 'wet'}");
  EXPECT_EQ(rules.hardness, 2.5f);
  EXPECT_EQ(rules.dominance, 3.0f);
  EXPECT_EQ(rules.friction, 0.5f);
  EXPECT_EQ(rules.light_falloff, 4);
  using Drops = std::vector<std::pair<std::string, std::uint32_t>>;
  // A Lua table has no order of its own, so the reader sorts drops by id: `a:y` comes before `b:x`
  // although it was written second.
  EXPECT_EQ(rules.drops, (Drops{{"a:y", 1}, {"b:x", 2}}));
  EXPECT_EQ(rules.tags, (std::vector<std::string>{"t1", "t2"}));
  // Bare names in the step sound and in `becomes` get the mod's namespace, `m:s` and `m:wet`,
  // while the ids in `drops` are given in full.
  EXPECT_EQ(rules.step_sound, "m:s");
  EXPECT_EQ(rules.light_emit, (std::array<std::uint8_t, 3>{1, 2, 3}));
  // The depth is stored as a byte: 0.3 * 255 = 76.5, which rounds to 77.
  EXPECT_EQ(rules.flicker, (vm::BlockFlicker{77, 8}));
  EXPECT_TRUE(rules.billboard && rules.billboard_cross);
  EXPECT_TRUE(rules.washes_away && rules.whole);
  EXPECT_EQ(rules.model, std::nullopt);
  auto modelled = rules_of("modelled", "model = 'other:thing'");
  EXPECT_EQ(modelled.model, "other:thing");
  // `whole` reads true although this block gave nothing but a model.
  EXPECT_TRUE(modelled.whole);
  EXPECT_EQ(rules.absorbs, (vm::AbsorbsRule{27, "m:wet", std::nullopt}));

  auto sprite = rules_of("sprite", "billboard = true, drops = {}");
  EXPECT_TRUE(sprite.billboard);
  EXPECT_FALSE(sprite.billboard_cross);
  // An empty `drops` table is a present but empty list, which differs from the absent `drops` of a
  // block that never names the field.
  EXPECT_EQ(sprite.drops, Drops{});
  // A missing rate is read as 8, and the full depth of 1 becomes 255.
  EXPECT_EQ(rules_of("bright", "light_emit = {r = 15}, flicker = {depth = 1}").flicker,
            (vm::BlockFlicker{255, 8}));
}

TEST_F(BlockRecordsTest, TintsQuantiseOrVanish) {
  ASSERT_TRUE(load("m", ""));
  using Tint = std::optional<vm::BlockTint>;
  auto tint = [](std::uint8_t strength, std::uint16_t scale, std::array<std::uint8_t, 3> low,
                 std::array<std::uint8_t, 3> high) {
    return Tint(vm::BlockTint{strength, scale, low, high});
  };
  constexpr std::array<std::uint8_t, 3> kGrey{128, 128, 128};
  // Strength scales to 255 and colours to 128: 0.15 gives 38.25, so 38, and 0.85 gives 108.8, so
  // 109. A colour of 2 would be 256 and is capped at 255, while NaN or a missing component means
  // the neutral 128. The tint vanishes when it could change nothing, that is, zero strength with
  // both colours grey, or when the scale is zero, negative or not finite. Other scales are held to
  // 1 to 65535.
  const std::pair<const char*, Tint> cases[] = {
      {"{strength = 0.15}", tint(38, 32, kGrey, kGrey)},
      {"{strength = 0, low = {0.9, 1.0, 0.85}}", tint(0, 32, {115, 128, 109}, kGrey)},
      {"{strength = 0}", std::nullopt},
      {"{}", std::nullopt},
      {"{strength = 1, scale = 0}", std::nullopt},
      {"{strength = 1, scale = -4}", std::nullopt},
      {"{strength = 1, scale = math.huge}", std::nullopt},
      {"{strength = 1, scale = 0/0}", std::nullopt},
      {"{strength = 1, scale = 100000}", tint(255, 65535, kGrey, kGrey)},
      {"{strength = 1, scale = 0.2}", tint(255, 1, kGrey, kGrey)},
      {"{strength = 7, high = {2, -1, 0/0}}", tint(255, 32, kGrey, {255, 0, 128})},
      {"{strength = 0.5, low = {0.5}, high = 'x'}", tint(128, 32, {64, 128, 128}, kGrey)},
  };
  int n = 0;
  for (const auto& [given, expected] : cases) {
    // Built by appending: GCC 12 warns falsely about chains of string `+`.
    std::string id = "t";
    // A fresh id for each row makes `rules_of` find the block of that row and not an earlier one.
    id.append(std::to_string(n++));
    std::string fields = "tint = ";
    fields.append(given);
    EXPECT_EQ(rules_of(id, fields).tint, expected) << given;
  }
  // A tint that is not a table does not fail the registration; the block simply has none.
  EXPECT_EQ(rules_of("not_table", "tint = 5").tint, std::nullopt);
}

// The tint table is empty, so an ordinary lookup of any field would call `__index` and set `ran`.
// That it stays false shows the fields are read raw, without running the mod's code.
TEST_F(BlockRecordsTest, ATintIsReadWithoutItsMetatable) {
  ASSERT_TRUE(load("m", "ran = false"));
  auto rules =
      rules_of("sly", "tint = setmetatable({}, {__index = function(t, k) ran = true end})");
  EXPECT_EQ(rules.tint, std::nullopt);
  EXPECT_EQ(eval("m", "tostring(ran)"), "false");
}

TEST_F(BlockRecordsTest, ReadersPassOverWhatTheyCannotRead) {
  ASSERT_TRUE(
      load("m",
           "game.register_block{id = 'a'} game.register_tool{id = 't'}"
           " game.register_fluid{id = 'w', material = 'a'} game.register_domain{id = 'd'}"));
  lua_State* L = vm_->state();
  // Entries the registrars would never write: a tool with an unknown brush, a fluid
  // without its material, a domain whose scale is not a number, a block id with a
  // material out of range and a rule entry that is not a table.
  auto set = [&](const char* registry, const char* id, const char* key, auto push) {
    // `push` runs with the new table on top of the stack and must leave exactly one value, which
    // becomes the entry's only field. A failed ASSERT leaves just this lambda, not the test.
    ASSERT_TRUE(lua::get_registry(L, registry));
    ASSERT_TRUE(lua::new_table(L));
    push();
    ASSERT_TRUE(lua::set_field(L, -2, key));
    ASSERT_TRUE(lua::set_field(L, -2, id));
    lua_pop(L, 1);
  };
  set("orrvik.tools", "m:bad", "brush", [&] { lua_pushstring(L, "whole"); });
  set("orrvik.fluids", "m:bad", "opacity", [&] { lua_pushnumber(L, 1); });
  set("orrvik.domains", "m:bad", "kind", [&] { lua_pushstring(L, "voxel"); });
  ASSERT_TRUE(lua::get_registry(L, "orrvik.blocks"));
  lua_pushinteger(L, 70000);
  ASSERT_TRUE(lua::set_field(L, -2, "m:huge"));
  lua_pop(L, 1);
  ASSERT_TRUE(lua::get_registry(L, "orrvik.block_rules"));
  // The entry of `m:a` is overwritten with a number. The block stays listed, and its rules read as
  // the defaults.
  lua_pushinteger(L, 5);
  ASSERT_TRUE(lua::set_field(L, -2, "m:a"));
  lua_pop(L, 1);
  // Each registry holds one valid entry beside the bad one, so a count of 1 shows that the reader
  // skips an entry without giving up on the rest.
  EXPECT_EQ(vm_->registered_tools().size(), 1u);
  EXPECT_EQ(vm_->registered_fluids().size(), 1u);
  EXPECT_EQ(vm_->registered_domains().size(), 1u);
  ASSERT_EQ(vm_->registered_blocks().size(), 1u);
  auto rules = vm_->registered_block_rules();
  // The rules follow the list of blocks, so `m:huge`, whose material is refused, is missing here
  // as well.
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].hardness, 0.75f);

  // A registry that is not a table at all answers an empty list.
  for (const char* key : {"orrvik.blocks", "orrvik.tools", "orrvik.items", "orrvik.fluids",
                          "orrvik.domains", "orrvik.block_textures"}) {
    lua_pushboolean(L, 1);
    ASSERT_TRUE(lua::set_registry(L, key));
  }
  EXPECT_TRUE(vm_->registered_blocks().empty());
  // `orrvik.block_rules` was not replaced above, yet no rules come back, because without readable
  // blocks there is no id to list them for.
  EXPECT_TRUE(vm_->registered_block_rules().empty());
  EXPECT_TRUE(vm_->registered_block_textures().empty());
  EXPECT_TRUE(vm_->registered_tools().empty());
  EXPECT_TRUE(vm_->registered_items().empty());
  EXPECT_TRUE(vm_->registered_fluids().empty());
  EXPECT_TRUE(vm_->registered_domains().empty());
  // An empty stack at the end shows that none of the readers left a value behind, even on the
  // entries they skipped.
  EXPECT_EQ(lua_gettop(L), 0);
}

// These functions need no VM, so the test uses no fixture. Depth is held to 0 to 1 before scaling,
// so 2 gives 255 and -1 gives 0. The rate is rounded and held to 1 to 30: 100 gives 30, 0 gives 1
// and 29.6 gives 30.
TEST(BlockRecords, QuantisingRules) {
  EXPECT_EQ(vm::quantise_flicker(0.3, 8), (vm::BlockFlicker{77, 8}));
  EXPECT_EQ(vm::quantise_flicker(2, 100), (vm::BlockFlicker{255, 30}));
  EXPECT_EQ(vm::quantise_flicker(-1, 0), (vm::BlockFlicker{0, 1}));
  EXPECT_EQ(vm::quantise_flicker(0, 29.6), (vm::BlockFlicker{0, 30}));
  // The scale is rounded to a whole number, 32.4 to 32. The low colour works out as 0.9 * 128 =
  // 115.2, so 115, then 128, and 0.85 * 128 = 108.8, so 109.
  auto tint = vm::quantise_tint(0.15f, 32.4f, {0.9, 1.0, 0.85}, {1, 1, 1});
  ASSERT_TRUE(tint);
  EXPECT_EQ(tint->strength, 38);
  EXPECT_EQ(tint->scale, 32);
  EXPECT_EQ(tint->low, (std::array<std::uint8_t, 3>{115, 128, 109}));
}

}  // namespace
}  // namespace orrvik_core::script
