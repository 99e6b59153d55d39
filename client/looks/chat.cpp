/*
 * Keeps the received chat lines with the time each starts to fade, and paints the panel that shows
 * them. The log stores no opacities: they are worked out from the clock when asked for, so nothing
 * has to tick between frames. Painting holds no state of its own and never touches the log; it
 * edits the caller's input string in place and reports what happened through the returned outcome.
 */
#include "client/looks/chat.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "client/gui/toolkit.h"

namespace client::chat {

namespace {

constexpr float kCorner = 8.0f;
constexpr float kMargin = 6.0f;
constexpr ImU32 kFill = IM_COL32(0, 0, 0, 140);
constexpr float kMaxWidth = 420.0f;
constexpr float kMaxHeight = 280.0f;
constexpr float kMaxScroll = 220.0f;

/// White at `opacity` (the toolkit blends straight alpha).
ImU32 faded_white(float opacity) {
  // The added half rounds to the nearest step: 0.5 gives 127.5 + 0.5 = 128. Full opacity would
  // reach 255.5, which the clamp holds at 255.
  const float a = std::clamp(opacity * 255.0f + 0.5f, 0.0f, 255.0f);
  return IM_COL32(255, 255, 255, static_cast<ImU32>(a));
}

bool pressed(ImGuiKey key) {
  const int index = ImGui::GetKeyIndex(key);
  // The false turns key repeat off, so a held key counts once.
  return index >= 0 && ImGui::IsKeyPressed(index, false);
}

}  // namespace

void ChatLog::say(std::string text, Instant now) {
  const Instant cut = now + kCutShort;
  // Taking the minimum can only bring a fade forward. A line due to fade in 4 s is cut to 0.9 s,
  // while one due in 0.2 s or already fading keeps its time. The new line is appended after this
  // loop, so it escapes the cut.
  for (Line& line : lines_) line.fade_at = std::min(line.fade_at, cut);
  lines_.push_back(Line{std::move(text), now + kFullStrength});
  while (lines_.size() > kMaxLines) lines_.pop_front();
}

// The views point into the log's own strings, so use them before the log changes.
std::vector<std::pair<std::string_view, float>> ChatLog::fading(Instant now) const {
  std::vector<std::pair<std::string_view, float>> visible;
  const float fade = std::chrono::duration<float>(kFadeOut).count();
  for (const Line& line : lines_) {
    float opacity = 1.0f;
    if (now > line.fade_at) {
      const float elapsed = std::chrono::duration<float>(now - line.fade_at).count();
      opacity = std::min(1.0f - elapsed / fade, 1.0f);
    }
    if (opacity <= 0.0f) continue;
    visible.emplace_back(line.text, opacity);
  }
  return visible;
}

ChatOutcome draw(const gui::Toolkit& /*ui*/, const ChatView& view) {
  ChatOutcome outcome;
  const ImGuiViewport* screen = ImGui::GetMainViewport();
  // The pivot (0, 1) pins the window's bottom-left corner, so the panel grows upward as lines are
  // added.
  ImGui::SetNextWindowPos(ImVec2(screen->WorkPos.x + kCorner,
                                 screen->WorkPos.y + screen->WorkSize.y - kCorner),
                          ImGuiCond_Always, ImVec2(0, 1));
  ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0),
                                      ImVec2(kMaxWidth + 2 * kMargin, kMaxHeight + 2 * kMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kMargin, kMargin));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, kFill);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoFocusOnAppearing |
                                      ImGuiWindowFlags_NoScrollbar;
  const bool shown = ImGui::Begin("chat", nullptr, kFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  if (shown) {
    const std::size_t keep = view.open ? kOpenLines : kClosedLines;
    // With 200 lines and the chat open this starts at 188; the comparison keeps the unsigned
    // subtraction from wrapping when there are fewer lines.
    const std::size_t first = view.lines.size() > keep ? view.lines.size() - keep : 0;
    // The scroll area is as tall as its lines, up to its limit, and rests at its bottom.
    const float line_height = ImGui::GetTextLineHeightWithSpacing();
    const float wanted = static_cast<float>(view.lines.size() - first) * line_height;
    const float height = std::min(wanted, kMaxScroll);
    // ImGui reads a child height of 0 as "fill the remaining space", so an empty list must open no
    // child at all.
    if (height > 0.0f) {
      ImGui::BeginChild("lines", ImVec2(kMaxWidth, height), false);
      for (std::size_t i = first; i < view.lines.size(); ++i) {
        const auto& [text, opacity] = view.lines[i];
        ImGui::PushStyleColor(ImGuiCol_Text, faded_white(opacity));
        // Drawn as plain text: a line's "%" or "##" shows as it is.
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopStyleColor();
      }
      ImGui::SetScrollHereY(1.0f);
      ImGui::EndChild();
    }
    if (view.open && view.input != nullptr) {
      // Applies to the next widget, so it has to come before the input line.
      if (view.focus) ImGui::SetKeyboardFocusHere();
      ImGui::SetNextItemWidth(kMaxWidth);
      ImGui::InputTextWithHint("##say", "say something", view.input);
      // The item queries refer to the last widget submitted, so nothing may be drawn between the
      // input line and these calls.
      const ImVec2 low = ImGui::GetItemRectMin();
      const ImVec2 high = ImGui::GetItemRectMax();
      outcome.input_rect = pictures::Rect{low.x, low.y, high.x, high.y};
      const bool enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter);
      // Clicking elsewhere also ends the edit; only an end in the same frame as Enter submits.
      outcome.submitted = ImGui::IsItemDeactivated() && enter;
      outcome.cancelled = pressed(ImGuiKey_Escape);
    }
    const ImVec2 at = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    outcome.rect = pictures::Rect{at.x, at.y, at.x + size.x, at.y + size.y};
  }
  // ImGui requires End even when Begin returned false.
  ImGui::End();
  return outcome;
}

}  // namespace client::chat
