/*
 * Checks the naming and ordering of inputs, the table of actions and the search for shared default
 * keys. An input is parsed from an exact key name or built from a mouse button, and an action
 * carries one as its optional default. Most tests start from the engine's own table, register mod
 * actions on top and then look at the refusals, the groups or the pairs that result.
 */
#include "client/input/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "client/app/shared_defaults.h"
#include "client/input/actions.h"

namespace client::input {
namespace {

// The label is the same for every action made here, so two of them can be compared whole. Leaving
// out the input gives an action with no default.
Action mod_action(std::string id, std::string mod, std::optional<Input> input = std::nullopt) {
  return Action{std::move(id), "a mod's action", Source::mod(std::move(mod)), input};
}

TEST(Input, KeyNamesAreParsedExactly) {
  EXPECT_EQ(kKeyNames.size(), 194u);
  EXPECT_EQ(kKeyNames.front(), "Backquote");
  EXPECT_EQ(kKeyNames.back(), "F35");
  // The names go into a set to show that none occurs twice. A repeated name could not be parsed
  // back to both of its positions.
  EXPECT_EQ(std::set<std::string_view>(kKeyNames.begin(), kKeyNames.end()).size(), 194u);
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    // A key is stored as its position in the list, in a single byte. The 194 names fit, but a list
    // of more than 256 would not.
    EXPECT_EQ(parse_key(kKeyNames[i]), Input{Input::Key{static_cast<std::uint8_t>(i)}});
  }
  EXPECT_EQ(parse_key("KeyW"), Input::key("KeyW"));
  EXPECT_EQ(parse_key("KeyW")->text(), "KeyW");
  // Nothing is trimmed, shortened or matched without case, and F36 lies just past the last name.
  for (const std::string_view refused : {"keyw", "W", "Left", "", "KeyW ", "F36"}) {
    EXPECT_EQ(parse_key(refused), std::nullopt) << refused;
  }
}

TEST(Input, DisplayTextsAndOrder) {
  using B = Input::Button;
  const std::pair<Input, std::string_view> texts[] = {
      {Input::key("Space"), "Space"},
      {Input::key("F1"), "F1"},
      {Input::mouse(B::Left), "Left mouse"},
      {Input::mouse(B::Right), "Right mouse"},
      {Input::mouse(B::Middle), "Middle mouse"},
      {Input::mouse(B::Back), "Mouse Back"},
      {Input::mouse(B::Forward), "Mouse Forward"},
      {Input::other_mouse(7), "Mouse Other(7)"},
  };
  for (const auto& [input, text] : texts) EXPECT_EQ(input.text(), text);

  // Keys by list position, then every button, `Other` by number.
  const std::vector<Input> ordered = {
      Input::key("Backquote"), Input::key("KeyA"),        Input::key("Space"),
      Input::key("F35"),       Input::mouse(B::Left),     Input::mouse(B::Right),
      Input::mouse(B::Middle), Input::mouse(B::Back),     Input::mouse(B::Forward),
      Input::other_mouse(0),   Input::other_mouse(65535),
  };
  // `is_sorted` accepts equal neighbours, so the second check is needed to show that each input
  // differs from the one before it.
  EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
  EXPECT_EQ(std::adjacent_find(ordered.begin(), ordered.end()), ordered.end());
}

TEST(Actions, EngineRowsInTheirOrderWithDistinctDefaults) {
  const Actions actions = Actions::engine();
  ASSERT_EQ(actions.list().size(), 43u);
  struct Row {
    std::size_t index;
    std::string_view id;
    std::string_view label;
    std::optional<Input> input;
  };
  // These rows are samples at fixed positions, so adding an engine action in the middle shifts the
  // ones after it and fails here.
  const Row rows[] = {
      {0, "engine:move_forward", "Walk forward", Input::key("KeyW")},
      {6, "engine:sneak_alt", "Sneak (alternate)", std::nullopt},
      {9, "engine:dig", "Break what you are looking at", Input::mouse(Input::Button::Left)},
      {10, "engine:place", "Place what you are carrying", Input::mouse(Input::Button::Right)},
      {14, "engine:menu", "Release the cursor", Input::key("Escape")},
      {25, "engine:hotbar_9", "Hotbar slot 9", Input::key("Digit9")},
      {37, "engine:time_resync_alt", "Return the sky to the server's hour (laptop)",
       Input::key("Home")},
      {41, "engine:teleport_home_alt", "Debug: teleport home (laptop)", std::nullopt},
      {42, "engine:material_row", "Debug: lay out one of every block", Input::key("F9")},
  };
  for (const Row& row : rows) {
    const Action& a = actions.list()[row.index];
    EXPECT_EQ(a.id, row.id);
    EXPECT_EQ(a.label, row.label);
    EXPECT_EQ(a.default_input, row.input) << a.id;
  }
  std::set<std::string> ids;
  std::size_t without_default = 0;
  for (const Action& a : actions.list()) {
    EXPECT_TRUE(a.id.starts_with("engine:"));
    EXPECT_EQ(a.source, Source::engine());
    ids.insert(a.id);
    // Counts the actions with no default. The two alternates listed above with no input are among
    // the four.
    without_default += a.default_input ? 0 : 1;
  }
  EXPECT_EQ(ids.size(), 43u);
  EXPECT_EQ(without_default, 4u);
  // The engine's own defaults must not clash, or every player would start with a conflict.
  EXPECT_TRUE(app::shared_defaults(actions.list()).empty());
}

TEST(Actions, RegisterRefusesReservedAndRepeatedIds) {
  Actions actions = Actions::engine();
  auto reserved = actions.register_action(mod_action("engine:jump", "a"));
  ASSERT_FALSE(reserved);
  EXPECT_TRUE(reserved.error().is<register_error::Reserved>());
  EXPECT_EQ(reserved.error().message(),
            "action `engine:jump` is reserved: `engine:` belongs to the engine");
  // Shorter than the prefix: no reserved name.
  EXPECT_TRUE(actions.register_action(mod_action("engine", "a")));

  ASSERT_TRUE(actions.register_action(mod_action("x:wave", "a", Input::key("KeyG"))));
  auto repeated = actions.register_action(mod_action("x:wave", "b", Input::key("KeyH")));
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(repeated.error().is<register_error::AlreadyRegistered>());
  EXPECT_EQ(repeated.error().message(), "action `x:wave` is already registered");
  // The refused attempt changes nothing: the mod and the key are still those of the first
  // registration.
  EXPECT_EQ(*actions.find("x:wave"), mod_action("x:wave", "a", Input::key("KeyG")));
  // An engine action may not take a mod's id either.
  auto engine_repeat = actions.register_action(Action{"x:wave", "", Source::engine(), {}});
  ASSERT_FALSE(engine_repeat);
  EXPECT_TRUE(engine_repeat.error().is<register_error::AlreadyRegistered>());
  // The 43 engine actions plus `engine` and `x:wave`. The three refused ones add nothing.
  EXPECT_EQ(actions.list().size(), 45u);
}

TEST(Actions, ClearModsAndGroupsBySource) {
  Actions actions = Actions::engine();
  actions.clear_mods();
  EXPECT_EQ(actions.list().size(), 43u);

  // The two actions of A are registered around the one of B. Grouping only neighbours would split
  // A in two and give four groups instead of three.
  ASSERT_TRUE(actions.register_action(mod_action("a:one", "A")));
  ASSERT_TRUE(actions.register_action(mod_action("b:one", "B")));
  ASSERT_TRUE(actions.register_action(mod_action("a:two", "A")));
  const auto groups = actions.by_source();
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(*groups[0].source, Source::engine());
  EXPECT_EQ(groups[0].actions.size(), 43u);
  EXPECT_EQ(*groups[1].source, Source::mod("A"));
  ASSERT_EQ(groups[1].actions.size(), 2u);
  EXPECT_EQ(groups[1].actions[0]->id, "a:one");
  EXPECT_EQ(groups[1].actions[1]->id, "a:two");
  EXPECT_EQ(*groups[2].source, Source::mod("B"));
  ASSERT_EQ(groups[2].actions.size(), 1u);
  EXPECT_EQ(groups[2].actions[0]->id, "b:one");

  actions.clear_mods();
  EXPECT_EQ(actions.list().size(), 43u);
  EXPECT_EQ(actions.list().back().id, "engine:material_row");
  // Clearing also forgets the ids, so another mod can now take `a:one`.
  EXPECT_TRUE(actions.register_action(mod_action("a:one", "B")));
}

TEST(SharedDefaults, PairsNameTheFirstActionAndComeInTheOrderOfTheSecond) {
  Actions actions = Actions::engine();
  ASSERT_TRUE(actions.register_action(mod_action("m:dig", "m", Input::mouse(Input::Button::Left))));
  ASSERT_TRUE(actions.register_action(mod_action("m:walk", "m", Input::key("KeyW"))));
  ASSERT_TRUE(actions.register_action(mod_action("m:none", "m")));
  ASSERT_TRUE(actions.register_action(mod_action("m:walk2", "m", Input::key("KeyW"))));
  // `m:walk2` is paired with the first action on KeyW, not with `m:walk`, so three actions on one
  // key give two pairs. `m:none` has no input and shares nothing.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"engine:dig", "m:dig"},
      {"engine:move_forward", "m:walk"},
      {"engine:move_forward", "m:walk2"},
  };
  EXPECT_EQ(app::shared_defaults(actions.list()), expected);
}

}  // namespace
}  // namespace client::input
