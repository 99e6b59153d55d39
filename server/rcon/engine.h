// What the remote console needs of the running engine: the simulation's tick figures and
// its save and stop flags, and the endpoint's shared state (online players, the player
// limit, kicks, the identity registry, the allowlist). The console reaches the engine
// through this interface only; `SharedEngine` answers the endpoint's part from `Shared`,
// and the server start adds the simulation's part (handle/control_engine.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/uuid.h"

namespace orrvik_core::session::registry {
class IdentityRegistry;
}

namespace orrvik_server::runtime {
template <class T>
class AsyncMutex;
}

namespace orrvik_core::identity {
struct Allowlist;
}
namespace orrvik_server::transport::endpoint {
class Shared;
}  // namespace orrvik_server::transport::endpoint

namespace orrvik_server::rcon {

using orrvik_core::identity::PlayerUuid;
using orrvik_core::session::registry::IdentityRegistry;
using orrvik_core::identity::Allowlist;

/// The simulation's tick figures, each read atomically on its own.
struct TickFigures {
  std::uint64_t ticks = 0;       // ticks run so far
  std::uint64_t dropped = 0;     // ticks dropped in total
  std::uint64_t slowest_us = 0;  // the slowest tick, microseconds
};

/// The running engine as the console sees it. Every member may be called from any
/// runtime thread at any time.
class Engine {
 public:
  virtual ~Engine() = default;

  // ---- The simulation's control block ----

  virtual TickFigures tick_figures() const = 0;
  /// Raises the save-request flag; the next tick saves the dirty chunks.
  virtual void request_save() = 0;
  /// Raises the stop flag, the one `ServerHandle::shutdown` raises. The engine ends on
  /// its own from there (the endpoint watches the flag); the caller waits for nothing.
  virtual void request_stop() = 0;
  virtual bool stop_requested() const = 0;

  // ---- The endpoint ----

  /// (player, display name) of the players online, in ascending player order.
  virtual std::vector<std::pair<PlayerUuid, std::string>> online_players() const = 0;
  virtual std::uint32_t player_limit() const = 0;
  /// Offers a kick to every connection; the one serving `player` disconnects it with
  /// `reason`. False when no connection listens for kicks.
  virtual bool kick(const PlayerUuid& player, std::string reason) = 0;
  /// The identity registry, behind the asynchronous mutex the serve tasks share.
  virtual runtime::AsyncMutex<IdentityRegistry>& identities() = 0;
  /// A copy of the allowlist, taken under its read lock.
  virtual Allowlist allowlist() const = 0;
  /// Runs `change` on the allowlist under its write lock.
  virtual void change_allowlist(const std::function<void(Allowlist&)>& change) = 0;
};

/// The endpoint's part of `Engine`, answered from the shared state; the control block's
/// part is left to the class that owns the control block.
class SharedEngine : public Engine {
 public:
  explicit SharedEngine(std::shared_ptr<transport::endpoint::Shared> shared);

  std::vector<std::pair<PlayerUuid, std::string>> online_players() const override;
  std::uint32_t player_limit() const override;
  bool kick(const PlayerUuid& player, std::string reason) override;
  runtime::AsyncMutex<IdentityRegistry>& identities() override;
  Allowlist allowlist() const override;
  void change_allowlist(const std::function<void(Allowlist&)>& change) override;

  const std::shared_ptr<transport::endpoint::Shared>& shared() const { return shared_; }

 private:
  std::shared_ptr<transport::endpoint::Shared> shared_;
};

}  // namespace orrvik_server::rcon
