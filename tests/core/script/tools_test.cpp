// Tools and items: their fields, defaults and refusals, the speed keys, items drawing on
// the blocks' counter, and the readers' order.
#include <gtest/gtest.h>

#include "registration_fixture.h"

namespace orrvik_core::script {
namespace {

using testing::RegistrationFixture;

// Fixture with one empty mod, `m`, in whose name the tests run snippets. A snippet gives back `ok:
// ` and its result, or the bare error text, so refusals can be compared word for word.
class ToolsTest : public RegistrationFixture {
 protected:
  void SetUp() override {
    // The base fixture is set up first, because load() needs its VM.
    RegistrationFixture::SetUp();
    ASSERT_TRUE(load("m", ""));
  }
};

TEST_F(ToolsTest, AToolWithOnlyAnIdTakesTheDefaults) {
  // A key that is not a string, such as `[1]`, is passed over, whereas an unknown named field is
  // refused.
  ASSERT_EQ(run("m", "game.register_tool{id = 'pick', [1] = 'ignored'}"), "ok: nil");
  auto tools = vm_->registered_tools();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0], (vm::Tool{"m:pick", vm::Brush::Block, 1.0f, {}, false, std::nullopt}));
  // The default brush is written to the registry as text, but a name that was not given is left
  // out altogether.
  EXPECT_EQ(registry("orrvik.tools", {"m:pick", "brush"}), "block");
  EXPECT_EQ(registry("orrvik.tools", {"m:pick", "name"}), "absent");
}

TEST_F(ToolsTest, FieldsAndSpeedKeys) {
  // Values that Lua can convert are accepted: the number 7 becomes the name "7", the string '2'
  // becomes 2.0, and `default = 1` counts as true. A plain speed key gains the mod's namespace,
  // while a `#` tag and a qualified name stay as written.
  ASSERT_EQ(run("m",
                "game.register_tool{id = 'shovel', name = 7, brush = 'subnode', "
                "speed_multiplier = '2', default = 1, "
                "speeds = {stone = 3, ['#soil'] = 4, ['other:rock'] = 0.5}}"),
            "ok: nil");
  // Values of the wrong type fall back to the defaults here and raise no error. An id that already
  // has the mod's own prefix does not get a second one.
  ASSERT_EQ(run("m",
                "game.register_tool{id = 'm:hand', brush = true, speed_multiplier = {}, "
                "name = {}}"),
            "ok: nil");
  auto tools = vm_->registered_tools();
  ASSERT_EQ(tools.size(), 2u);
  // The reader sorts by id, so `m:hand` comes first though it was registered second.
  EXPECT_EQ(tools[0].id, "m:hand");
  EXPECT_EQ(tools[0].brush, vm::Brush::Block);
  EXPECT_EQ(tools[0].speed, 1.0f);
  EXPECT_EQ(tools[0].name, std::nullopt);
  const auto& shovel = tools[1];
  EXPECT_EQ(shovel.brush, vm::Brush::Subnode);
  EXPECT_EQ(shovel.speed, 2.0f);
  EXPECT_TRUE(shovel.default_);
  EXPECT_EQ(shovel.name, "7");
  // A Lua table has no fixed order of keys, so a copy is sorted before the comparison.
  auto speeds = shovel.speeds;
  std::sort(speeds.begin(), speeds.end());
  EXPECT_EQ(speeds, (std::vector<std::pair<std::string, float>>{
                        {"#soil", 4.0f}, {"m:stone", 3.0f}, {"other:rock", 0.5f}}));
}

