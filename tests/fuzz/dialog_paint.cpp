// Arbitrary bytes as a dialog (its form kind, then its widget tree in the compact encoding)
// that passes the dialog checks, laid out and painted by the dialog host on a headless
// toolkit over a few frames with the pointer moving and clicking: never a crash, a toolkit
// assertion, an index outside its list or a huge allocation.
#include <imgui.h>

#include <map>
#include <string>

#include "client/dialog/dialog_host.h"
#include "client/gui/toolkit.h"
#include "core/base/codec.h"
#include "core/ui/limits.h"
#include "tests/fuzz/support/draw_data.h"
#include "tests/fuzz/support/target.h"

namespace fuzz_dialog_paint {

namespace tree = orrvik_core::ui::tree;

int test_one_input(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t kind = data[0];
  auto decoded = orrvik_core::proto::decode_prefix<tree::Tree>({data + 1, size - 1});
  if (!decoded) return 0;
  if (!orrvik_core::ui::limits::check(*decoded, orrvik_core::ui::limits::kDialogLimits)) return 0;
  // One toolkit for every input: building its atlas costs far more than a frame.
  static client::gui::Toolkit* ui = new client::gui::Toolkit();
  std::map<std::string, client::dialog::Screen> screens;
  screens["fuzz:dialog"] =
      client::dialog::Screen{.tree = std::move(*decoded), .compact = (kind & 1) != 0};
  client::dialog::Views views;
  client::dialog::Dialogs dialogs;
  client::dialog::Frame frame;
  frame.screens = &screens;
  frame.views = &views;
  frame.screen_width = 800;
  frame.screen_height = 600;
  frame.reserve = static_cast<float>(kind >> 4) * 8;
  ImGui::SetCurrentContext(ui->context());
  ImGuiIO& io = ImGui::GetIO();
  for (int step = 0; step < 4; ++step) {
    io.MousePos = ImVec2(static_cast<float>(200 + 97 * step), static_cast<float>(150 + 61 * step));
    io.MouseDown[0] = step == 1 || (step == 2 && (kind & 2) != 0);
    io.MouseDown[1] = step == 2 && (kind & 4) != 0;
    ui->begin_frame(800, 600, 1.0f / 60);
    (void)dialogs.draw(*ui, frame);
    orrvik_core::fuzzing::check_draw_data(*ui->end_frame());
  }
  io.MouseDown[0] = io.MouseDown[1] = false;
  return 0;
}

const bool target_added = orrvik_core::fuzzing::add_target("dialog_paint", test_one_input);

}  // namespace fuzz_dialog_paint
