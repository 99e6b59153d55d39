/*
 * Builds a button, a tab row and a slider from ImGui's internal item calls. The button and the
 * tabs follow the same path: measure the text, reserve the space, register the item, ask for the
 * pointer's state, then paint. Tab geometry is worked out apart from ImGui in a pure function,
 * which the tab row then paints and tests for clicks. No widget keeps state of its own: the
 * selected tab and the value being dragged belong to the caller, who passes them in on every
 * frame.
 */
#include "client/looks/widget.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numeric>

#include "client/gui/toolkit.h"

namespace client::widget {

namespace {

constexpr ImU32 kTransparent = IM_COL32(0, 0, 0, 0);
constexpr ImU32 kTabSelected = IM_COL32(48, 48, 48, 255);
constexpr ImU32 kTabHovered = IM_COL32(38, 38, 38, 255);
constexpr ImU32 kTabResting = IM_COL32(30, 30, 30, 255);
constexpr ImU32 kTabTextSelected = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kTabText = IM_COL32(170, 170, 170, 255);
constexpr ImU32 kTabBaseline = IM_COL32(70, 70, 70, 255);
constexpr float kTabRounding = 6.0f;

pictures::Rect to_rect(const ImRect& rect) {
  return pictures::Rect{rect.Min.x, rect.Min.y, rect.Max.x, rect.Max.y};
}

}  // namespace

Response button(const gui::Toolkit& ui, const std::optional<pictures::Drawable>& art,
                std::string_view label) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return {};
  // Must come before measuring, as it sets the font that the text size and the drawing both use.
  gui::TextStyleScope style(ui, gui::TextStyle::Button);
  const ImGuiStyle& look = ImGui::GetStyle();
  const char* begin = label.data();
  const char* end = label.data() + label.size();
  // The id comes from the label and the window's id stack, so two buttons with the same label need
  // different pushed ids.
  const ImGuiID id = window->GetID(begin, end);
  const ImVec2 text = ImGui::CalcTextSize(begin, end, false);
  // Text of 40 × 14 with padding 8 × 4 gives a button of 56 × 22.
  const ImVec2 size = ImGui::CalcItemSize(ImVec2(0, 0), text.x + look.FramePadding.x * 2,
                                          text.y + look.FramePadding.y * 2);
  const ImVec2 at = window->DC.CursorPos;
  const ImRect box(at, ImVec2(at.x + size.x, at.y + size.y));
  // Space is taken before the clipping test, so a button scrolled out of view still holds its
  // place in the layout.
  ImGui::ItemSize(size, look.FramePadding.y);
  if (!ImGui::ItemAdd(box, id)) return {};
  bool hovered = false;
  bool held = false;
  const bool pressed = ImGui::ButtonBehavior(box, id, &hovered, &held, 0);
  // A press dragged off the button is held but not hovered, and shows the resting colour.
  const ImU32 fill = art ? kTransparent
                         : ImGui::GetColorU32(held && hovered ? ImGuiCol_ButtonActive
                                              : hovered       ? ImGuiCol_ButtonHovered
                                                              : ImGuiCol_Button);
  ImGui::RenderNavHighlight(box, id);
  ImGui::RenderFrame(box.Min, box.Max, fill, true, look.FrameRounding);
  // Drawn from the label's own bytes: the toolkit would hide a "##" and what follows.
  const ImVec2 padding = look.FramePadding;
  ImGui::RenderTextClippedEx(window->DrawList, ImVec2(box.Min.x + padding.x, box.Min.y + padding.y),
                             ImVec2(box.Max.x - padding.x, box.Max.y - padding.y), begin, end,
                             &text, look.ButtonTextAlign, &box);
  if (art) {
    pictures::paint_nine_slice(*window->DrawList, art->texture, to_rect(box), art->width,
                               art->height, 1.0f);
  }
  return Response{.clicked = pressed, .hovered = hovered, .rect = to_rect(box)};
}

// Widths 40 and 60 at x 0, y 0 with 200 available give tabs 0 to 68 and 68 to 156 in a bar 200
// wide. With the second selected, it starts at y 0 and the first at y 3, the baseline is at y 27,
// and its pieces run 0 to 68 and 156 to 200.
TabLayout layout_tabs(float x, float y, float available, std::span<const float> label_widths,
                      std::size_t selected) {
  float total = 0;
  for (float width : label_widths) total += width + kTabPadding;
  TabLayout layout;
  // Tabs wider than the available space stretch the bar rather than being squeezed.
  layout.bar = pictures::Rect{x, y, x + std::max(available, total), y + kTabBarHeight};
  float left = x;
  for (std::size_t i = 0; i < label_widths.size(); ++i) {
    const float right = left + label_widths[i] + kTabPadding;
    const float top = i == selected ? layout.bar.y0 : layout.bar.y0 + kTabStep;
    // Tabs end one point above the bar's bottom, on the baseline.
    layout.tabs.push_back(pictures::Rect{left, top, right, layout.bar.y1 - 1.0f});
    left = right;
  }
  layout.baseline_y = layout.bar.y1 - 1.0f;
  // Past the last tab the gap closes: both pieces meet at the row's end.
  const float gap_from = selected < layout.tabs.size() ? layout.tabs[selected].x0 : left;
  const float gap_to = selected < layout.tabs.size() ? layout.tabs[selected].x1 : left;
  layout.baseline = {std::pair{layout.bar.x0, gap_from}, std::pair{gap_to, layout.bar.x1}};
  return layout;
}

