#include "client/hud.h"

namespace client {

void draw_hud(gui::Toolkit& /*ui*/, app::App& /*session*/, const HudFrame& /*frame*/) {}

}  // namespace client
