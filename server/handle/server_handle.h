// The running server engine: `ServerHandle::start` performs every start-up step on the
// caller's thread and leaves the "network" and "simulation" threads serving the world;
// `shutdown` and `stop` end them, and dropping a running handle ends them too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "server/handle/settings.h"
#include "server/handle/start_error.h"
#include "server/sim/control.h"
#include "server/socket_addr.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}

namespace orrvik_server::handle {

class ServerHandle {
 public:
  /// Every start step in order. Errors: the `StartError` of the first failing step, with
  /// everything built so far released in reverse.
  [[nodiscard]] static std::expected<ServerHandle, StartError> start(const Settings& settings);

  ServerHandle(ServerHandle&& other) noexcept;
  ServerHandle& operator=(ServerHandle&&) = delete;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  /// Shuts a running engine down (the answer is ignored).
  ~ServerHandle();

  /// Sets the stop flag, closes the endpoint ("server shutting down"), joins "network"
  /// then "simulation". True when neither thread failed (or both were joined before).
  bool shutdown();
  /// `shutdown`, then releases the handle.
  static bool stop(ServerHandle handle);

  const std::filesystem::path& world_path() const;
  /// The bound address, with the port the system chose for port 0.
  const SocketAddr& local_addr() const;
  const sim::Control& control() const;
  const std::shared_ptr<transport::endpoint::Shared>& shared() const;
  /// The server certificate's fingerprint, the value clients pin.
  const std::array<std::uint8_t, 32>& fingerprint() const;
  /// Whether the simulation thread has ended on its own (the world could not be opened,
  /// or a fault stopped it) while the handle still runs.
  bool simulation_ended() const;

  struct State;

 private:
  explicit ServerHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orrvik_server::handle
