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

/// Makes a renderer for the window's device in a draw mode, at the window's size.
using RendererFactory = std::function<std::expected<std::unique_ptr<render::Renderer>, std::string>(
    config::RenderMode mode)>;

/// The in-world session on `connection`. `rebuild` makes a renderer for another draw mode
/// (used only while the window exists; empty: the parked renderer is kept).
app::App start_app(Client& client, net::Connection connection, const RendererFactory& rebuild = {});

/// Each installed mod's id to its name, over every listing on or off; of listings sharing
/// an id, the later one's name.
std::map<std::string, std::string> mod_names(const launcher::Catalogue& catalogue);

/// When the environment variable `variable` is set, opens the file its value names with
/// `open_file` and logs `opened` (INFO) or `failed` (WARN) with field `path`.
void trace_from_env(const char* variable, const std::function<bool(const std::string&)>& open_file,
                    std::string_view opened, std::string_view failed);

}  // namespace client
