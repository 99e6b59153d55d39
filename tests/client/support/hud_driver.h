// The in-world screen on a headless toolkit context over a session fed through an
// in-process connection: frames drawn with a mouse and keys, widgets clicked by label.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/gui/toolkit.h"
#include "client/screens/hud.h"
#include "tests/client/app/event_session.h"

namespace client::hud_driver {

/// Not movable: the toolkit context stays where it was made.
struct HudDriver {
  explicit HudDriver(ImVec2 screen = {1600, 1200}, config::Config config = {}, bool hud_vm = false)
      : screen(screen), session(std::move(config), hud_vm) {
    ui.style().AntiAliasedFill = false;
    ui.style().AntiAliasedLines = false;
    ImGuiIO& io = ui.context()->IO;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
  }

  app::App& app() { return *session.app; }

  /// One frame with the mouse at `mouse` (button down or not) and `keys` pressed in it.
  void frame(ImVec2 mouse = {-1000, -1000}, bool down = false,
             std::vector<ImGuiKey> keys = {}, std::string_view typed = {}) {
    ImGuiIO& io = ui.context()->IO;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    for (int index : {kEnter, kEscape}) io.KeysDown[index] = false;
    for (ImGuiKey key : keys) io.KeysDown[io.KeyMap[key]] = true;
    if (!typed.empty()) io.AddInputCharactersUTF8(std::string(typed).c_str());
    seen.clear();
    ui.begin_frame(screen.x, screen.y, 1.0f / 60);
    HudFrame hud{.screen = {screen.x, screen.y},
                 .atlas = std::nullopt,
                 .debug_lines = debug_lines,
                 .warnings = app().notices,
                 .joined = joined,
                 .seen = &seen};
    draw_hud(ui, app(), hud);
    ui.end_frame();
  }

  /// Where `label` was drawn in a fresh frame.
  std::optional<ImVec2> centre_of(const std::string& label) {
    frame();
    const auto found = seen.find(label);
    if (found == seen.end()) return std::nullopt;
    const pictures::Rect r = found->second;
    return ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
  }
  bool shows(const std::string& label) { return centre_of(label).has_value(); }

  /// Clicks what was drawn as `label` in a fresh frame: a press frame, then a release.
  void click(const std::string& label) {
    const auto at = centre_of(label);
    ASSERT_TRUE(at) << label;
    frame(*at, true);
    frame(*at, false);
  }

  /// The window drawn last frame under `name`; null when it was not drawn.
  ImGuiWindow* window(std::string_view name) const {
    ImGuiContext& g = *ui.context();
    for (ImGuiWindow* w : g.Windows) {
      if (std::string_view(w->Name).starts_with(name) && w->Active) return w;
    }
    return nullptr;
  }

  /// The vertices of the last frame in `colour` inside `r` (a point of slack).
  std::vector<ImDrawVert> painted(ImU32 colour, const pictures::Rect& r) const {
    std::vector<ImDrawVert> out;
    const ImDrawData* data = ImGui::GetDrawData();
    for (int l = 0; l < data->CmdListsCount; ++l) {
      for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer) {
        if (v.col == colour && v.pos.x >= r.x0 - 1 && v.pos.x <= r.x1 + 1 &&
            v.pos.y >= r.y0 - 1 && v.pos.y <= r.y1 + 1) {
          out.push_back(v);
        }
      }
    }
    return out;
  }

  ImVec2 screen;
  app::event_test::EventSession session;
  gui::Toolkit ui;
  rows::Seen seen;
  static constexpr int kEnter = 13;
  static constexpr int kEscape = 27;
  std::vector<std::string> debug_lines;
  bool joined = true;
};

}  // namespace client::hud_driver
