/*
 * Checks the sizes UiRuler reports for text and for widgets of many kinds, against the fonts the
 * client really installs. Fonted installs those fonts and runs one empty frame, so a ruler built
 * on its toolkit finds a finished atlas. Expected text widths come from glyph advances or from the
 * ruler's own text(), so they hold whichever font is installed, while text heights are plain
 * numbers of points.
 */
#include "client/dialog/dialog_ruler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/app/interface.h"
#include "client/gui/toolkit.h"

namespace client::dialog::ruler_cases {
namespace {

using orrvik_core::ui::layout::Size;
using orrvik_core::ui::tree::Style;
using orrvik_core::ui::tree::Widget;

struct Fonted {
  Fonted() {
    app::install_fonts(ui);
    // One pass takes the atlas the fonts were built into.
    ui.begin_frame(800, 600, 0.016f);
    ui.end_frame();
  }
  gui::Toolkit ui;
};

Style sized(std::uint16_t points) {
  Style s;
  s.text_size = points;
  return s;
}

TEST(UiRuler, TextIsMeasuredOnOneLineAtAClampedSize) {
  Fonted f;
  UiRuler ruler(f.ui, {});
  ImFont* font = f.ui.family(gui::kProportional);
  ASSERT_NE(font, nullptr);
  // AdvanceX belongs to the size the font was built at. Divided by FontSize it serves all the
  // cases below: ten glyphs at 20 points should be 10 * advance * 20 wide.
  const float advance = font->FindGlyph('W')->AdvanceX / font->FontSize;  // per point
  const struct {
    std::optional<std::uint16_t> points;
    // The size after clamping to 8..48: 4 rises to 8, 100 falls to 48, and an unset size means 14.
    int measured_at;
  } cases[] = {{std::nullopt, 14}, {4, 8}, {8, 8}, {20, 20}, {48, 48}, {100, 48}};
  for (const auto& c : cases) {
    Style style;
    style.text_size = c.points;
    const Size s = ruler.text("WWWWWWWWWW", style);
    EXPECT_EQ(s.height, c.measured_at);
    EXPECT_NEAR(s.width, 10 * advance * c.measured_at, 1.0);
  }
  // A long text is not wrapped; a new line makes a second line.
  EXPECT_EQ(ruler.text(std::string(500, 'a'), sized(10)).height, 10);
  EXPECT_EQ(ruler.text("a\nb", sized(10)).height, 20);
  // Empty text still takes up one line's height.
  EXPECT_EQ(ruler.text("", sized(10)), (Size{0, 10}));
}

TEST(UiRuler, AFontNotBoundYetIsMeasuredInTheDefaultFamily) {
  Fonted f;
  std::vector<std::string> asked;
  // The three answers a style's font name can get: a family the toolkit has, one it lacks, and
  // none yet.
  UiRuler ruler(f.ui, [&](std::string_view name) -> std::optional<std::string> {
    asked.emplace_back(name);
    if (name == "bound") return std::string(gui::kMonospace);
    if (name == "gone") return std::string("mod-font-gone");
    return std::nullopt;
  });
  const Size plain = ruler.text("Hello", sized(20));
  for (const char* font : {"bound", "gone", "waiting"}) {
    Style style = sized(20);
    style.font = font;
    EXPECT_EQ(ruler.text("Hello", style), plain) << font;
  }
  // One lookup for each named font, in order; the plain text names no font and causes none.
  EXPECT_EQ(asked, (std::vector<std::string>{"bound", "gone", "waiting"}));
}

TEST(UiRuler, WidgetsMeasureByKind) {
  Fonted f;
  UiRuler ruler(f.ui, {});
  const Style style = sized(10);
  const Size ok = ruler.text("OK", style);
  const Size b = ruler.text("b", style);
  // Grid slots are 36 points square and rows round up: 10 slots in 4 columns need 3 rows, so 144
  // by 108. Zero columns count as one, and zero slots still take one row. A dropdown is sized by
  // its selected option, so an index past the end leaves only the 32 points around the text.
  const struct {
    const char* what;
    Widget widget;
    Size size;
  } cases[] = {
      {"label", {Widget::Label{"OK"}}, ok},
      {"button", {Widget::Button{"OK"}}, {ok.width + 16, ok.height + 8}},
      {"image", {Widget::Image{}}, {64, 64}},
      {"text input", {Widget::TextInput{"long initial text", "OK"}}, {160, 18}},
      {"checkbox", {Widget::Checkbox{"OK", true}}, {ok.width + 24, 16}},
      {"slider", {Widget::Slider{0, 10, 5}}, {160, 20}},
      {"dropdown", {Widget::Dropdown{{"a", "b"}, 1}}, {b.width + 32, 18}},
      {"dropdown past its options", {Widget::Dropdown{{"a"}, 4}}, {32, 18}},
      {"item slot", {Widget::ItemSlot{"v", 3}}, {36, 36}},
      {"item grid", {Widget::ItemGrid{"v", 4, 0, 10}}, {144, 108}},
      {"item grid without columns", {Widget::ItemGrid{"v", 0, 0, 10}}, {36, 360}},
      {"empty item grid", {Widget::ItemGrid{"v", 9, 0, 0}}, {324, 36}},
      {"progress", {Widget::Progress{500}}, {120, 12}},
      {"shape editor", {Widget::ShapeEditor{}}, {192, 192}},
      {"spacer", {Widget::Spacer{}}, {0, 0}},
      {"container", {Widget::Container{}}, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ruler.natural(c.widget, style), c.size);
  }
  Style big = sized(30);
  // The checkbox is 16 high beside 10-point text; taller text raises it to its own height.
  EXPECT_EQ(ruler.natural(Widget{Widget::Checkbox{"x", false}}, big).height, 30);
}

TEST(UiRuler, AFreshToolkitMeasuresWithItsFallbackFont) {
  gui::Toolkit ui;
  UiRuler ruler(ui, {});
  const Size hello = ruler.text("Hello", Style{});
  EXPECT_GT(hello.width, 0);
  EXPECT_EQ(hello.height, 14);
}

}  // namespace
}  // namespace client::dialog::ruler_cases
