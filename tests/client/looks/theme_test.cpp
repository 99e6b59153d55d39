/*
 * These tests follow a theme from its source to the toolkit's dark and light looks. A theme comes
 * from a server's definition or, for the front menu, from the last enabled mod that has one.
 * Applying it starts from the kept default looks and changes just the slots its colours cover.
 * Fonts take one more step: they are offered, installed during one frame and usable from the next,
 * so the font tests apply the theme twice or in a later frame. Pictures go by hash and are looked
 * up separately when the theme is turned into art.
 */
#include "client/looks/theme.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "tests/client/support/tiny_font.h"
#include "tests/client/texture/png_writer.h"
#include "tests/core/support/temp_dir.h"

namespace client::theme {
namespace {

using orrvik_core::proto::Rgba;

/// One pass of the toolkit, in which `during` runs.
template <class During>
void pass(gui::Toolkit& ui, During during) {
  ui.begin_frame(640, 480, 1.0f / 60);
  during();
  ui.end_frame();
}

/// The colour slots whose value differs between two styles.
std::set<int> changed_slots(const ImGuiStyle& before, const ImGuiStyle& after) {
  std::set<int> changed;
  for (int i = 0; i < ImGuiCol_COUNT; ++i) {
    const ImVec4 a = before.Colors[i];
    const ImVec4 b = after.Colors[i];
    if (a.x != b.x || a.y != b.y || a.z != b.z || a.w != b.w) changed.insert(i);
  }
  return changed;
}

// The packed colour goes through ImGui's own conversion to floats, so exact equality can be
// expected.
bool same(const ImVec4& colour, ImU32 packed) {
  const ImVec4 expected = ImGui::ColorConvertU32ToFloat4(packed);
  return colour.x == expected.x && colour.y == expected.y && colour.z == expected.z &&
         colour.w == expected.w;
}

// A fully transparent colour loses its red, green and blue as well, while a half transparent one
// keeps them unscaled. An absent colour stays absent and does not turn into black.
TEST(ThemeColour, AlphaZeroIsFullyTransparentAndOpaqueIsUnchanged) {
  EXPECT_EQ(colour(Rgba{10, 20, 30, 255}), IM_COL32(10, 20, 30, 255));
  EXPECT_EQ(colour(Rgba{10, 20, 30, 0}), IM_COL32(0, 0, 0, 0));
  EXPECT_EQ(colour(Rgba{10, 20, 30, 128}), IM_COL32(10, 20, 30, 128));
  EXPECT_FALSE(colour(std::nullopt).has_value());
}

TEST(Theme, FromADefinitionAndItsArtInOrder) {
  orrvik_core::proto::ThemeDef def;
  def.theme_mod_id = "looks";
  def.theme_font = "h";
  def.sheet_art = Hash{7};
  def.button_art = Hash{8};
  def.accent = Rgba{1, 2, 3, 255};
  const Theme theme = Theme::from_def(def);
  // The order is sheet first, then button.
  EXPECT_EQ(theme.art(), (std::vector<Hash>{Hash{7}, Hash{8}}));
  EXPECT_EQ(theme.accent, IM_COL32(1, 2, 3, 255));
  EXPECT_EQ(theme.font, "h");
  EXPECT_FALSE(theme.text.has_value());
  EXPECT_EQ(theme.mod_id, "looks");
  EXPECT_TRUE(Theme{}.empty());
  EXPECT_TRUE(Theme{}.art().empty());
}

// An accent alone must leave fills and text as they were, so the test compares the whole set of
// changed slots and not just the expected ones.
TEST(Theme, AnAccentOnlyThemeChangesOutlinesHoverActiveAndSelectionOnly) {
  gui::Toolkit ui;
  // These are copies. Applying the theme edits the looks in place, so references would compare a
  // look with itself.
  const gui::Look dark = ui.look(gui::Visuals::Dark);
  const gui::Look light = ui.look(gui::Visuals::Light);
  Theme theme;
  theme.mod_id = "m";
  theme.accent = IM_COL32(200, 100, 0, 255);
  theme.apply(ui, fonts::Fonts{});
  const std::set<int> expected{
      ImGuiCol_Border,           ImGuiCol_ButtonHovered,        ImGuiCol_ButtonActive,
      ImGuiCol_FrameBgHovered,   ImGuiCol_FrameBgActive,        ImGuiCol_HeaderHovered,
      ImGuiCol_HeaderActive,     ImGuiCol_TabHovered,           ImGuiCol_TabActive,
      ImGuiCol_SliderGrabActive, ImGuiCol_ScrollbarGrabHovered, ImGuiCol_ScrollbarGrabActive,
      ImGuiCol_Header,           ImGuiCol_TextSelectedBg};
  for (const auto& [before, visuals] :
       {std::pair{dark, gui::Visuals::Dark}, std::pair{light, gui::Visuals::Light}}) {
    const gui::Look& after = ui.look(visuals);
    EXPECT_EQ(changed_slots(before.style, after.style), expected);
    for (int slot : expected) EXPECT_TRUE(same(after.style.Colors[slot], *theme.accent)) << slot;
    // The outline colour would not be seen on fields and buttons without a border width, so the
    // accent brings one along.
    EXPECT_EQ(after.style.FrameBorderSize, 1.0f);
    EXPECT_EQ(after.text, before.text);  // no fonts
  }
  // The style in use now has to change too, not just the two stored looks.
  EXPECT_TRUE(same(ui.style().Colors[ImGuiCol_Border], *theme.accent));
}

// Background and button both reach the fill of text fields, and the button's colour has to win
// there. The background keeps its alpha of 128 in windows and child areas.
TEST(Theme, ButtonWinsOverBackgroundBehindTextFields) {
  gui::Toolkit ui;
  Theme theme;
  theme.mod_id = "m";
  theme.background = IM_COL32(0, 0, 255, 128);
  theme.button = IM_COL32(0, 255, 0, 255);
  theme.text = IM_COL32(255, 0, 0, 255);
  theme.apply(ui, fonts::Fonts{});
  for (gui::Visuals visuals : {gui::Visuals::Dark, gui::Visuals::Light}) {
    const ImGuiStyle& style = ui.look(visuals).style;
    EXPECT_TRUE(same(style.Colors[ImGuiCol_FrameBg], *theme.button));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_Button], *theme.button));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_WindowBg], *theme.background));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_ChildBg], *theme.background));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_Text], *theme.text));
  }
}

