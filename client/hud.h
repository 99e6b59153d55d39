// The in-world interface drawn each frame over the world: the HUD, the pause menu and the
// settings sheet, the open mod dialogs and the debug overlay. Until it is built, a frame of
// it draws nothing and changes nothing.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "client/gui/textures.h"

namespace client::app {
class App;
}
namespace client::gui {
class Toolkit;
}

namespace client {

/// What one frame of the in-world interface is drawn from besides the session.
struct HudFrame {
  std::array<float, 2> screen{};              // the interface's screen area
  std::optional<gui::TextureId> atlas;        // the block atlas, for item icons
  std::vector<std::string> debug_lines;       // empty while the overlay is off
  std::vector<std::string> warnings;          // the session's warning lines
  bool joined = false;                        // the server has placed the player
};

/// Draws the in-world interface into the toolkit frame begun on `ui`. The session's
/// pause-menu and settings-sheet flags say which screens show; a change of settings, of key
/// bindings or a leave sets the session's matching flag.
void draw_hud(gui::Toolkit& ui, app::App& session, const HudFrame& frame);

}  // namespace client