std::optional<std::size_t> tabs(const gui::Toolkit& ui, std::size_t selected,
                                std::span<const std::string> labels) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window->SkipItems) return std::nullopt;
  ImFont* font = ui.family(gui::kProportional);
  // Falls back to the current font; measuring and drawing share this pointer, so the centring
  // holds either way.
  if (font == nullptr) font = ImGui::GetFont();
  std::vector<float> widths;
  widths.reserve(labels.size());
  for (const std::string& label : labels) {
    widths.push_back(
        font->CalcTextSizeA(kTabTextSize, FLT_MAX, 0, label.data(), label.data() + label.size()).x);
  }
  const ImVec2 origin = window->DC.CursorPos;
  const TabLayout layout =
      layout_tabs(origin.x, origin.y, ImGui::GetContentRegionAvail().x, widths, selected);
  const ImRect bar(layout.bar.x0, layout.bar.y0, layout.bar.x1, layout.bar.y1);
  const ImGuiID bar_id = window->GetID("##tabs");
  ImGui::ItemSize(bar.GetSize());
  // Returning here is before PushID, so the id stack stays balanced.
  if (!ImGui::ItemAdd(bar, bar_id)) return std::nullopt;

  std::optional<std::size_t> clicked;
  ImDrawList& painter = *window->DrawList;
  // Tab ids are plain indices, so the bar's id is pushed to keep them apart from other numbered
  // items in the window.
  ImGui::PushID(static_cast<int>(bar_id));
  for (std::size_t i = 0; i < layout.tabs.size(); ++i) {
    const pictures::Rect& tab = layout.tabs[i];
    const ImRect box(tab.x0, tab.y0, tab.x1, tab.y1);
    const ImGuiID id = window->GetID(static_cast<int>(i));
    bool hovered = false;
    bool held = false;
    // Also reports a click on the tab already selected; the caller decides whether that matters.
    if (ImGui::ButtonBehavior(box, id, &hovered, &held, 0)) clicked = i;
    const ImU32 fill = i == selected ? kTabSelected : hovered ? kTabHovered : kTabResting;
    painter.AddRectFilled(box.Min, box.Max, fill, kTabRounding, ImDrawFlags_RoundCornersTop);
    const std::string& label = labels[i];
    const ImVec2 size =
        font->CalcTextSizeA(kTabTextSize, FLT_MAX, 0, label.data(), label.data() + label.size());
    const ImVec2 at(box.Min.x + (box.GetWidth() - size.x) / 2,
                    box.Min.y + (box.GetHeight() - size.y) / 2);
    painter.AddText(font, kTabTextSize, at, i == selected ? kTabTextSelected : kTabText,
                    label.data(), label.data() + label.size());
  }
  ImGui::PopID();
  for (auto [from, to] : layout.baseline) {
    // A piece has no length when the selected tab touches that end of the bar.
    if (to > from) {
      painter.AddLine(ImVec2(from, layout.baseline_y), ImVec2(to, layout.baseline_y), kTabBaseline,
                      1.0f);
    }
  }
  return clicked;
}

// Each slider needs its own hold: a second slider sharing it would take the first one's drag for
// its own finished one, report that value and clear it.
std::optional<float> on_release(std::string_view label, float low, float high,
                                std::optional<float>& hold, double step, float current) {
  const std::optional<float> held_before = hold;
  // The caller's value stays old during a drag because nothing is reported, so the held value is
  // shown to keep the knob from jumping back.
  float shown = hold.value_or(current);
  const std::string text(label);
  bool changed = ImGui::SliderFloat(text.c_str(), &shown, low, high);
  if (changed && step > 0 && std::isfinite(step)) {
    // Steps count from low, not from zero: low 1, step 0.5 and a raw 2.3 give round(2.6) = 3
    // steps, so 2.5.
    const double steps = std::round((static_cast<double>(shown) - low) / step);
    // Rounding can pass the end: range 0 to 1 with step 0.4 turns 1 into 1.2, which is cut to 1.
    // The min and max keep the clamp's bounds in order when low is above high.
    shown = std::clamp(static_cast<float>(low + steps * step), std::min(low, high),
                       std::max(low, high));
  }
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  // Keyboard changes are left out, so they are answered at once instead of waiting for a release.
  const bool dragging = ImGui::IsItemActive() && g.ActiveIdSource == ImGuiInputSource_Mouse;
  if (dragging) {
    hold = shown;
    return std::nullopt;
  }
  hold.reset();
  // First frame after the drag: the value was stored on the frame before. A press that moved
  // nothing is reported too.
  if (held_before) return held_before;
  if (changed) return shown;
  return std::nullopt;
}

}  // namespace client::widget