// Applying starts from the kept defaults each time. If it started from the current look, slots set
// by the last server's theme would stay behind.
TEST(Theme, AThemeComesOffToTheDefaultsAndIsWornOverThemNotOverTheLast) {
  gui::Toolkit ui;
  ui.edit_looks([](gui::Look& look) { look.style.Alpha = 0.5f; });  // set up before any theme
  // Has to come after the edit above, so that the changed alpha becomes part of the defaults and
  // survives the themes below.
  ui.keep_looks_as_defaults();
  const gui::Look defaults = ui.look(gui::Visuals::Dark);
  Theme accented;
  accented.mod_id = "m";
  accented.accent = IM_COL32(1, 2, 3, 255);
  accented.apply(ui, fonts::Fonts{});
  EXPECT_FALSE(changed_slots(defaults.style, ui.look(gui::Visuals::Dark).style).empty());
  EXPECT_EQ(ui.style().FrameBorderSize, 1.0f);

  // A server with a text colour only: the last theme's accent does not stay under it.
  Theme texted;
  texted.text = IM_COL32(9, 9, 9, 255);
  texted.apply(ui, fonts::Fonts{});
  // The text colour also sets the disabled text, and no slot of the accent is left over.
  EXPECT_EQ(changed_slots(defaults.style, ui.look(gui::Visuals::Dark).style),
            (std::set<int>{ImGuiCol_Text, ImGuiCol_TextDisabled}));
  EXPECT_EQ(ui.style().FrameBorderSize, defaults.style.FrameBorderSize);

  // No theme at all: the defaults, as they were set up.
  Theme{}.apply(ui, fonts::Fonts{});
  EXPECT_TRUE(changed_slots(defaults.style, ui.look(gui::Visuals::Dark).style).empty());
  EXPECT_EQ(ui.style().Alpha, 0.5f);
}

