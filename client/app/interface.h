// The session's interface set-up that is not an operation of `App`: the client's own font,
// installed once per interface context, and the mods' fonts, installed as they arrive.
#pragma once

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

}  // namespace client::app
