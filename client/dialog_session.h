// The in-world frame's mod dialogs: the session's open dialogs and views drawn through its
// dialog host, and the events raised handed back to the session.
#pragma once

#include <optional>

#include "client/gui/textures.h"

namespace client::app {
class App;
}
namespace client::gui {
class Toolkit;
}

namespace client {

/// Draws `session`'s open dialogs into the toolkit frame begun on `ui` (item icons from
/// `atlas`); when any event was raised, plays the interface click and queues the events.
void draw_dialogs(gui::Toolkit& ui, app::App& session, std::optional<gui::TextureId> atlas);

}  // namespace client
