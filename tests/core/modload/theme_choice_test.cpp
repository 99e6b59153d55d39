/*
 * Checks which mod's theme becomes the look sent to clients and how its file names turn into
 * content. The last mod in load order that has a theme and is not on the failed list wins, and its
 * files are looked up in the content index, which must be filled beforehand. Files that are found
 * get appended to the caller's font and picture lists under engine ids, and the returned
 * definition refers to them by id or by hash. Parts that cannot be used stay unset, and captured
 * log lines show why.
 */
#include "core/modload/theme_choice.h"

#include <gtest/gtest.h>

#include "core/base/log.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_core::modload {
namespace {

using orrvik_core::testing::TempDir;

// An absent theme and an empty one are different inputs: std::nullopt cannot win, while
// manifest::Theme{} can.
resolve::ResolvedMod loaded(std::string id, std::optional<manifest::Theme> theme) {
  resolve::ResolvedMod m;
  m.id = std::move(id);
  m.theme = std::move(theme);
  return m;
}

TEST(ChooseTheme, LastLoadedModWithAThemeSuppliesIt) {
  TempDir dir;
  dir.write("two/fonts/a.ttf", "font bytes");
  dir.write("two/art/panel.png", "panel bytes");
  content::ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("two", dir.path() / "two", {}).has_value());

  manifest::Theme two;
  two.font = "fonts/a.ttf";
  two.text_font = "./fonts/a.ttf";  // looked up exactly as written: not found
  two.sheet = "art\\panel.png";     // backslashes count as "/"
  two.button = "art/missing.png";
  two.colours.text = "#1a2B3c";
  two.colours.accent = "red";  // malformed: left out
  // Read from the back, "four" has no theme and "three" is in the failed list, so "two" is the
  // last one left.
  const std::vector<resolve::ResolvedMod> order = {
      loaded("one", manifest::Theme{}), loaded("two", two),
      loaded("three", manifest::Theme{}),  // its entry script failed
      loaded("four", std::nullopt)};
  const std::vector<std::string> failed = {"three"};
  std::vector<proto::FontDef> fonts = {{"mod:font", "one", std::nullopt}};
  std::vector<proto::PictureDef> pictures;

  // The capture has to exist before the call whose lines it counts.
  log::Capture capture;
  const auto def = choose_theme(order, failed, index, fonts, pictures);
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->theme_mod_id, "two");
  EXPECT_EQ(def->theme_font, "engine:theme_font");
  EXPECT_FALSE(def->theme_text_font.has_value());
  EXPECT_EQ(def->sheet_art, index.hash_of("two", "art/panel.png"));
  EXPECT_FALSE(def->button_art.has_value());
  // Hex digits of either case are read: 1a is 26, 2B is 43, 3c is 60, and alpha is filled in as
  // 255.
  EXPECT_EQ(def->text, (proto::Rgba{26, 43, 60, 255}));
  EXPECT_FALSE(def->accent.has_value());
  EXPECT_FALSE(def->heading.has_value());

  // Appended after the fonts the mods registered.
  ASSERT_EQ(fonts.size(), 2u);
  EXPECT_EQ(fonts[1], (proto::FontDef{"engine:theme_font", "two", index.hash_of("two", "fonts/a.ttf")}));
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].id, "engine:theme_sheet");

  const std::string missing =
      "error theme names a file that is not in the mod directory; that part of the look will be "
      "the client's own mod_id=two";
  // One line each for the button and the text font.
  EXPECT_EQ(capture.count(missing), 2u);
  EXPECT_TRUE(capture.contains("path=art/missing.png what=button"));
  EXPECT_TRUE(capture.contains("path=./fonts/a.ttf what=text_font"));
  EXPECT_TRUE(capture.contains("info theme chosen theme=\"mod=two font=engine:theme_font"));
}

TEST(ChooseTheme, AnEmptyThemeStillWinsAndNoThemeIsNone) {
  content::ContentIndex index;
  std::vector<proto::FontDef> fonts;
  std::vector<proto::PictureDef> pictures;
  const std::vector<resolve::ResolvedMod> order = {loaded("a", manifest::Theme{}),
                                                   loaded("b", manifest::Theme{})};
  const auto def = choose_theme(order, {}, index, fonts, pictures);
  ASSERT_TRUE(def.has_value());
  // Comparing with a definition that holds just the id proves that no other field was set.
  proto::ThemeDef only_id;
  only_id.theme_mod_id = "b";
  EXPECT_EQ(*def, only_id);
  EXPECT_TRUE(fonts.empty() && pictures.empty());

  log::Capture capture;
  const std::vector<resolve::ResolvedMod> plain = {loaded("a", std::nullopt)};
  EXPECT_FALSE(choose_theme(plain, {}, index, fonts, pictures).has_value());
  const std::vector<std::string> failed = {"b"};
  const std::vector<resolve::ResolvedMod> only_failed = {loaded("b", manifest::Theme{})};
  EXPECT_FALSE(choose_theme(only_failed, failed, index, fonts, pictures).has_value());
  // Both calls above end without a theme, for different reasons, and log the same line.
  EXPECT_EQ(capture.count("info theme chosen theme=none"), 2u);
}

}  // namespace
}  // namespace orrvik_core::modload
