#include "client/looks/fonts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"
#include "client/looks/cff_cost.h"

#include "tests/client/support/tiny_font.h"
#include "tests/core/support/thread_clock.h"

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

namespace costly {

/// A font whose glyph of `points` points over `contours` contours is mapped from every
/// character the atlas draws in Latin-1 (224 characters) and, when `wide`, the rest of the
/// ranges the cmap can name; `n` makes each file its own.
Bytes font(std::uint16_t points, std::uint16_t contours, int n = 0) {
  tiny_font::Spec spec;
  spec.points = points;
  spec.contours = contours;
  spec.extent = static_cast<std::int16_t>(600 + n);
  spec.mapped.clear();
  for (char16_t c = 0x20; c <= 0xFF; ++c) spec.mapped.push_back(c);
  return tiny_font::build(spec);
}

}  // namespace costly

TEST(OutlineCost, CostlyOutlinesAreRefusedFromTheTablesWithTheReason) {
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string> refusal;
  };
  const std::string too_many_points =
      "its outlines take more than 262144 points or 32768 contours over the characters the "
      "client draws";
  const Case cases[] = {
      {"the square", good(), std::nullopt},
      // 224 characters of 1,000 points: 224,000 points, under the file's bound.
      {"a detailed glyph everywhere", costly::font(1000, 4), std::nullopt},
      // 224 × 1,200 = 268,800 points.
      {"past the file's points", costly::font(1200, 4), too_many_points},
      // 224 × 160 = 35,840 contours of 1 point each... and 160 points a glyph.
      {"past the file's contours", costly::font(160, 160), too_many_points},
      {"one glyph past its points", costly::font(32'000, 32),
       "its glyph for U+0020 has an outline of more than 8192 points or one that cannot be "
       "read"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outline_refusal(c.bytes), c.refusal) << c.what;
  }
  // A refused font fails the font test, and `offer` keeps the reason for the player.
  Fonts fonts;
  EXPECT_FALSE(font_test(costly::font(32'000, 32)));
  EXPECT_FALSE(fonts.offer("ornate", costly::font(32'000, 32)));
  ASSERT_TRUE(fonts.costly().has_value());
  EXPECT_TRUE(fonts.costly()->starts_with("its glyph for U+0020"));
  EXPECT_TRUE(fonts.offer("plain", good()));
  EXPECT_FALSE(fonts.costly().has_value());
}

TEST(OutlineCost, ACompositeCountsEveryComponentAndACycleIsRefused) {
  // "A" maps to glyph 1, rewritten here as a composite naming `component` `count` times;
  // glyph 2 is the font's own glyph of 3,000 points.
  const auto composite_font = [](std::uint16_t component, int count) {
    tiny_font::Spec spec;
    spec.points = 3000;
    spec.contours = 2;
    Bytes font = tiny_font::build(spec);
    const auto record_of = [&](const char* tag) {
      for (std::size_t record = 12; record + 16 <= font.size(); record += 16) {
        if (std::string(font.begin() + static_cast<std::ptrdiff_t>(record),
                        font.begin() + static_cast<std::ptrdiff_t>(record + 4)) == tag) {
          return record;
        }
      }
      return std::size_t{0};
    };
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{font[at]} << 24 | std::uint32_t{font[at + 1]} << 16 |
             std::uint32_t{font[at + 2]} << 8 | font[at + 3];
    };
    const std::size_t glyf_at = be32(record_of("glyf") + 8);
    const Bytes detailed(font.begin() + static_cast<std::ptrdiff_t>(glyf_at),
                         font.begin() + static_cast<std::ptrdiff_t>(glyf_at) +
                             static_cast<std::ptrdiff_t>(tiny_font::glyf_table(spec).size()));
    Bytes glyf;
    tiny_font::put16(glyf, 0xFFFF);  // a composite
    for (int i = 0; i < 4; ++i) tiny_font::put16(glyf, 0);
    for (int i = 0; i < count; ++i) {
      tiny_font::put16(glyf, i + 1 < count ? 0x0020 : 0x0000);  // more follow; byte offsets
      tiny_font::put16(glyf, component);
      tiny_font::put16(glyf, 0);
    }
    const std::size_t second = glyf.size();
    glyf.insert(glyf.end(), detailed.begin(), detailed.end());
    Bytes loca;
    for (std::size_t at : {std::size_t{0}, std::size_t{0}, second, glyf.size()}) {
      tiny_font::put16(loca, static_cast<std::uint32_t>(at / 2));
    }
    // Both tables move to the file's end; maxp (glyph count at offset 4) counts three.
    const auto append = [&](const char* tag, const Bytes& body) {
      const std::size_t record = record_of(tag);
      const auto at = static_cast<std::uint32_t>(font.size());
      font.insert(font.end(), body.begin(), body.end());
      for (int b = 0; b < 4; ++b) {
        font[record + 8 + static_cast<std::size_t>(b)] =
            static_cast<std::uint8_t>(at >> (24 - 8 * b));
        font[record + 12 + static_cast<std::size_t>(b)] =
            static_cast<std::uint8_t>(body.size() >> (24 - 8 * b));
      }
    };
    append("glyf", glyf);
    append("loca", loca);
    font[be32(record_of("maxp") + 8) + 5] = 3;
    return font;
  };
  const std::string too_detailed =
      "its glyph for U+0041 has an outline of more than 8192 points or one that cannot be read";
  EXPECT_EQ(outline_refusal(composite_font(2, 2)), std::nullopt);  // 6,000 points
  EXPECT_EQ(outline_refusal(composite_font(2, 3)), too_detailed);  // 9,000 points
  EXPECT_EQ(outline_refusal(composite_font(1, 1)), too_detailed);  // names itself
}

/// Eight new costly files, `make(n)` each, offered and installed one after another: each
/// is refused within 250 ms of the main thread's processor time.
template <class Make>
void expect_eight_refused_cheaply(Make make) {
  gui::Toolkit ui;
  Fonts fonts;
  for (int n = 0; n < 8; ++n) {
    const Bytes bytes = make(n);
    const auto began = orrvik_core::testing::ThreadClock::now();
    EXPECT_FALSE(fonts.offer("ornate-" + std::to_string(n), bytes));
    pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
    const auto spent = orrvik_core::testing::ThreadClock::now() - began;
    EXPECT_LT(spent, std::chrono::milliseconds(250)) << n;
  }
  EXPECT_EQ(fonts.refused().size(), 8u);
}

TEST(OutlineCost, EightCostlyFontsAreEachRefusedCheaply) {
  // Each as in the attack: every character mapped to one glyph of 32 contours × 1,000
  // points, a new file each time; the main thread's work is the offer and the install.
  expect_eight_refused_cheaply([](int n) { return costly::font(32'000, 32, n); });
}

namespace cff_font {

// Type 2 charstring pieces: small numbers are one byte (value + 139); a subroutine's number
// is pushed less the bias of 107 that an INDEX of under 1,240 entries has.
constexpr std::uint8_t kRlineto = 5, kCallsubr = 10, kReturn = 11, kEndchar = 14, kRmoveto = 21;
constexpr std::uint8_t kEscape = 12, kAdd = 10, kDrop = 18;

std::uint8_t small(int v) {
  return static_cast<std::uint8_t>(v + 139);
}

/// `times` calls of local subroutine `subr`, then `tail`.
Bytes calls(int subr, int times, const Bytes& tail) {
  Bytes out;
  for (int i = 0; i < times; ++i) {
    out.push_back(small(subr - 107));
    out.push_back(kCallsubr);
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

/// A subroutine of one rlineto through `points` points.
Bytes lines(int points) {
  Bytes out;
  for (int i = 0; i < 2 * points; ++i) out.push_back(small(1));
  out.push_back(kRlineto);
  out.push_back(kReturn);
  return out;
}

/// An OpenType font of CFF outlines whose glyph 1, drawn for every Latin-1 character the
/// atlas draws (224), is `charstring`.
Bytes font(const Bytes& charstring, const std::vector<Bytes>& local = {}, int n = 0) {
  tiny_font::Spec spec;
  spec.extent = static_cast<std::int16_t>(600 + n);
  spec.mapped.clear();
  for (char16_t c = 0x20; c <= 0xFF; ++c) spec.mapped.push_back(c);
  spec.cff = tiny_font::cff_table(charstring, local);
  return tiny_font::build(spec);
}

/// The square as a charstring: a move and three lines, closed by the end.
Bytes square() {
  return {small(0), small(0), kRmoveto, 249, 80, small(0), kRlineto, small(0),
          249,      80,       kRlineto, 253, 80, small(0), kRlineto, kEndchar};
}

/// Ten levels of subroutines each calling the next 200 times over a push and a drop: 200^10
/// steps from a file of a few kilobytes, none drawing a point (FreeType spends about 0.8 s
/// on each before giving up).
Bytes fanned_out(int n = 0) {
  std::vector<Bytes> subrs;
  for (int level = 0; level < 10; ++level) subrs.push_back(calls(level + 1, 200, {kReturn}));
  subrs.push_back({small(0), kEscape, kDrop, kReturn});
  Bytes start{small(0), small(0), kRmoveto};
  return font(calls(0, 1,
                    [&] {
                      Bytes t = start;
                      t.push_back(kEndchar);
                      return t;
                    }()),
              subrs, n);
}

}  // namespace cff_font

TEST(OutlineCost, CffOutlinesAreMeasuredFromTheirCharstringsBeforeFreeTypeReadsThem) {
  using namespace cff_font;
  const Bytes move{small(0), small(0), kRmoveto};
  const auto then = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::string glyph_refused =
      "its glyph for U+0020 has an outline of more than 8192 points, takes more than 65536 "
      "charstring steps, or cannot be read";
  struct Case {
    const char* what;
    Bytes bytes;
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"the square", font(square()), std::nullopt},
      // 80 calls of 12 points: 961 points a glyph, 215,264 over the 224 characters.
      {"a detailed glyph everywhere", font(calls(0, 80, then(move, {kEndchar})), {lines(12)}),
       std::nullopt},
      // 700 × 12 = 8,400 points in one glyph.
      {"one glyph past its points", font(calls(0, 700, {kEndchar}), {lines(12)}), glyph_refused},
      {"subroutines fanned out", fanned_out(), glyph_refused},
      // 25 calls of 100 pushes and drops: about 5,100 steps a glyph, 1.14 M in all.
      {"past the file's steps", font(calls(0, 25, {kEndchar}), {[] {
                                       Bytes b;
                                       for (int i = 0; i < 100; ++i)
                                         b.insert(b.end(), {small(0), kEscape, kDrop});
                                       b.push_back(kReturn);
                                       return b;
                                     }()}),
       "its charstrings take more than 1048576 steps over the characters the client draws"},
      // A subroutine number the walk would have to compute.
      {"a computed subroutine number",
       font(Bytes{small(-107), small(0), kEscape, kAdd, kCallsubr, kEndchar}, {lines(1)}),
       glyph_refused},
      // endchar with four operands composes two other glyphs through the standard encoding.
      {"an accent composed", font(Bytes{small(0), small(0), small(65), small(66), kEndchar}),
       glyph_refused},
      {"nesting past the format's depth",
       font(calls(0, 1, {kEndchar}),
            [] {
              std::vector<Bytes> subrs;
              for (int level = 0; level < 11; ++level)
                subrs.push_back(calls(level + 1, 1, {kReturn}));
              subrs.push_back({kReturn});
              return subrs;
            }()),
       glyph_refused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outline_refusal(c.bytes), c.refusal) << c.what;
    // What passes is a font FreeType reads: the square and the detailed glyph are drawn.
    EXPECT_EQ(font_test(c.bytes), !c.refusal.has_value()) << c.what;
  }
}

TEST(OutlineCost, EightFannedOutCffFontsAreEachRefusedCheaply) {
  expect_eight_refused_cheaply([](int n) { return cff_font::fanned_out(n); });
}

TEST(Fonts, EachNewFileIsRasterisedOnceAndHeldOnesAreNotDrawnAgain) {
  gui::Toolkit ui;
  const std::size_t before = ui.glyph_cache().rasterised();  // the client's own font
  Fonts fonts;
  for (int n = 0; n < static_cast<int>(kMostFontFiles); ++n) {
    ASSERT_TRUE(fonts.offer("f" + std::to_string(n), good(n)));
    pass(ui, [&] { EXPECT_TRUE(fonts.install(ui, gui::go_mono()).empty()); });
    // Only the new file: neither the files held nor the client's own font again.
    EXPECT_EQ(ui.glyph_cache().rasterised(), before + static_cast<std::size_t>(n) + 1) << n;
    EXPECT_EQ(ui.glyph_cache().held(), static_cast<std::size_t>(n) + 2) << n;
  }
  // Every family still draws its own glyphs: the last file's family has the square.
  pass(ui, [] {});
  const ImFont* last = ui.family(family_of("f7"));
  ASSERT_NE(last, nullptr);
  const ImFontGlyph* square = last->FindGlyphNoFallback(u'A');
  ASSERT_NE(square, nullptr);
  EXPECT_GT(square->X1 - square->X0, 0.0f);
  // A file no longer listed is let go.
  fonts.clear();
  ASSERT_TRUE(apply(ui, gui::go_mono(), {}));
  EXPECT_EQ(ui.glyph_cache().held(), 1u);
}

}  // namespace
}  // namespace client::fonts
