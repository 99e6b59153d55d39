// The domain service: registry requests under the registry's lock, destructions queued.
#include "server/domains/shared.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "server/endpoint/shared.h"

namespace orrvik_server::domains {

using orrvik_core::domain::DomainError;
using orrvik_core::domain::DomainSky;
using orrvik_core::sky::UniversalPos;

Shared::Shared(std::shared_ptr<transport::endpoint::SharedDomains> registry)
    : registry_(std::move(registry)) {}

std::expected<std::string, DomainError> Shared::create(std::string_view template_id,
                                                       std::string_view key) {
  return create_at(template_id, key, std::nullopt);
}

std::expected<std::string, DomainError> Shared::create_at(std::string_view template_id,
                                                          std::string_view key,
                                                          std::optional<UniversalPos> placement) {
  // The lambda ends the exclusive lock before the flag is touched. Finding an instance that
  // already exists also counts as success, so a repeated request costs at most one more save of
  // the domain state.
  auto made = [&] {
    std::unique_lock lock(registry_->lock);
    return registry_->registry.create_at(template_id, key, placement);
  }();
  if (made) changed_.store(true);
  return made;
}

std::optional<UniversalPos> Shared::position_of(std::string_view id) {
  std::shared_lock lock(registry_->lock);
  return registry_->registry.position_of(id);
}

bool Shared::set_sky(std::string_view id, std::optional<DomainSky> sky) {
  bool accepted = false;
  {
    std::unique_lock lock(registry_->lock);
    accepted = registry_->registry.set_sky(id, std::move(sky));
  }
  // A refused sky leaves the flag alone, so it causes no save.
  if (accepted) changed_.store(true);
  return accepted;
}

bool Shared::destroy(std::string_view id) {
  {
    // Only instances made from templates can go; the registry lock is released before the
    // doomed list is taken.
    std::shared_lock lock(registry_->lock);
    const auto instances = registry_->registry.instances();
    if (std::ranges::none_of(instances, [&](const auto& entry) { return entry.id == id; }))
      return false;
  }
  // Nothing holds the instance between the check above and this push, and the list isn't searched
  // for duplicates. An id queued twice, or gone by the time the tick reaches it, is refused there
  // by the registry and only logged.
  auto doomed = doomed_.lock();
  if (!doomed) return false;
  (*doomed)->emplace_back(id);
  changed_.store(true);
  return true;
}

bool Shared::exists(std::string_view id) {
  std::shared_lock lock(registry_->lock);
  const auto& registry = registry_->registry;
  // An orphan counts as existing here although `destroy` refuses it, because `destroy` looks only
  // among the created instances.
  return registry.spec(id).has_value() || registry.orphans().contains(id);
}

std::vector<std::string> Shared::take_doomed() {
  auto doomed = doomed_.lock();
  if (!doomed) return {};
  // Swapping under the lock hands over the whole batch at once; an id queued afterwards lands in
  // the fresh list and waits for the next call.
  return std::exchange(**doomed, {});
}

}  // namespace orrvik_server::domains
