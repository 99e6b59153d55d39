// The running server engine: `ServerHandle::start` performs every start-up step on the
// caller's thread and leaves the "network" and "simulation" threads serving the world;
// `shutdown` and `stop` end them, and dropping a running handle ends them too.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "server/handle/settings.h"
#include "server/handle/start_error.h"
#include "server/tick/control.h"
#include "net/socket_addr.h"

namespace orrvik_server::transport::endpoint {
class Shared;
}
namespace orrvik_server::sim {
struct Bundle;
}

namespace orrvik_server::handle {

/// Starts a thread named `name` that runs `body`. Errors: the system's error when no
/// thread could be started; `body` is then dropped without running.
using ThreadStarter = std::function<std::expected<std::thread, std::error_code>(
    const char* name, std::move_only_function<void()> body)>;

/// What start runs its threads with; an empty member means the engine's own. Tests stand
/// in for a thread that cannot start or a simulation that ends early.
struct StartSeams {
  ThreadStarter start_thread;                   // default: a std::thread that names itself
  std::function<void(sim::Bundle)> simulation;  // default: sim::simulation_main
  // The network threads below the simulation thread: right for a dedicated server, but an
  // engine inside the client shares the process with the client's own threads, which would
  // then wait on lowered ones holding what they need.
  bool lower_network_priority = true;
};

class ServerHandle {
 public:
  /// Every start step in order. Errors: the `StartError` of the first failing step, with
  /// everything built so far released in reverse.
  [[nodiscard]] static std::expected<ServerHandle, StartError> start(const Settings& settings);
  /// `start` with the threads started through `seams`. Errors: as `start`.
  [[nodiscard]] static std::expected<ServerHandle, StartError> start(const Settings& settings,
                                                                     const StartSeams& seams);

  ServerHandle(ServerHandle&& other) noexcept;
  ServerHandle& operator=(ServerHandle&&) = delete;
  ServerHandle(const ServerHandle&) = delete;
  ServerHandle& operator=(const ServerHandle&) = delete;
  /// Shuts a running engine down (the answer is ignored).
  ~ServerHandle();

  /// Sets the stop flag, closes the endpoint ("server shutting down"), joins "network"
  /// then "simulation". True when neither thread failed (or both were joined before) and
  /// the simulation neither faulted nor ended with a save that did not complete.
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
  /// or a fault stopped it) while the handle still runs: without `shutdown` or the remote
  /// console's `stop` having asked for it. The handle has then raised the stop flag and
  /// closed the endpoint ("server shutting down"); the owner still calls `shutdown` (or
  /// `stop`) to join the threads.
  bool simulation_ended() const;
  /// Whether the engine is on its way down: the stop flag is raised (by `shutdown`, the
  /// remote console's `stop`, or the simulation's own end). The owner waits for this and
  /// then calls `stop`.
  bool stopping() const;

  struct State;

 private:
  explicit ServerHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orrvik_server::handle
