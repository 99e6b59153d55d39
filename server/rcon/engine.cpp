// The endpoint's part of the console's view of the engine, over the shared state.
#include "server/rcon/engine.h"

#include <mutex>
#include <shared_mutex>

#include "server/endpoint/shared.h"

namespace orrvik_server::rcon {

// Forwards the console's calls to the endpoint state it shares ownership of. The allowlist is the
// one part locked here: readers copy it under a shared lock, changes run under an exclusive one.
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

// Hands out the mutex, not a locked registry; callers await the lock themselves.
runtime::AsyncMutex<IdentityRegistry>& SharedEngine::identities() {
  return shared_->identities();
}

Allowlist SharedEngine::allowlist() const {
  std::shared_lock lock(shared_->allowlist_lock);
  // The copy is made before the lock is released.
  return shared_->allowlist;
}

// `change` runs under the exclusive lock, so it must not call back into either allowlist method,
// which would lock again on the same thread, nor keep the reference.
void SharedEngine::change_allowlist(const std::function<void(Allowlist&)>& change) {
  std::unique_lock lock(shared_->allowlist_lock);
  change(shared_->allowlist);
}

}  // namespace orrvik_server::rcon
