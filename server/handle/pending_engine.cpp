// Stands in for the engine handle's definitions while server/handle/server_handle.cpp is
// not in this tree, so that the `server` program and its tools link: every start fails
// with "could not start the simulation thread" (Function not implemented). The build
// compiles this file only when server_handle.cpp is missing.
#include <system_error>

#include "server/handle/server_handle.h"

namespace orrvik_server::handle {

struct ServerHandle::State {
  std::filesystem::path world_path;
  SocketAddr local_addr;
  sim::Control control;
  std::shared_ptr<transport::endpoint::Shared> shared;
  std::array<std::uint8_t, 32> fingerprint{};
};

std::expected<ServerHandle, StartError> ServerHandle::start(const Settings&) {
  return std::unexpected(
      StartError::thread("simulation", std::make_error_code(std::errc::function_not_supported)));
}

ServerHandle::ServerHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
ServerHandle::ServerHandle(ServerHandle&& other) noexcept = default;
ServerHandle::~ServerHandle() = default;
bool ServerHandle::shutdown() { return true; }
bool ServerHandle::stop(ServerHandle handle) { return handle.shutdown(); }
const std::filesystem::path& ServerHandle::world_path() const { return state_->world_path; }
const SocketAddr& ServerHandle::local_addr() const { return state_->local_addr; }
const sim::Control& ServerHandle::control() const { return state_->control; }
const std::shared_ptr<transport::endpoint::Shared>& ServerHandle::shared() const {
  return state_->shared;
}
const std::array<std::uint8_t, 32>& ServerHandle::fingerprint() const {
  return state_->fingerprint;
}
bool ServerHandle::simulation_ended() const { return false; }

}  // namespace orrvik_server::handle
