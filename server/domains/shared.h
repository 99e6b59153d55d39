// The domain service scripts reach: makes instances of templates, places them, gives
// domains a sky of their own, and dooms instances, whose destruction the tick carries out
// between ticks (a domain may only disappear when nothing is in it).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/log.h"
#include "core/base/poisonable.h"
#include "core/world/domain_access.h"

namespace orrvik_server::transport::endpoint {
struct SharedDomains;
}

namespace orrvik_server::domains {

/// The logging target of the domain service and of the tick's domain steps.
inline constexpr orrvik_core::log::Target kDomainsTarget{"orrvik_server::domains"};

/// Run-time domain requests over the world's registry, shared with the tick. Never raises:
/// a refusal answers none or false.
class Shared final : public orrvik_core::domain::Access {
 public:
  /// `registry` is the same registry (and lock) the serve tasks read.
  explicit Shared(std::shared_ptr<transport::endpoint::SharedDomains> registry);

  /// `create_at` with no placement.
  std::expected<std::string, orrvik_core::domain::DomainError> create(
      std::string_view template_id, std::string_view key) override;
  /// Makes the instance "template/key" (or finds it, its placement kept) under the write
  /// lock and sets `changed`. Errors: the registry's refusal (the calling mod's function
  /// tells of it).
  std::expected<std::string, orrvik_core::domain::DomainError> create_at(
      std::string_view template_id, std::string_view key,
      std::optional<orrvik_core::sky::UniversalPos> placement) override;
  /// The instance's placement, else its template's position, else the domain's own.
  std::optional<orrvik_core::sky::UniversalPos> position_of(std::string_view id) override;
  /// Sets (none: clears) a live domain's sky override; sets `changed` when accepted.
  bool set_sky(std::string_view id, std::optional<orrvik_core::domain::DomainSky> sky) override;
  /// Queues a created instance for destruction by the tick and sets `changed`; false for
  /// anything else (registered domains, templates, restored orphans, unknown ids).
  bool destroy(std::string_view id) override;
  /// True for a registered non-template, a created instance and a restored orphan.
  bool exists(std::string_view id) override;

  /// The doomed ids in request order; the list is left empty (empty when poisoned).
  std::vector<std::string> take_doomed();

  /// Set whenever an instance was made, a destruction queued or a sky changed; the tick
  /// swaps it to false when it saves the domain state.
  std::atomic<bool>& changed() { return changed_; }
  /// The registry with its lock.
  const std::shared_ptr<transport::endpoint::SharedDomains>& registry() const { return registry_; }

 private:
  std::shared_ptr<transport::endpoint::SharedDomains> registry_;
  orrvik_core::Poisonable<std::vector<std::string>> doomed_;  // in request order
  std::atomic<bool> changed_{false};
};

}  // namespace orrvik_server::domains
