// Start-up: the settings and key bindings, the data folder (carried across from the
// former name), the crash hook, the player's key, the world list and the mod catalogue, a
// lone world folder of an older installation turned into a list entry, a direct join when
// the front menu is off, then the window's event loop with the `Client` as its handler.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/launcher/library.h"
#include "client/net/connection.h"
#include "client/shell/client.h"
#include "core/base/error.h"
#include "core/base/uuid.h"
#include "net/socket_addr.h"
#include "server/handle/server_handle.h"

namespace client {

/// The farthest view distances a start asks the engine for, in chunks.
inline constexpr std::uint8_t kMaxViewDistance = 32;
inline constexpr std::uint8_t kMaxVerticalViewDistance = 16;

/// The view distances of a start: a 0 becomes 1, then each is cut to its limit.
struct ViewDistances {
  std::uint8_t view;
  std::uint8_t vertical;
  bool operator==(const ViewDistances&) const = default;
};
ViewDistances clamp_view_distances(std::uint8_t view, std::uint8_t vertical);

/// The world-list entry for a world folder found alone at `world_path`: the folder's path
/// made absolute (so that opening it from the list finds this folder), named after its
/// last component or "Singleplayer" when it has none.
launcher::Entry lone_world_entry(const std::filesystem::path& world_path,
                                 std::vector<std::string> mods, std::uint64_t last_played);

/// What the embedded engine of a direct join is started with.
struct LocalWorld {
  std::filesystem::path world;     // the world folder
  std::filesystem::path mods;      // the mods folder
  std::filesystem::path data_dir;  // holds the engine's certificate
  ViewDistances distances;
  std::vector<std::string> enabled_mods;
  orrvik_core::identity::PlayerUuid player;
  bool open_to_network = false;
  std::optional<std::uint64_t> seed;
  std::vector<std::pair<std::string, std::string>> world_options;
};

/// Where a direct join connects.
struct JoinTarget {
  orrvik_server::SocketAddr server;
  std::optional<std::filesystem::path> known_hosts;  // none for a local world
};

/// The steps `run` takes through other parts of the client, replaceable by tests.
struct RunSeams {
  /// Starts the embedded engine. Errors: why it could not start.
  std::function<std::expected<orrvik_server::handle::ServerHandle, orrvik_core::ErrorSource>(
      const LocalWorld&)>
      start_local_world;
  /// Connects, blocking until the connection is made or refused.
  std::function<std::expected<net::Connection, orrvik_core::ErrorSource>(
      const JoinTarget&, orrvik_core::identity::Identity, std::string display_name,
      cache::ContentCache)>
      connect;
  /// Creates the window's event loop and runs it with `client` as its handler until it
  /// ends. Errors: the loop cannot be created or fails.
  std::function<std::expected<void, orrvik_core::ErrorSource>(Client&)> event_loop;
};

/// `net::Connection::open_impaired` with no impairment: the connection of a direct join.
[[nodiscard]] std::expected<net::Connection, orrvik_core::ErrorSource> connect_directly(
    const JoinTarget& target, orrvik_core::identity::Identity identity, std::string display_name,
    cache::ContentCache cache);

/// Everything between the logging set-up and the end of the program.
/// Errors: the settings, key bindings, data folder, identity, engine start, content cache,
/// connection or event loop failure, else the window handler's `fatal_error`.
[[nodiscard]] std::expected<void, orrvik_core::ErrorSource> run_with(const RunSeams& seams);

/// `run_with` the real engine, network and window.
[[nodiscard]] std::expected<void, orrvik_core::ErrorSource> run();

}  // namespace client
