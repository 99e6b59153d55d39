// Entering a world: a fresh connection becomes the in-world session, with the renderer
// the client kept parked (rebuilt when the draw mode changed), the surface set up for the
// vsync setting and the user's key bindings moved in.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "client/app/app.h"
#include "client/launcher/library.h"
#include "client/net/connection.h"
#include "client/shell/client.h"

namespace client {

/// The in-world session on `connection`, with the parked renderer (made again for the
/// draw mode of the settings while the window exists, when it was made for another), the
/// surface configured for the vsync setting, the client's key bindings moved in, the
/// installed mods' names and, when their variables are set, the frame log and the physics
/// trace. The caller makes it the stage.
app::App start_app(Client& client, net::Connection connection);

/// Each installed mod's id to its name, over every listing on or off; of listings sharing
/// an id, the later one's name.
std::map<std::string, std::string> mod_names(const launcher::Catalogue& catalogue);

/// When the environment variable `variable` is set, opens the file its value names with
/// `open_file` and logs `opened` (INFO) or `failed` (WARN) with field `path`.
void trace_from_env(const char* variable, const std::function<bool(const std::string&)>& open_file,
                    std::string_view opened, std::string_view failed);

}  // namespace client
