#include "client/looks/fonts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "tests/client/support/tiny_font.h"

namespace client::fonts {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes good() {
  return tiny_font::build();
}

Bytes own() {
  return Bytes(gui::go_mono().begin(), gui::go_mono().end());
}

/// One pass of the toolkit, in which `during` runs.
template <class During>
void pass(gui::Toolkit& ui, During during) {
  ui.begin_frame(640, 480, 1.0f / 60);
  ImGui::Begin("fonts");
  during();
  ImGui::TextUnformatted("still drawing");
  ImGui::End();
  ASSERT_NE(ui.end_frame(), nullptr);
}

TEST(FontTest, RefusesWhatIsNotASingleUsableFont) {
  const Bytes whole = good();
  Bytes collection = whole;
  collection[0] = 't';
  collection[1] = 't';
  collection[2] = 'c';
  collection[3] = 'f';
  const auto spec = [](auto change) {
    tiny_font::Spec s;
    change(s);
    return tiny_font::build(s);
  };
  const std::vector<std::pair<std::string, Bytes>> cases{
      {"empty", {}},
      {"eleven bytes", Bytes(whole.begin(), whole.begin() + 11)},
      {"a collection", collection},
      {"a short head", spec([](tiny_font::Spec& s) { s.head_length = 53; })},
      {"no units per em", spec([](tiny_font::Spec& s) { s.units_per_em = 0; })},
      {"none of A a 0 space", spec([](tiny_font::Spec& s) {
         s.mapped = {u'B', u'z'};
       })},
      {"glyf cut short", spec([](tiny_font::Spec& s) { s.glyf_length = 20; })},
      {"noise", Bytes(4096, 0xA5)},
  };
  for (const auto& [what, bytes] : cases) {
    EXPECT_FALSE(font_test(bytes)) << what;
  }
  EXPECT_TRUE(font_test(good()));
  EXPECT_TRUE(font_test(own()));
  EXPECT_TRUE(font_test(spec([](tiny_font::Spec& s) { s.mapped = {u'0'}; })));
}

TEST(FontTest, ASymbolMapIsAlsoTriedAtTheSymbolCodes) {
  tiny_font::Spec spec;
  spec.encoding = 0;  // symbol
  spec.mapped = {char16_t{0xF061}};
  EXPECT_TRUE(font_test(tiny_font::build(spec)));
  spec.encoding = 1;  // the same codes in a Unicode map are no letters
  EXPECT_FALSE(font_test(tiny_font::build(spec)));
}

TEST(Fonts, ARefusedNameStaysRefusedEvenWithGoodBytes) {
  Fonts fonts;
  tiny_font::Spec letterless;
  letterless.mapped = {u'B'};
  EXPECT_FALSE(fonts.offer("runes", tiny_font::build(letterless)));
  EXPECT_TRUE(fonts.refused().contains("runes"));
  EXPECT_FALSE(fonts.offer("runes", good()));
  EXPECT_FALSE(fonts.has_pending());
  EXPECT_FALSE(fonts.offer("eleven", Bytes(11, 0)));
}

TEST(Fonts, InstalledFontsAreBoundFromTheNextPass) {
  gui::Toolkit ui;
  Fonts fonts;
  ASSERT_TRUE(fonts.offer("serif", good()));
  ASSERT_TRUE(fonts.offer("sans", own()));
  pass(ui, [&] {
    EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty());
    EXPECT_EQ(fonts.family("serif"), "mod-font-serif");
    EXPECT_EQ(fonts.family("sans"), "mod-font-sans");
    EXPECT_FALSE(fonts.bound_family(ui, "serif").has_value());
    EXPECT_FALSE(fonts.bound_family(ui, "sans").has_value());
  });
  pass(ui, [&] {
    EXPECT_EQ(fonts.bound_family(ui, "serif"), "mod-font-serif");
    EXPECT_EQ(fonts.bound_family(ui, "sans"), "mod-font-sans");
    EXPECT_NE(ui.family("mod-font-serif"), nullptr);
    EXPECT_NE(ui.family("mod-font-sans"), nullptr);
  });
  EXPECT_FALSE(fonts.offer("serif", good()));  // installed already
  EXPECT_FALSE(fonts.bound_family(ui, "missing").has_value());
  const auto& families = ui.fonts().families;
  EXPECT_EQ(families.at("mod-font-serif"),
            (std::vector<std::string>{"mod-font-serif", "orrvik-fallback"}));
  EXPECT_EQ(families.at("proportional"), std::vector<std::string>{"orrvik-fallback"});
  EXPECT_EQ(families.at("monospace"), std::vector<std::string>{"orrvik-fallback"});
}

