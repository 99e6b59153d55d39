// The endpoint's part of the console's view of the engine, over the shared state.
#include "server/rcon/engine.h"

#include <mutex>
#include <shared_mutex>

#include "server/transport/shared.h"

namespace orrvik_server::rcon {

SharedEngine::SharedEngine(std::shared_ptr<transport::endpoint::Shared> shared)
    : shared_(std::move(shared)) {}

std::vector<std::pair<PlayerUuid, std::string>> SharedEngine::online_players() const {
  return shared_->online_players();
}

std::uint32_t SharedEngine::player_limit() const {
  return shared_->max_players;
}

bool SharedEngine::kick(const PlayerUuid& player, std::string reason) {
  return shared_->kick(player, std::move(reason));
}

runtime::AsyncMutex<IdentityRegistry>& SharedEngine::identities() {
  return shared_->identities();
}

Allowlist SharedEngine::allowlist() const {
  std::shared_lock lock(shared_->allowlist_lock);
  return shared_->allowlist;
}

void SharedEngine::change_allowlist(const std::function<void(Allowlist&)>& change) {
  std::unique_lock lock(shared_->allowlist_lock);
  change(shared_->allowlist);
}

TickFigures ControlEngine::tick_figures() const {
  return {control_->ticks.load(std::memory_order_relaxed),
          control_->dropped_ticks.load(std::memory_order_relaxed),
          control_->worst_tick_micros.load(std::memory_order_relaxed)};
}

void ControlEngine::request_save() { control_->save_requested.store(true, std::memory_order_release); }

void ControlEngine::request_stop() {
  control_->stop_asked.store(true, std::memory_order_release);
  control_->stop.store(true, std::memory_order_release);
}

bool ControlEngine::stop_requested() const { return control_->stop.load(std::memory_order_acquire); }

}  // namespace orrvik_server::rcon
