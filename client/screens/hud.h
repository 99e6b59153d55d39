// The in-world screen drawn each frame over the world: the screen shown while entering a
// domain, the pause menu and the settings sheet, the mods' dialogs, the chat, the HUD
// scripts' drawings with the crosshair, and the overlay of debug lines, "joining…" and
// warnings.
//
// The HUD scripts' drawings and the crosshair go on the toolkit's background layer, under
// every window: a rectangle a server draws never covers the chat, the pause pages or a
// dialog.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>

#include "client/gui/textures.h"
#include "client/looks/icons.h"
#include "client/looks/pictures.h"
#include "client/looks/rows.h"
#include "core/hud/frame.h"

namespace client::app {
class App;
}
namespace client::gui {
class Toolkit;
}

namespace client {

/// What one frame of the in-world screen is drawn from besides the session.
struct HudFrame {
  std::array<float, 2> screen{};          // the drawable area, in points
  std::optional<gui::TextureId> atlas;    // the block atlas, for item icons
  std::vector<std::string> debug_lines;   // empty while the overlay is off
  std::vector<std::string> warnings;      // the session's warning lines
  bool joined = false;                    // the server has placed the player
  rows::Seen* seen = nullptr;             // when set, the pages record their widgets (tests)
};

/// Draws the in-world screen into the toolkit frame begun on `ui`. The session's pause and
/// settings-page flags (as they were before the frame) say which pages show; their answers
/// change the session's settings, bindings and flags after each page was drawn.
void draw_hud(gui::Toolkit& ui, app::App& session, const HudFrame& frame);

namespace hud {

/// The screen the HUD scripts draw on: `s` points per virtual unit, `width` virtual units
/// across (1080 down).
struct Space {
  float s = 0;
  double width = 0;
};

/// The virtual screen over a drawable area of `width` × `height` points.
Space space_of(float width, float height);

/// A script's straight-alpha colour as the toolkit paints it; alpha 0 is fully transparent.
ImU32 colour_of(orrvik_core::hud::frame::Colour colour);

/// What painting a command draws with.
struct Painter {
  ImDrawList* list = nullptr;
  ImFont* font = nullptr;                     // the proportional family
  const pictures::Resolved* art = nullptr;    // the pictures that arrived
  const icons::Icons* icons = nullptr;
};

/// Paints one HUD command with its top-left corner at its anchored point.
void paint_command(const Painter& painter, const orrvik_core::hud::frame::Command& command,
                   const Space& space);

/// The crosshair around `centre`: black arms 3s wide, then white ones s wide.
void paint_crosshair(ImDrawList& list, ImVec2 centre, float s);

/// The HUD reserve in points on a screen `height` points high: 0 with the HUD hidden.
float reserve_points(std::uint16_t reserve, float height, bool hud_visible);

}  // namespace hud

}  // namespace client