TEST(Theme, FontsTakeTheirStylesOnceBoundAndARefusedTextFontFallsBackToTheFont) {
  gui::Toolkit ui;
  fonts::Fonts fonts;
  ASSERT_TRUE(fonts.offer("h", tiny_font::build()));
  // Eleven zero bytes are no font, so the offer is refused and the theme names a font that will
  // not exist.
  EXPECT_FALSE(fonts.offer("t", std::vector<std::uint8_t>(11, 0)));
  Theme theme;
  theme.mod_id = "m";
  theme.font = "h";
  theme.text_font = "t";
  const gui::TextStyles defaults = gui::default_text_styles();
  pass(ui, [&] {
    ASSERT_TRUE(fonts.install(ui, gui::go_mono()).empty());
    // Applying now leaves the text styles at their defaults, so they never name a family that
    // cannot be drawn yet.
    theme.apply(ui, fonts);  // accepted in this pass: not bound yet
    EXPECT_EQ(ui.look(gui::Visuals::Dark).text, defaults);
  });
  // The same theme applied one pass later finds the font bound.
  pass(ui, [&] { theme.apply(ui, fonts); });
  for (gui::Visuals visuals : {gui::Visuals::Dark, gui::Visuals::Light}) {
    const gui::TextStyles& text = ui.look(visuals).text;
    for (gui::TextStyle style : gui::kTextStyles) {
      // With the text font refused, even the styles that would use it take the other font. Just
      // the family changes; the sizes stay at their defaults.
      EXPECT_EQ(text.at(style).family, "mod-font-h") << static_cast<int>(style);
      EXPECT_EQ(text.at(style).size, defaults.at(style).size);
    }
  }
}

