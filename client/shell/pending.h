// Steps of the run that the window handler and the opening of worlds provide.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/shell/client.h"
#include "core/base/error.h"
#include "core/base/uuid.h"
#include "server/handle/server_handle.h"

namespace client {

/// Starts the embedded engine on a loopback address. Errors: why it could not start.
[[nodiscard]] std::expected<orrvik_server::handle::ServerHandle, orrvik_core::ErrorSource>
start_local_world(const std::filesystem::path& world, const std::filesystem::path& mods,
                  const std::filesystem::path& data_dir, std::uint8_t view_distance,
                  std::uint8_t vertical_view_distance, std::vector<std::string> enabled_mods,
                  orrvik_core::identity::PlayerUuid player, bool open_to_network,
                  std::optional<std::uint64_t> seed,
                  std::vector<std::pair<std::string, std::string>> world_options);

/// Creates the window's event loop and runs it with `client` as its handler.
/// Errors: the loop cannot be created or fails.
[[nodiscard]] std::expected<void, orrvik_core::ErrorSource> run_event_loop(Client& client);

}  // namespace client
