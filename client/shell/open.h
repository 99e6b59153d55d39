// Opening a world-list entry: a local world through an engine started in this process
// (optionally announced on the local network), a remote one by its address; then the
// connection, the in-world session and the refreshed world list. Every failure becomes
// one notice on the front menu.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/launcher/library.h"
#include "client/net/connection.h"
#include "client/shell/client.h"
#include "core/base/error.h"
#include "core/base/uuid.h"
#include "server/handle/server_handle.h"

namespace client {

/// The port a world opened to the local network listens on, its player limit, and the
/// port its beacon goes to.
inline constexpr std::uint16_t kLanGamePort = 47811;
inline constexpr std::uint32_t kLanPlayers = 8;
inline constexpr std::uint16_t kLanBeaconPort = 47812;

/// The folder name a typed world name gives: ASCII letters lower-cased, digits, "-" and
/// "_" kept, everything else "-"; leading and trailing "-" cut; "world" when nothing is left.
std::string world_slug(std::string_view name);

/// The folder, relative to `data_dir`, of a new world named `name`: "worlds/<slug>", else
/// the first free "worlds/<slug>-N" for N = 2 … 999; none when every one of them exists.
std::optional<std::filesystem::path> new_world_folder(const std::filesystem::path& data_dir,
                                                      std::string_view name);

/// The notice reason of a new world for which every folder name is taken.
inline constexpr std::string_view kEveryFolderTaken = "every folder name for this world is taken";

/// Starts an engine for one local world: on 0.0.0.0:`lan_port` (47811 unless a test picks
/// another; 0: one the system picks) for 8 players when open to the network, else on
/// 127.0.0.1 with a port the system picks, for 1; certificates in `data_dir`, `player` its
/// only operator, no allowlist and no remote console. Errors: the engine's start error.
[[nodiscard]] std::expected<orrvik_server::handle::ServerHandle, orrvik_core::ErrorSource>
start_local_world(const std::filesystem::path& world, const std::filesystem::path& mods,
                  const std::filesystem::path& data_dir, std::uint8_t view_distance,
                  std::uint8_t vertical_view_distance, std::vector<std::string> enabled_mods,
                  const orrvik_core::identity::PlayerUuid& player, bool open_to_network,
                  std::optional<std::uint64_t> seed,
                  std::vector<std::pair<std::string, std::string>> world_options,
                  std::uint16_t lan_port = kLanGamePort);

/// The view distances a local world gets from the settings: 0 raised to 1, at most 32
/// horizontally and 16 vertically.
std::pair<std::uint8_t, std::uint8_t> local_view_distances(const config::Config& config);

/// The address others on the local network reach this machine at: the local address of a
/// UDP socket routed towards 192.168.1.1:80 (no packet is sent), with port 47811. None
/// when there is no such route.
std::optional<std::string> lan_address();

/// Writes the world list to `worlds.toml` in the data folder; a failure is a warning.
/// Writes the world list to `worlds.toml` in the data folder; refused while an unusable
/// former list could not be moved aside. Errors: those of `Library::save`, and that one.
[[nodiscard]] std::expected<void, std::string> write_library(const Client& client);
void save_library(const Client& client);

/// What opening takes from outside, so tests can stand in for it.
struct OpenSeams {
  using Connect = std::function<std::expected<net::Connection, net::NetError>(
      net::quic::SocketAddr target, orrvik_core::identity::Identity identity,
      std::string display_name, cache::ContentCache cache,
      std::optional<std::filesystem::path> known_hosts)>;
  Connect connect;                                  // empty: `Connection::open_impaired`
  std::function<std::optional<std::string>()> lan;  // empty: `lan_address`
  std::string beacon_ip = "255.255.255.255";        // where the beacon goes
  std::uint16_t beacon_port = kLanBeaconPort;
  std::uint16_t lan_port = kLanGamePort;            // 0: one the system picks
  /// Builds the in-world session and makes it the stage; empty: `start_app`.
  std::function<void(Client&, net::Connection, const launcher::Entry&,
                     std::optional<std::string> lan)>
      enter;
};

/// Opens `entry` (see the file comment); on failure the front menu's notice is set to
/// "could not open `{name}`: {reason}". Answers that notice, or none on success.
std::optional<std::string> open(Client& client, const launcher::Entry& entry, bool open_to_network,
                                std::optional<std::uint64_t> seed,
                                std::vector<std::pair<std::string, std::string>> world_options,
                                const OpenSeams& seams = {});

/// Makes a new local world from the front menu's form: a folder chosen by
/// `new_world_folder`, an entry {that folder, the name as typed, the mods switched on, the
/// form's mod settings, now} opened with `open`. When every folder name is taken nothing is
/// made and the notice says so. Answers the notice, or none on success.
std::optional<std::string> create_world(
    Client& client, const std::string& name, std::optional<std::uint64_t> seed,
    std::vector<std::pair<std::string, std::string>> world_options,
    std::map<std::string, std::uint32_t> settings, bool open_to_network,
    const OpenSeams& seams = {});

}  // namespace client
