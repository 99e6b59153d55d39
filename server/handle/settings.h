// What a caller gives the server engine at start: the world, the mods, the network
// address and the player limits. Start only reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "server/handle/config.h"
#include "net/socket_addr.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::handle {

/// The logging target of every start-up step.
inline constexpr orrvik_core::log::Target kStartTarget{"orrvik_server::handle"};

/// The start-up settings of one engine.
struct Settings {
  std::optional<std::uint64_t> seed;   // the world seed; none: drawn at start
  std::filesystem::path world_path;    // the world directory; "world.sqlite" inside it
  std::vector<std::string> operators;  // operators' player ids, 64 hex digits each
  /// "{mod}:{option}" to value, for a world that does not exist yet; ignored once the
  /// world's database file exists.
  std::vector<std::pair<std::string, std::string>> world_options;
  std::vector<std::string> extra_materials;        // registered after the mods' blocks
  std::optional<std::filesystem::path> cert_dir;   // none: the world directory
  std::optional<std::filesystem::path> mods_path;  // none: no mods at all
  /// The mod ids to load; none: every mod found; an empty list: none.
  std::optional<std::vector<std::string>> enabled_mods;
  std::optional<config::RconConfig> rcon;                    // none: no remote console
  SocketAddr bind_addr = SocketAddr::v4({127, 0, 0, 1}, 0);  // port 0: any free port
  transport::endpoint::Allowlist allowlist;                  // copied into the shared state
  std::uint32_t max_players = 0;
  std::uint8_t view_distance = 0;           // chunks, horizontally
  std::uint8_t vertical_view_distance = 0;  // chunks, vertically
  /// The stop request every script VM of the engine is made with: raised (by the owner on
  /// a stop signal, or by the engine's own stop), it ends the running script entries at
  /// their next hook or charge without faulting anyone. None: the engine makes its own.
  std::shared_ptr<std::atomic<bool>> stop_scripts;
};

}  // namespace orrvik_server::handle