TEST(Fonts, ABatchTheToolkitCannotTakeIsRefusedWholeAndEarlierFontsStay) {
  gui::Toolkit ui;
  Fonts fonts;
  ASSERT_TRUE(fonts.offer("first", good()));
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });

  // A symbol-only map passes the font test but has no Unicode map to draw text through.
  tiny_font::Spec symbol;
  symbol.encoding = 0;
  // A glyph of out-of-all-proportion coordinates: far larger than any atlas at text size.
  tiny_font::Spec giant;
  giant.units_per_em = 16;
  giant.extent = 32000;
  for (const tiny_font::Spec& bad : {symbol, giant}) {
    ASSERT_TRUE(fonts.offer("bad", tiny_font::build(bad)));
    ASSERT_TRUE(fonts.offer("with-it", good()));
    pass(ui, [&] {
      EXPECT_EQ(fonts.install(ui, gui::go_mono()), (std::vector<std::string>{"bad", "with-it"}));
    });
    EXPECT_TRUE(fonts.refused().contains("bad"));
    EXPECT_TRUE(fonts.refused().contains("with-it"));
    EXPECT_FALSE(fonts.family("with-it").has_value());
    EXPECT_FALSE(fonts.offer("with-it", good()));
    pass(ui, [&] {
      EXPECT_EQ(fonts.bound_family(ui, "first"), "mod-font-first");
      EXPECT_NE(ui.family("mod-font-first"), nullptr);
      EXPECT_EQ(ui.family("mod-font-bad"), nullptr);
    });
    fonts.clear();
    ASSERT_TRUE(fonts.offer("first", good()));
    pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  }
}

// A good font of its own bytes for each `n`.
Bytes good(int n) {
  tiny_font::Spec spec;
  spec.extent = static_cast<std::int16_t>(600 + n);
  return tiny_font::build(spec);
}

TEST(Fonts, NamesOfOneFileShareItsFamilyAndLaterOnesCostNoNewAtlas) {
  gui::Toolkit ui;
  Fonts fonts;
  for (const char* name : {"b", "a", "c"}) ASSERT_TRUE(fonts.offer(name, good()));
  ASSERT_TRUE(fonts.offer("other", good(1)));
  // One copy of the bytes, whatever the names.
  EXPECT_EQ(fonts.pending()[0].second, fonts.pending()[2].second);
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  // The family of the first name that arrived with the file.
  for (const char* name : {"b", "a", "c"}) EXPECT_EQ(fonts.family(name), "mod-font-b") << name;
  EXPECT_EQ(fonts.family("other"), "mod-font-other");
  EXPECT_EQ(fonts.families().size(), 2u);
  EXPECT_EQ(ui.fonts().families.size(), 4u);  // proportional, monospace and the two files
  pass(ui, [] {});
  const gui::TextureId atlas = ui.atlas_texture();
  const auto definitions = ui.fonts().families;

  // A later table names the same file again under eight fresh names: they join the family.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(fonts.offer("fresh-" + std::to_string(i), good()));
  pass(ui, [&] {
    EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty());
    EXPECT_FALSE(fonts.bound_family(ui, "fresh-0").has_value());
  });
  pass(ui, [&] { EXPECT_EQ(fonts.bound_family(ui, "fresh-7"), "mod-font-b"); });
  EXPECT_EQ(ui.fonts().families, definitions);
  EXPECT_EQ(ui.atlas_texture(), atlas);
}

TEST(Fonts, NewFilesPastTheMostAreRefusedAtOnceAndKnownOnesStillJoin) {
  gui::Toolkit ui;
  Fonts fonts;
  for (int n = 0; n < static_cast<int>(kMostFontFiles); ++n) {
    ASSERT_TRUE(fonts.offer("f" + std::to_string(n), good(n)));
  }
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  pass(ui, [] {});
  const auto definitions = ui.fonts().families;
  EXPECT_FALSE(fonts.offer("one-too-many", good(99)));
  EXPECT_TRUE(fonts.refused().contains("one-too-many"));
  EXPECT_FALSE(fonts.offer("one-too-many", good(0)));  // refused names stay refused
  EXPECT_TRUE(fonts.offer("alias", good(3)));
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  EXPECT_EQ(fonts.family("alias"), "mod-font-f3");
  EXPECT_EQ(ui.fonts().families, definitions);
  // Files the toolkit could not take count too: clear starts afresh.
  fonts.clear();
  EXPECT_TRUE(fonts.offer("one-too-many", good(99)));
}

