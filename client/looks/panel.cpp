/*
 * Places and frames a centred ImGui window whose body the caller fills. begin_sheet gets the place
 * from sheet_rect on every call, opens the window, paints the theme art beneath the body, then
 * lays out the header and, unless the sheet is fixed, a scrolling child. The Opened it returns
 * tells end_sheet what to close. The two calls must be paired even when the window is not visible.
 */
#include "client/looks/panel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "client/gui/toolkit.h"
#include "client/looks/widget.h"

namespace client::panel {

namespace {

/// The fill under sheet art: white at alpha 18, so that the art shows.
constexpr ImU32 kFillUnderArt = IM_COL32(255, 255, 255, 18);
/// The back button's text: a left arrow, a space, then the label.
constexpr std::string_view kBackArrow = "\u2190 ";

/// The smaller of `a` and `b`; `a` when the comparison cannot be made.
float smaller_or(float a, float b) {
  const float least = std::fmin(a, b);
  return std::isnan(least) ? a : least;
}

}  // namespace

// Height comes first, the width follows from the aspect, and the height shrinks again if 90% of
// the screen's width was the tighter bound. An 800 × 900 screen without reserve gives h = 675, w =
// min(900, 720) = 720, then h = 540. The minimum sizes win over the screen, so a tiny screen can
// get a sheet larger than itself.
pictures::Rect sheet_rect(const pictures::Rect& screen, float reserve) {
  const float width = screen.x1 - screen.x0;
  const float height = screen.y1 - screen.y0;
  // A negative or NaN reserve fails the comparison and counts as 0.
  const float kept = std::min(reserve > 0 ? reserve : 0.0f, height / 2);
  const float available = height - kept;
  float h = std::max(smaller_or(0.75f * height, available), kMinHeight);
  const float w = std::max(smaller_or(h * kAspect, 0.9f * width), kMinWidth);
  h = std::max(std::min(w / kAspect, h), kMinHeight);
  const float x = screen.x0 + (width - w) / 2;
  // Centred in the part above the reserve; a sheet higher than that part starts at the top edge
  // instead of above it.
  const float y = screen.y0 + std::max(0.0f, (available - h) / 2);
  return pictures::Rect{x, y, x + w, y + h};
}

namespace detail {

Opened begin_sheet(const gui::Toolkit& ui, const Sheet& sheet) {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  const pictures::Rect screen{viewport->WorkPos.x, viewport->WorkPos.y,
                              viewport->WorkPos.x + viewport->WorkSize.x,
                              viewport->WorkPos.y + viewport->WorkSize.y};
  const pictures::Rect place = sheet_rect(screen, sheet.reserve);
  const bool has_art = sheet.art != nullptr && sheet.art->sheet.has_value();

  ImGui::SetNextWindowPos(ImVec2(place.x0, place.y0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(place.x1 - place.x0, place.y1 - place.y0), ImGuiCond_Always);
  // Begin reads this colour for the background, so it is popped right after and does not tint
  // windows opened from the content.
  if (has_art) ImGui::PushStyleColor(ImGuiCol_WindowBg, kFillUnderArt);
  const std::string title(sheet.title);
  Opened opened;
  opened.visible = ImGui::Begin(title.c_str(), nullptr,
                                ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                    ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
  if (has_art) ImGui::PopStyleColor();
  // scrolling is still false here, so end_sheet skips EndChild but calls End, which ImGui requires
  // even when Begin answers false.
  if (!opened.visible) return opened;

  // The art first, under everything else of the body, reaching past it on every side.
  if (has_art) {
    const pictures::Drawable& art = *sheet.art->sheet;
    const ImVec2 origin = ImGui::GetWindowPos();
    const ImVec2 min = ImGui::GetWindowContentRegionMin();
    const ImVec2 max = ImGui::GetWindowContentRegionMax();
    const pictures::Rect frame{origin.x + min.x - kArtMargin, origin.y + min.y - kArtMargin,
                               origin.x + max.x + kArtMargin, origin.y + max.y + kArtMargin};
    // Makes a corner, a third of the art's height, come out kArtMargin high: art 96 pixels high
    // gives 18 / 32 = 0.5625. The floor of 1 keeps the divisor from reaching 0.
    const float scale = kArtMargin / std::max(static_cast<float>(art.height) / 3.0f, 1.0f);
    ImDrawList& painter = *ImGui::GetWindowDrawList();
    // The window's own clip rectangle would cut off the part of the art that reaches past the
    // body.
    painter.PushClipRectFullScreen();
    pictures::paint_nine_slice(painter, art.texture, frame, art.width, art.height, scale);
    painter.PopClipRect();
  }

  if (sheet.back) {
    std::string label(kBackArrow);
    label += *sheet.back;
    const std::optional<pictures::Drawable> button_art =
        sheet.art != nullptr ? sheet.art->button : std::nullopt;
    opened.back = widget::button(ui, button_art, label).clicked;
  }
  if (sheet.back && sheet.heading) {
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
  }
  if (sheet.heading) {
    if (sheet.back) ImGui::SameLine();
    gui::TextStyleScope style(ui, gui::TextStyle::Heading);
    const bool coloured = sheet.art != nullptr && sheet.art->heading.has_value();
    if (coloured) ImGui::PushStyleColor(ImGuiCol_Text, *sheet.art->heading);
    ImGui::TextUnformatted(sheet.heading->data(), sheet.heading->data() + sheet.heading->size());
    if (coloured) ImGui::PopStyleColor();
  }
  ImGui::Separator();
  // The child opens below the separator, so the header stays in place while the content scrolls.
  if (!sheet.fixed) {
    opened.scrolling = true;
    ImGui::BeginChild("##sheet-content", ImVec2(0, 0), false);
  }
  return opened;
}

void end_sheet(const Opened& opened) {
  if (opened.scrolling) ImGui::EndChild();
  ImGui::End();
}

}  // namespace detail

}  // namespace client::panel
