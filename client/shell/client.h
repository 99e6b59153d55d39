// The client's top-level state: what `run` settles at start (settings, bindings, world
// list, mod catalogue, data folder), a direct join's connection and engine, and the
// window handler's own state (the window's Surface once it exists, the cursor, the held
// inputs). Everything here lives on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "client/config/config.h"
#include "client/input/bindings.h"
#include "client/launcher/library.h"
#include "client/net/connection.h"
#include "client/render/renderer.h"
#include "core/base/error.h"
#include "server/handle/server_handle.h"

namespace client::app {
class App;
}
namespace client::update {
class Updates;
}
namespace client::front {
class Front;
}
namespace orrvik_server::announce {
class Announcer;
}

namespace client {

/// The screen the window shows: the front menu or a joined world.
using Stage = std::variant<std::unique_ptr<front::Front>, std::unique_ptr<app::App>>;

/// Everything that exists only while the window does; completed beside the window handler.
struct Surface;

/// A renderer made for a window and waiting for the next world to take it.
struct ParkedRenderer {
  std::unique_ptr<render::Renderer> renderer;
  std::string vsync_label;           // the present mode it was configured with
  config::RenderMode render_mode{};  // the setting it was made for
};

/// Movement inputs currently held down.
struct Held {
  bool forward = false;
  bool back = false;
  bool left = false;
  bool right = false;
  bool jump = false;
  bool sneak = false;
  bool sprint = false;

  bool operator==(const Held&) const = default;
};

/// Raw mouse motion gathered while the cursor is grabbed.
struct LookDelta {
  float x = 0;
  float y = 0;

  bool operator==(const LookDelta&) const = default;
};

/// A debug teleport asked for by a key and not yet handed to the session.
enum class Teleport : std::uint8_t { Far = 0, Home = 1, None = 2 };

struct Client {
  config::Config config;                // as read from `client.toml`
  input::Bindings bindings;             // moved into each session and back
  launcher::Catalogue catalogue;        // the installed mods and which are on
  launcher::Library library;            // the world list
  std::filesystem::path data_dir;       // where every file but the settings and the log lives
  std::filesystem::path identity_path;  // data_dir / "identity.key", read again on each open

  // Shared only so that this header need not see the type; the handler is its one owner.
  std::shared_ptr<Surface> surface;  // none until the window exists
  std::optional<ParkedRenderer> parked_renderer;
  std::optional<orrvik_server::handle::ServerHandle> server;      // the embedded engine
  std::shared_ptr<orrvik_server::announce::Announcer> announcer;  // a LAN world's beacon
  // After the engine, so that a record dropped whole closes the connection first.
  std::optional<net::Connection> pending_connection;  // a direct join, until the window
  std::optional<std::string> world_name;
  orrvik_core::ErrorSource fatal_error;  // why the window handler ended the loop
  std::string vsync_label;
  bool save_worlds = true;   // false: an unusable `worlds.toml` stayed in place; never overwrite it
  bool lan_listener = false;  // front menus listen on the local network (`run` sets it)
  /// The update check and download, one for the program's life: every front menu shows
  /// the same one (none until the first menu).
  std::shared_ptr<update::Updates> updates;
  std::chrono::steady_clock::time_point last_frame = std::chrono::steady_clock::now();

  // The window handler's input state.
  LookDelta look_delta;
  Held held;
  bool grabbed = false;      // the cursor is locked or confined, and hidden
  // Whether the last world frame kept the cursor free (a mod dialog, the pause menu or the
  // chat up); none before a world's first frame, which takes the cursor.
  std::optional<bool> kept_free;
  bool digging = false;      // the button bound to "engine:dig" is down
  Teleport teleport = Teleport::None;
};

}  // namespace client
