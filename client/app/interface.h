// The session's interface set-up that is not an operation of `App`: the client's own font,
// installed once per interface context, and the mods' fonts, installed as they arrive.
#pragma once

#include <optional>

#include "client/gui/textures.h"
#include "client/looks/theme.h"

namespace client::gui {
class Toolkit;
}

namespace client::app {

class App;

/// Makes the client's own font, "orrvik-fallback", the one font of the proportional and
/// the monospace families of `ui`, leaving out every mod font.
void install_fonts(gui::Toolkit& ui);
/// Installs the mod fonts waiting in the session (nothing to do, the usual case, costs one
/// test) and warns the player about each one that could not be loaded.
void install_mod_fonts(App& app, gui::Toolkit& ui);
/// Draws the session's open dialogs into the toolkit frame begun on `ui` (item icons from
/// `atlas`, `reserve` points kept free at the bottom, the worn theme's `art`); when any
/// event was raised, plays the interface click and queues the events.
void draw_dialogs(App& session, gui::Toolkit& ui, std::optional<gui::TextureId> atlas,
                  float reserve, const theme::ThemeArt& art);

}  // namespace client::app