TEST_F(ToolsTest, ToolRefusals) {
  // The rows also pin the order of the checks. With both an unknown field and a bad brush, the
  // field is reported, and under the bare id `pick`; the later checks name the full id `m:pick`.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "register_tool: missing required field `id`"},
      {"{id = 'pick', colour = 1, brush = 'Block'}",
       "register_tool(\"pick\"): unknown field `colour`"},
      {"{id = 'moss:pick'}",
       "mod `m` may not register into namespace `moss`: a mod owns only its own id as a "
       "namespace"},
      {"{id = 'pick', brush = 'Block'}",
       "register_tool(\"m:pick\"): unknown brush `Block`. The engine implements `block` and "
       "`subnode`."},
      {"{id = 'pick', speeds = {stone = 0}}",
       "register_tool(\"m:pick\"): speeds[\"stone\"] must be a positive number, got 0"},
  };
  for (const auto& [spec, text] : cases)
    EXPECT_EQ(run("m", std::string("game.register_tool") + spec), text) << spec;
  // Each pair is a Lua expression and the number as the message shows it. 1e300 is finite as a
  // double but too large for a float, so it is refused as `inf`.
  const std::pair<const char*, const char*> multipliers[] = {
      {"0", "0"}, {"-1", "-1"}, {"0/0", "NaN"}, {"math.huge", "inf"}, {"1e300", "inf"}};
  for (const auto& [value, shown] : multipliers)
    EXPECT_EQ(
        run("m", std::string("game.register_tool{id = 'pick', speed_multiplier = ") + value + "}"),
        std::string("register_tool(\"m:pick\"): speed_multiplier must be a positive "
                    "number, got ") +
            shown +
            ". A tool that digs at zero speed never finishes, which reads as a hung client "
            "rather than as a mistake in a mod.")
        << value;
  // No refused call may leave a tool behind; the registration that follows relies on `m:pick`
  // being free.
  EXPECT_TRUE(vm_->registered_tools().empty());
  // A duplicate is refused before its speeds are read.
  ASSERT_EQ(run("m", "game.register_tool{id = 'pick'}"), "ok: nil");
  EXPECT_EQ(run("m", "game.register_tool{id = 'pick', speeds = {stone = -1}}"),
            "tool `m:pick` is already registered");
}

TEST_F(ToolsTest, ItemsShareTheBlocksCounterAndRegistries) {
  // The name 5 is stored as text. The two levels of escaping leave one backslash in the Lua
  // string, and the stored path has a forward slash in its place.
  EXPECT_EQ(run("m", "game.register_item{id = 'coin', name = 5, texture = 'i\\\\coin.png'}"),
            "ok: 2");
  EXPECT_EQ(run("m", "game.register_block{id = 'stone'}"), "ok: 3");
  EXPECT_EQ(registry("orrvik.items", {"m:coin"}), "true");
  EXPECT_EQ(registry("orrvik.block_rules", {"m:coin", "name"}), "5");
  EXPECT_EQ(registry("orrvik.block_textures", {"m:coin", "path"}), "i/coin.png");
  // Names clash in both directions, item against block and block against item, each with its own
  // wording.
  EXPECT_EQ(run("m", "game.register_item{id = 'stone'}"), "`m:stone` is already registered");
  EXPECT_EQ(run("m", "game.register_block{id = 'coin'}"), "block `m:coin` is already registered");
  EXPECT_EQ(run("m", "game.register_item{id = 'axe', hardness = 1}"),
            "register_item(\"axe\"): unknown field `hardness`. An item is not a block: it has no "
            "hardness, no drops and no light, because it is never in the world.");
  EXPECT_EQ(run("m", "game.register_item{}"), "register_item: missing required field `id`");
  // The expected text names register_block even though an item was being registered. The refused
  // item takes no number: `m:odd` gets 4 next, straight after the 3 of `m:stone`.
  EXPECT_EQ(run("m", "game.register_item{id = 'bad', texture = '../x.png'}"),
            "register_block(\"m:bad\"): texture path `../x.png` escapes the mod directory. Paths "
            "are relative to your mod's own directory.");
  // A `name` that is not text fails after the item took its id: it stays registered.
  EXPECT_NE(run("m", "game.register_item{id = 'odd', name = {}, texture = 'odd.png'}")
                .find("register_item(\"m:odd\"): `name`: expected a string"),
            std::string::npos);
  EXPECT_EQ(registry("orrvik.blocks", {"m:odd"}), "4");
  EXPECT_EQ(registry("orrvik.block_rules", {"m:odd"}), "absent");
  EXPECT_EQ(run("m", "game.register_item{id = 'B'}"), "ok: 5");
  // The ids are in byte order, where a capital sorts before small letters, and not in the order of
  // their numbers 5, 2 and 4.
  EXPECT_EQ(vm_->registered_items(), (std::vector<std::string>{"m:B", "m:coin", "m:odd"}));
  // `m:coin` and `m:odd` are the registered ids that gave a texture, so the texture of `m:odd` was
  // kept although reading its name failed.
  EXPECT_EQ(vm_->registered_block_textures().size(), 2u);
}

}  // namespace
}  // namespace orrvik_core::script
