/*
 * Checks the tab strip, button and slider, first through plain layout arithmetic and then through
 * simulated mouse input. The interactive tests draw one frame without input to learn where the
 * widget landed, then aim the mouse there in later frames. A press and its release take separate
 * frames, because the widgets answer on the release. State carried between frames sits in the
 * Driver and, for the slider, in the caller's `hold`, so the frames of a test must keep their
 * order.
 */
#include "client/looks/widget.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <cfloat>
#include <optional>
#include <string>
#include <vector>

#include "client/gui/toolkit.h"
#include "tests/client/support/ui_driver.h"

namespace client::widget {
namespace {

using ui_driver::Driver;
using ui_driver::Mouse;

ImVec2 centre(const pictures::Rect& rect) {
  return ImVec2((rect.x0 + rect.x1) / 2, (rect.y0 + rect.y1) / 2);
}

TEST(TabLayout, TheSelectedTabStandsTallerWithNoBaselineUnderIt) {
  const std::vector<float> widths{20, 30, 40};
  // Each tab takes its text width plus 28: 20, 30 and 40 become 48, 58 and 68, which sum to 174
  // and overrun the room of 100.
  const TabLayout layout = layout_tabs(10, 50, 100, widths, 1);
  EXPECT_EQ(layout.bar.x1 - layout.bar.x0, 174.0f);  // the tabs are wider than the room
  EXPECT_EQ(layout.bar.y1 - layout.bar.y0, 28.0f);
  // A wrong count stops the test here, before the loop can index past the end.
  ASSERT_EQ(layout.tabs.size(), 3u);
  const std::vector<std::pair<float, float>> spans{{10, 58}, {58, 116}, {116, 184}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(layout.tabs[i].x0, spans[i].first);
    EXPECT_EQ(layout.tabs[i].x1, spans[i].second);
    // The selected tab starts at the bar's top and the others 3 lower, while all end at 77, one
    // short of the bar's bottom at 78.
    EXPECT_EQ(layout.tabs[i].y0, i == 1 ? 50.0f : 53.0f);
    EXPECT_EQ(layout.tabs[i].y1, 77.0f);
  }
  EXPECT_EQ(layout.baseline_y, 77.0f);
  // The baseline comes as two pieces, leaving the selected tab's span from 58 to 116 open.
  EXPECT_EQ(layout.baseline[0], (std::pair{10.0f, 58.0f}));
  EXPECT_EQ(layout.baseline[1], (std::pair{116.0f, 184.0f}));
}

TEST(TabLayout, NarrowTabsLeaveTheBarAsWideAsTheRoomAndPastTheEndTheLineIsWhole) {
  const std::vector<float> widths{2, 2};
  // Index 7 names no tab, so the pieces meet at 60, the end of two tabs of 2 + 28, and leave no
  // gap.
  const TabLayout past = layout_tabs(0, 0, 500, widths, 7);
  EXPECT_EQ(past.bar.x1, 500.0f);
  EXPECT_EQ(past.baseline[0], (std::pair{0.0f, 60.0f}));
  EXPECT_EQ(past.baseline[1], (std::pair{60.0f, 500.0f}));
  const TabLayout none = layout_tabs(0, 0, 300, {}, 0);
  EXPECT_EQ(none.bar.y1, 28.0f);
  // Only the length of the first piece matters when there are no tabs, so its position is left
  // open.
  EXPECT_EQ(none.baseline[0].second - none.baseline[0].first, 0.0f);
  EXPECT_EQ(none.baseline[1], (std::pair{0.0f, 300.0f}));
}

TEST(Tabs, ClickingATabAnswersItsIndexEvenWhenSelected) {
  Driver d;
  const std::vector<std::string> labels{"Play", "Mods", "Settings"};
  ImVec2 origin;
  d.frame({}, [&] {
    origin = ImGui::GetCursorScreenPos();
    EXPECT_FALSE(tabs(d.ui, 1, labels).has_value());
  });
  ImFont* font = d.ui.family(gui::kProportional);
  std::vector<float> widths;
  for (const std::string& label : labels) {
    widths.push_back(font->CalcTextSizeA(kTabTextSize, FLT_MAX, 0, label.c_str()).x);
  }
  // Only the tab rectangles are used, so a room of 0 does no harm to the aim.
  const TabLayout layout = layout_tabs(origin.x, origin.y, 0, widths, 1);
  for (std::size_t target : {std::size_t{2}, std::size_t{1}}) {
    const ImVec2 at = centre(layout.tabs[target]);
    std::optional<std::size_t> clicked;
    d.frame(Mouse{at, true}, [&] { clicked = tabs(d.ui, 1, labels); });
    EXPECT_FALSE(clicked.has_value());
    d.frame(Mouse{at, false}, [&] { clicked = tabs(d.ui, 1, labels); });
    // An empty optional never equals a value, so a missed click fails here too.
    EXPECT_EQ(clicked, target);
  }
}

TEST(Button, ArtChangesNeitherItsClicksNorItsRectangle) {
  for (const std::optional<pictures::Drawable>& art :
       {std::optional<pictures::Drawable>{}, std::optional{pictures::Drawable{77, 9, 9}}}) {
    Driver d;
    Response plain;
    d.frame({}, [&] { plain = button(d.ui, art, "Resume ## all of it"); });
    EXPECT_GT(plain.rect.x1 - plain.rect.x0, 0.0f);
    const ImVec2 at = centre(plain.rect);
    Response pressed;
    d.frame(Mouse{at, true}, [&] { pressed = button(d.ui, art, "Resume ## all of it"); });
    EXPECT_FALSE(pressed.clicked);
    EXPECT_TRUE(pressed.hovered);
    Response released;
    d.frame(Mouse{at, false}, [&] {
      released = button(d.ui, art, "Resume ## all of it");
      // With art, the picture is painted over the button with the art's texture.
      const ImDrawList* list = ImGui::GetWindowDrawList();
      bool painted = false;
      for (const ImDrawCmd& command : list->CmdBuffer) {
        // Commands without elements draw nothing and do not count. Without art, no command may use
        // this texture.
        painted |= command.TextureId == gui::to_imgui(77) && command.ElemCount > 0;
      }
      EXPECT_EQ(painted, art.has_value());
    });
    EXPECT_TRUE(released.clicked);
    EXPECT_EQ(released.rect.x0, plain.rect.x0);
    EXPECT_EQ(released.rect.x1, plain.rect.x1);
  }
}

TEST(ReleaseSlider, ADragAnswersOnlyOnReleaseWithTheHeldValue) {
  Driver d;
  std::optional<float> hold;
  pictures::Rect rect;
  d.frame({}, [&] {
    EXPECT_FALSE(on_release("volume", 0, 1, hold, 0, 0.5f).has_value());
    // ImGui reports the rectangle of the last item, so this must be read before another item is
    // submitted.
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    // The label sits right of the slider's frame; the frame spans the item width.
    rect = pictures::Rect{min.x, min.y, min.x + ImGui::CalcItemWidth(), max.y};
  });
  const float y = (rect.y0 + rect.y1) / 2;
  const auto at = [&](float share) { return ImVec2(rect.x0 + (rect.x1 - rect.x0) * share, y); };
  std::optional<float> answer;
  d.frame(Mouse{at(0.2f), true}, [&] { answer = on_release("volume", 0, 1, hold, 0, 0.5f); });
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(hold.has_value());
  // The caller still passes 0.5 here, so the dragged value has to survive in `hold`.
  d.frame(Mouse{at(0.8f), true}, [&] { answer = on_release("volume", 0, 1, hold, 0, 0.5f); });
  EXPECT_FALSE(answer.has_value());
  ASSERT_TRUE(hold.has_value());
  const float held = *hold;
  // The bound is loose because the slider's grab takes up room at both ends, so a share of 0.8
  // need not give exactly 0.8.
  EXPECT_GT(held, 0.6f);
  d.frame(Mouse{at(0.8f), false}, [&] { answer = on_release("volume", 0, 1, hold, 0, 0.5f); });
  EXPECT_EQ(answer, held);
  EXPECT_FALSE(hold.has_value());
  // The button stays up for a second frame, which shows that one release is answered once.
  d.frame(Mouse{at(0.8f), false}, [&] { answer = on_release("volume", 0, 1, hold, 0, 0.5f); });
  EXPECT_FALSE(answer.has_value());
}

TEST(ReleaseSlider, AStepSnapsTheDraggedValue) {
  Driver d;
  std::optional<float> hold;
  pictures::Rect rect;
  d.frame({}, [&] {
    (void)on_release("distance", 0, 10, hold, 2.0, 4.0f);
    const ImVec2 min = ImGui::GetItemRectMin();
    rect = pictures::Rect{min.x, min.y, min.x + ImGui::CalcItemWidth(), ImGui::GetItemRectMax().y};
  });
  // A third of the way along 0 to 10 is about 3.3, and the nearest multiple of the step 2 is 4.
  const ImVec2 at(rect.x0 + (rect.x1 - rect.x0) * 0.33f, (rect.y0 + rect.y1) / 2);
  d.frame(Mouse{at, true}, [&] { (void)on_release("distance", 0, 10, hold, 2.0, 4.0f); });
  ASSERT_TRUE(hold.has_value());
  EXPECT_EQ(*hold, 4.0f);
}

}  // namespace
}  // namespace client::widget
