/*
 * These tests check where a sheet is placed on the screen and how it is drawn and answered as an
 * ImGui window. The placement is a plain function tested by a table. The window tests run complete
 * toolkit frames with a set mouse position and button, then read ImGui's own window record and
 * draw list, since a sheet hands back nothing but its back flag. The window numbers follow from
 * the placement table for the same screen and reserve.
 */
#include "client/looks/panel.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <string>
#include <vector>

#include "client/gui/toolkit.h"

namespace client::panel {
namespace {

// The reserve is height kept free at the bottom of the screen. The sheet is centred in what
// remains above it.
TEST(SheetRect, FourThirdsWithinTheScreenAndClearOfTheHud) {
  struct Case {
    pictures::Rect screen;
    float reserve;
    pictures::Rect sheet;
  };
  // On 1080 the height is 3/4 × 1080 = 810 and the width 810 × 4/3 = 1080. A reserve of 130 leaves
  // 950, so the top is (950 - 810) / 2 = 70. A reserve of 1000 still leaves half the screen, 540,
  // and a negative one counts as 0. The last screen is 150 × 100, smaller than the 160 × 120
  // sheet: it overhangs left and right alike, but its top stays at the screen's top, 20.
  const std::vector<Case> cases{
      {{0, 0, 1920, 1080}, 0, {420, 135, 1500, 945}},
      {{0, 0, 1920, 1080}, 130, {420, 70, 1500, 880}},
      {{0, 0, 1920, 1080}, 1000, {600, 0, 1320, 540}},
      {{0, 0, 1920, 1080}, -50, {420, 135, 1500, 945}},
      {{0, 0, 1000, 400}, 0, {300, 50, 700, 350}},
      {{10, 20, 160, 120}, 0, {5, 20, 165, 140}},
  };
  for (const Case& c : cases) {
    const pictures::Rect got = sheet_rect(c.screen, c.reserve);
    EXPECT_FLOAT_EQ(got.x0, c.sheet.x0) << c.screen.x1 << " " << c.reserve;
    EXPECT_FLOAT_EQ(got.y0, c.sheet.y0) << c.screen.x1 << " " << c.reserve;
    EXPECT_FLOAT_EQ(got.x1, c.sheet.x1) << c.screen.x1 << " " << c.reserve;
    EXPECT_FLOAT_EQ(got.y1, c.sheet.y1) << c.screen.x1 << " " << c.reserve;
  }
}

/// Draws one sheet on a 1920 × 1080 screen; answers the back flag.
bool frame(gui::Toolkit& ui, const Sheet& sheet, ImVec2 mouse = {-1000, -1000}, bool down = false,
           ImGuiWindow** window = nullptr) {
  // The mouse is set before the frame begins so that this frame already sees it. The default
  // position is far outside the screen, where it hovers over nothing.
  ImGuiIO& io = ui.context()->IO;
  io.MousePos = mouse;
  io.MouseDown[0] = down;
  ui.begin_frame(1920, 1080, 1.0f / 60);
  const bool back = sheet_with(ui, sheet, [&] {
    // The content may run inside a child window, so the root is taken to reach the sheet itself.
    // ImGui keeps the window record after the frame, so the pointer stays good as long as the
    // toolkit lives.
    if (window != nullptr) *window = ImGui::GetCurrentWindow()->RootWindow;
    ImGui::TextUnformatted("content");
  });
  ui.end_frame();
  return back;
}

TEST(SheetWith, TheWindowIsPlacedFixedAndTheArtReachesBeyondTheBody) {
  gui::Toolkit ui;
  theme::ThemeArt art;
  // No texture has to exist under this id, because the draw list is read and not rendered.
  art.sheet = pictures::Drawable{.texture = 91, .width = 6, .height = 6};
  const Sheet sheet{.title = "Orrvik",
                    .reserve = 0,
                    .art = &art,
                    .back = std::nullopt,
                    .heading = "Orrvik",
                    .fixed = false};
  ImGuiWindow* window = nullptr;
  frame(ui, sheet, {-1000, -1000}, false, &window);
  ASSERT_NE(window, nullptr);
  // Position and size are those of the first row of the placement table.
  EXPECT_EQ(window->Pos.x, 420.0f);
  EXPECT_EQ(window->Pos.y, 135.0f);
  EXPECT_EQ(window->Size.x, 1080.0f);
  EXPECT_EQ(window->Size.y, 810.0f);

  // The window's fill comes first: nearly transparent under the art.
  const ImDrawList& list = *window->DrawList;
  EXPECT_EQ(list.VtxBuffer[0].col, IM_COL32(255, 255, 255, 18));
  // The art's vertices: the body's rectangle grown by 18 points on every side.
  ImVec2 low(FLT_MAX, FLT_MAX), high(-FLT_MAX, -FLT_MAX);
  // Counts the indices of the whole list, to show at the end that something was drawn.
  unsigned index = 0;
  for (const ImDrawCmd& command : list.CmdBuffer) {
    if (command.TextureId == gui::to_imgui(91)) {
      for (unsigned i = 0; i < command.ElemCount; ++i) {
        // The index is used directly as a place in the vertex buffer. That holds while the
        // command's vertex offset is 0, as in a short list like this one.
        const ImVec2 p = list.VtxBuffer[list.IdxBuffer[command.IdxOffset + i]].pos;
        low = ImVec2(std::min(low.x, p.x), std::min(low.y, p.y));
        high = ImVec2(std::max(high.x, p.x), std::max(high.y, p.y));
      }
    }
    index += command.ElemCount;
  }
  const ImVec2 body_min = window->ContentRegionRect.Min;
  EXPECT_FLOAT_EQ(low.x, body_min.x - 18);
  EXPECT_FLOAT_EQ(low.y, body_min.y - 18);
  EXPECT_GT(high.x, window->Pos.x + window->Size.x - 18);
  EXPECT_GT(index, 0u);
}

// An ImGui button answers when the mouse is released over it after being pressed there, so a click
// takes two frames. A first frame without the mouse is needed to lay out the window and learn
// where the button is.
TEST(SheetWith, TheBackButtonAnswersItsClickOnce) {
  gui::Toolkit ui;
  const theme::ThemeArt art;
  const Sheet sheet{.title = "form",
                    .reserve = 130,
                    .art = &art,
                    .back = "Close",
                    .heading = std::nullopt,
                    .fixed = true};
  ImGuiWindow* window = nullptr;
  EXPECT_FALSE(frame(ui, sheet, {-1000, -1000}, false, &window));
  ASSERT_NE(window, nullptr);
  // The same top as in the placement table for a reserve of 130.
  EXPECT_EQ(window->Pos.y, 70.0f);
  // Without sheet art the window has the style's own fill.
  EXPECT_EQ(window->DrawList->VtxBuffer[0].col,
            ImGui::ColorConvertFloat4ToU32(ui.style().Colors[ImGuiCol_WindowBg]));
  // The button is the first item under the title bar.
  const ImVec2 at(window->ContentRegionRect.Min.x + 10, window->ContentRegionRect.Min.y + 6);
  // Pressed, then released, then left alone: the middle frame alone reports the click, so a held
  // or resting mouse does not close the sheet twice.
  EXPECT_FALSE(frame(ui, sheet, at, true));
  EXPECT_TRUE(frame(ui, sheet, at, false));
  EXPECT_FALSE(frame(ui, sheet, at, false));
}

}  // namespace
}  // namespace client::panel