TEST(Fonts, NamesPastTheMostAreRefusedWithoutBeingKept) {
  gui::Toolkit ui;
  Fonts fonts;
  const Bytes file = good();
  EXPECT_FALSE(fonts.offer("refused", Bytes(11, 0)));
  for (std::size_t n = 1; n < kMostFontNames; ++n) {
    ASSERT_TRUE(fonts.offer("name-" + std::to_string(n), file)) << n;
  }
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  EXPECT_FALSE(fonts.offer("one-more", file));
  EXPECT_FALSE(fonts.refused().contains("one-more"));
  EXPECT_EQ(fonts.installed().size() + fonts.refused().size(), kMostFontNames);
  fonts.clear();
  EXPECT_TRUE(fonts.offer("one-more", file));
}

TEST(Fonts, AFileThatFailedIsRefusedUnderAnyNameWithoutTryingAgain) {
  gui::Toolkit ui;
  Fonts fonts;
  tiny_font::Spec symbol;
  symbol.encoding = 0;  // passes the font test; the toolkit finds no Unicode map
  const Bytes bad = tiny_font::build(symbol);
  ASSERT_TRUE(fonts.offer("bad", bad));
  pass(ui, [&] { EXPECT_EQ(fonts.install(ui, gui::go_mono()), std::vector<std::string>{"bad"}); });
  const auto definitions = ui.fonts().families;
  EXPECT_FALSE(fonts.offer("bad-again", bad));
  EXPECT_TRUE(fonts.refused().contains("bad-again"));
  EXPECT_FALSE(fonts.has_pending());
  // So is a file that failed the font test.
  tiny_font::Spec letterless;
  letterless.mapped = {u'B'};
  EXPECT_FALSE(fonts.offer("runes", tiny_font::build(letterless)));
  EXPECT_FALSE(fonts.offer("runes-again", tiny_font::build(letterless)));
  EXPECT_TRUE(fonts.refused().contains("runes-again"));
  EXPECT_EQ(ui.fonts().families, definitions);
}

TEST(Fonts, ALaterOfferOfAWaitingNameReplacesTheEarlier) {
  gui::Toolkit ui;
  Fonts fonts;
  ASSERT_TRUE(fonts.offer("x", good(1)));
  ASSERT_TRUE(fonts.offer("x", good(2)));
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  EXPECT_EQ(*fonts.installed().at("x"), good(2));
  ASSERT_EQ(fonts.families().size(), 1u);
  EXPECT_EQ(*fonts.families().at("mod-font-x"), good(2));
}

TEST(TextPoints, SizesAreClampedToWhatTheToolkitDrawsWell) {
  const std::pair<float, float> cases[] = {{0, 8},   {4, 8},         {8, 8},        {14, 14},
                                           {48, 48}, {100, 48},      {65535, 48},   {-1, 8},
                                           {NAN, 8}, {INFINITY, 48}, {-INFINITY, 8}};
  for (const auto& [given, drawn] : cases) EXPECT_EQ(clamp_text_points(given), drawn) << given;
}

TEST(Fonts, AfterClearANameCanBeOfferedAgain) {
  gui::Toolkit ui;
  Fonts fonts;
  ASSERT_TRUE(fonts.offer("a", good()));
  EXPECT_FALSE(fonts.offer("b", Bytes(11, 0)));
  pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
  fonts.clear();
  EXPECT_FALSE(fonts.family("a").has_value());
  EXPECT_FALSE(fonts.bound_family(ui, "a").has_value());
  EXPECT_TRUE(fonts.offer("a", good()));
  EXPECT_TRUE(fonts.offer("b", good()));
}

TEST(Fonts, InstallingNothingAnswersNothing) {
  gui::Toolkit ui;
  Fonts fonts;
  const auto families = ui.fonts().families;
  EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty());
  EXPECT_EQ(ui.fonts().families, families);
}

}  // namespace
}  // namespace client::fonts
