// A headless toolkit driven frame by frame with a mouse, for widget tests: each frame
// draws one fixed window at the top left with the test's items in it.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "client/gui/toolkit.h"

namespace client::ui_driver {

struct Mouse {
  ImVec2 at{-1000, -1000};
  bool down = false;
};

class Driver {
 public:
  /// One frame with the mouse as given; `draw` adds items to the window.
  template <class Draw>
  void frame(Mouse mouse, Draw draw) {
    ImGuiIO& io = ui.context()->IO;
    io.MousePos = mouse.at;
    io.MouseDown[0] = mouse.down;
    ui.begin_frame(800, 600, 1.0f / 60);
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(600, 400));
    ImGui::Begin("driver", nullptr, ImGuiWindowFlags_NoTitleBar);
    draw();
    ImGui::End();
    ui.end_frame();
  }

  gui::Toolkit ui;
};

}  // namespace client::ui_driver
