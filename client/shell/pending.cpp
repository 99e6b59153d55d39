// Until the window handler and the opening of worlds are in: both steps refuse.
#include "client/shell/pending.h"

namespace client {

std::expected<orrvik_server::handle::ServerHandle, orrvik_core::ErrorSource> start_local_world(
    const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&,
    std::uint8_t, std::uint8_t, std::vector<std::string>, orrvik_core::identity::PlayerUuid, bool,
    std::optional<std::uint64_t>, std::vector<std::pair<std::string, std::string>>) {
  return std::unexpected(
      std::make_shared<orrvik_core::TextError>("this build cannot host a local world"));
}

std::expected<void, orrvik_core::ErrorSource> run_event_loop(Client&) {
  return std::unexpected(std::make_shared<orrvik_core::TextError>("this build has no window"));
}

}  // namespace client