// Both fonts are good here, so the split shows: headings and buttons take one, body, small and
// monospace text the other.
TEST(Theme, HeadingAndButtonTakeTheFontAndTheRestTheTextFont) {
  gui::Toolkit ui;
  fonts::Fonts fonts;
  ASSERT_TRUE(fonts.offer("h", tiny_font::build()));
  ASSERT_TRUE(
      fonts.offer("t", std::vector<std::uint8_t>(gui::go_mono().begin(), gui::go_mono().end())));
  // Installing gets a pass of its own, so that both fonts are bound when the theme is applied in
  // the next.
  pass(ui, [&] { ASSERT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  Theme theme;
  theme.mod_id = "m";
  theme.font = "h";
  theme.text_font = "t";
  pass(ui, [&] { theme.apply(ui, fonts); });
  const gui::TextStyles& text = ui.look(gui::Visuals::Light).text;
  EXPECT_EQ(text.at(gui::TextStyle::Heading).family, "mod-font-h");
  EXPECT_EQ(text.at(gui::TextStyle::Button).family, "mod-font-h");
  EXPECT_EQ(text.at(gui::TextStyle::Body).family, "mod-font-t");
  EXPECT_EQ(text.at(gui::TextStyle::Small).family, "mod-font-t");
  EXPECT_EQ(text.at(gui::TextStyle::Monospace).family, "mod-font-t");
}

// The sheet's hash has no resolved picture, as when it has not arrived yet. That part of the art
// is then left empty while the button is still found.
TEST(Theme, DressResolvesTheArtAndCarriesTheHeading) {
  Theme theme;
  theme.sheet_art = Hash{1};
  theme.button_art = Hash{2};
  theme.heading = IM_COL32(9, 9, 9, 255);
  pictures::Resolved resolved;
  resolved.entries.emplace(Hash{2}, pictures::Drawable{5, 30, 30});
  const ThemeArt art = theme.dress(resolved);
  EXPECT_FALSE(art.sheet.has_value());
  EXPECT_EQ(art.button, (pictures::Drawable{5, 30, 30}));
  EXPECT_EQ(art.heading, theme.heading);
}

// 20 × 0.85 = 17. Without a body style the size falls back to 12.5, and 12.5 × 0.85 = 10.625.
TEST(SecondaryText, SmallIsEightyFivePercentOfBody) {
  gui::Toolkit ui;
  ui.edit_looks([](gui::Look& look) { look.text[gui::TextStyle::Body].size = 20.0f; });
  size_secondary_text(ui);
  EXPECT_FLOAT_EQ(ui.look(gui::Visuals::Dark).text.at(gui::TextStyle::Small).size, 17.0f);
  ui.edit_looks([](gui::Look& look) { look.text.erase(gui::TextStyle::Body); });
  size_secondary_text(ui);
  EXPECT_FLOAT_EQ(ui.look(gui::Visuals::Light).text.at(gui::TextStyle::Small).size, 10.625f);
  // Text needs an open window within a frame. There is no expectation here: the call has to run
  // through without trouble.
  pass(ui, [&] {
    ImGui::Begin("hints");
    secondary(ui, "a hint");
    ImGui::End();
  });
}

// ---- The front menu's theme ----

class LocalTheme : public ::testing::Test {
 protected:
  /// A mod folder `id` with a theme whose files and colours the test fills in.
  launcher::Listing mod(const std::string& id,
                        orrvik_core::modload::manifest::Theme theme = {}) const {
    return launcher::Listing{
        .id = id, .name = id, .dir = dir.path() / id, .theme = std::move(theme), .on = true};
  }
  // Passes the length along with the pointer, since fonts and pictures contain zero bytes.
  void write(const std::string& relative, const std::vector<std::uint8_t>& bytes) const {
    dir.write(relative,
              std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  orrvik_core::testing::TempDir dir;
  gui::Toolkit ui;
  Local local;
};

// A colour is a hash sign with six or eight hex digits of either case, where six means opaque. Any
// other text leaves the colour absent.
TEST_F(LocalTheme, ColoursParseAsHashedHexOrStayAbsent) {
  const std::vector<std::pair<std::string, std::optional<ImU32>>> cases{
      {"#102030", IM_COL32(0x10, 0x20, 0x30, 0xFF)},
      {"#102030ff", IM_COL32(0x10, 0x20, 0x30, 0xFF)},
      {"#A0b0C080", IM_COL32(0xA0, 0xB0, 0xC0, 0x80)},
      {"#10203000", IM_COL32(0, 0, 0, 0)},
      {"102030", std::nullopt},
      {"#12345", std::nullopt},
      {"#1234567", std::nullopt},
      {"#1234567890", std::nullopt},
      {"#12345g", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    // A new state for each case is needed because all cases use the mod id "m", and wearing the
    // same mod again does not read its theme anew.
    Local fresh;
    orrvik_core::modload::manifest::Theme declared;
    declared.colours.accent = text;
    const launcher::Listing listing = mod("m", declared);
    fresh.wear(ui, std::span(&listing, 1), gui::go_mono());
    EXPECT_EQ(fresh.theme.accent, expected) << text;
    // A bad colour drops that colour alone; the theme itself is still worn.
    EXPECT_EQ(fresh.theme.mod_id, "m");
  }
}

TEST_F(LocalTheme, TheLastEnabledThemedModWinsAndDisablingItSwitchesAtOnce) {
  orrvik_core::modload::manifest::Theme red, blue;
  red.colours.text = "#ff0000";
  blue.colours.text = "#0000ff";
  std::vector<launcher::Listing> listings{mod("a", red), mod("b", blue), mod("plain")};
  // The helper gives each listing a theme, even an empty one. Removing it makes this the mod
  // without a theme, which must not win although it is last.
  listings[2].theme.reset();
  local.wear(ui, listings, gui::go_mono());
  EXPECT_EQ(local.worn, "b");
  EXPECT_EQ(local.theme.text, IM_COL32(0, 0, 255, 255));
  EXPECT_TRUE(same(ui.style().Colors[ImGuiCol_Text], IM_COL32(0, 0, 255, 255)));

  // With the winner switched off, the one before it takes over in the same call.
  listings[1].on = false;
  local.wear(ui, listings, gui::go_mono());
  EXPECT_EQ(local.worn, "a");
  EXPECT_EQ(local.theme.text, IM_COL32(255, 0, 0, 255));
  EXPECT_TRUE(same(ui.style().Colors[ImGuiCol_Text], IM_COL32(255, 0, 0, 255)));

  // The same key again reloads nothing: a changed colour waits for another key.
  listings[0].theme->colours.text = "#00ff00";
  local.wear(ui, listings, gui::go_mono());
  EXPECT_EQ(local.theme.text, IM_COL32(255, 0, 0, 255));

  // With no themed mod enabled the name worn is empty and the theme is reset.
  listings[0].on = false;
  local.wear(ui, listings, gui::go_mono());
  EXPECT_EQ(local.worn, "");
  EXPECT_TRUE(local.theme.empty());
  // The last theme's colour came off with it.
  const gui::Toolkit untouched;
  const ImVec4 plain = untouched.look(ui.visuals()).style.Colors[ImGuiCol_Text];
  const ImVec4 now = ui.style().Colors[ImGuiCol_Text];
  EXPECT_TRUE(now.x == plain.x && now.y == plain.y && now.z == plain.z && now.w == plain.w);
}

TEST_F(LocalTheme, PicturesAndFontsLoadFromTheModsFolderWithinTheSizeLimit) {
  using namespace texture::test_png;
  const Bytes png = write_png(PngSpec{.width = 6, .height = 6});
  // A proper picture padded to one byte over the limit, so that its size and not its content is
  // the reason to leave it out.
  Bytes oversized = png;
  oversized.resize(kMaxThemeFileBytes + 1, 0);
  write("m/art/sheet.png", png);
  write("m/art/button.png", oversized);
  write("m/fonts/head.ttf", tiny_font::build());
  // Not a font, so it is read from the folder but then refused.
  write("m/fonts/body.ttf", std::vector<std::uint8_t>(11, 0));
  orrvik_core::modload::manifest::Theme declared;
  declared.sheet = "art/sheet.png";
  declared.button = "art/button.png";
  declared.font = "fonts/head.ttf";
  declared.text_font = "fonts/body.ttf";
  const launcher::Listing listing = mod("m", declared);

  ThemeArt art;
  // The pictures are ready after the first call, while the font is loaded but not yet bound.
  pass(ui, [&] { art = local.wear(ui, std::span(&listing, 1), gui::go_mono()); });
  ASSERT_TRUE(art.sheet.has_value());
  EXPECT_EQ(art.sheet->width, 6u);
  // A part that fails is absent both from the art and from the theme, and the other parts stay.
  EXPECT_FALSE(art.button.has_value());
  EXPECT_FALSE(local.theme.button_art.has_value());
  // Fonts are named after the mod and their role, so the two fonts of one mod do not collide.
  EXPECT_EQ(local.theme.font, "m:theme_font");
  EXPECT_FALSE(local.theme.text_font.has_value());
  EXPECT_TRUE(local.fonts.refused().contains("m:theme_text_font"));
  // The second call reloads nothing but applies the theme again, and now the font is bound.
  pass(ui, [&] { local.wear(ui, std::span(&listing, 1), gui::go_mono()); });
  EXPECT_EQ(ui.look(gui::Visuals::Dark).text.at(gui::TextStyle::Heading).family,
            "mod-font-m:theme_font");
  EXPECT_EQ(ui.look(gui::Visuals::Dark).text.at(gui::TextStyle::Body).family,
            "mod-font-m:theme_font");
}

// Each part fails for itself: a missing picture or font and a path that is a folder give no art,
// yet the mod still counts as worn.
TEST_F(LocalTheme, MissingFilesAndFoldersLeaveThatPartAbsent) {
  orrvik_core::modload::manifest::Theme declared;
  declared.sheet = "nowhere.png";
  declared.font = "nowhere.ttf";
  declared.button = ".";  // a folder
  const launcher::Listing listing = mod("m", declared);
  // No file is written in this test, so the folder has to be made here for the "." path to name
  // something that exists.
  std::filesystem::create_directories(listing.dir);
  const ThemeArt art = local.wear(ui, std::span(&listing, 1), gui::go_mono());
  EXPECT_EQ(art, ThemeArt{});
  EXPECT_EQ(local.theme.mod_id, "m");
  EXPECT_FALSE(local.theme.font.has_value());
}

}  // namespace
}  // namespace client::theme
