// The front menu on a headless toolkit context, clicked by label: each button, row and
// checkbox records where it was drawn in the last frame, and a click is a press frame
// and a release frame at its centre.
#pragma once

#include <gtest/gtest.h>
#include <imgui.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/config/config.h"
#include "client/front/front.h"
#include "client/gui/builtin_font.h"
#include "client/gui/toolkit.h"

namespace client::front_driver {

using front::Action;

inline launcher::Entry local_world(std::string name, std::uint64_t played,
                                   std::vector<std::string> mods = {}) {
  return {.name = std::move(name),
          .kind = launcher::Local{.path = "w/" + std::to_string(played)},
          .mods = std::move(mods),
          .last_played = played};
}

inline launcher::Catalogue mods(std::initializer_list<std::pair<const char*, bool>> ids) {
  launcher::Catalogue catalogue;
  for (const auto& [id, on] : ids) catalogue.listings.push_back({.id = id, .name = id, .on = on});
  return catalogue;
}

/// A menu driven frame by frame on a screen of `width` × `height` points (800 × 600 unless
/// given).
struct MenuDriver {
  explicit MenuDriver(std::vector<launcher::Entry> entries, launcher::Catalogue catalogue = {},
                      std::optional<discovery::Discovery> listener = std::nullopt,
                      ImVec2 screen = {800, 600})
      : screen(screen), menu(std::move(entries), std::move(catalogue), std::move(listener)) {
    menu.seen = &seen;
  }

  Action frame(ImVec2 mouse = {-1000, -1000}, bool down = false) {
    ImGuiIO& io = ui.context()->IO;
    io.MousePos = mouse;
    io.MouseDown[0] = down;
    ui.begin_frame(screen.x, screen.y, 1.0f / 60);
    Action action = menu.draw(ui, config, gui::go_mono());
    ui.end_frame();
    return action;
  }

  bool shows(const std::string& label) { return seen.contains(label); }

  /// Where `label` was drawn in a fresh frame; none when it was not.
  std::optional<ImVec2> centre_of(const std::string& label) {
    seen.clear();
    frame();
    const auto found = seen.find(label);
    if (found == seen.end()) return std::nullopt;
    const pictures::Rect r = found->second;
    return ImVec2((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
  }

  /// Clicks what was drawn as `label` in a fresh frame; answers the release frame's action.
  Action click(const std::string& label) {
    const auto at = centre_of(label);
    EXPECT_TRUE(at) << label;
    if (!at) return front::action::Nothing{};
    frame(*at, true);
    return frame(*at, false);
  }

  ImVec2 screen;
  gui::Toolkit ui;
  config::Config config;
  front::Seen seen;
  front::Front menu;
};

}  // namespace client::front_driver
