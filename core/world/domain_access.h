// The domain service scripts create, place, dress and destroy domains through.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/domain.h"
#include "core/world/sky.h"

namespace orrvik_core::domain {

/// Domains at run time. Held in the script VM's domain slot.
class Access {
 public:
  virtual ~Access() = default;
  /// `create_at` with no placement.
  [[nodiscard]] virtual std::expected<std::string, DomainError> create(std::string_view template_id,
                                                                       std::string_view key) = 0;
  /// Makes (or finds) the instance "template/key"; answers its id. The caller tells of a
  /// refusal: it knows which mod asked.
  /// Errors: the registry's refusal.
  [[nodiscard]] virtual std::expected<std::string, DomainError> create_at(
      std::string_view template_id, std::string_view key,
      std::optional<sky::UniversalPos> placement) = 0;
  /// Where the domain sits in the universe.
  virtual std::optional<sky::UniversalPos> position_of(std::string_view id) = 0;
  /// Sets (none: clears) the domain's sky; true when accepted.
  virtual bool set_sky(std::string_view id, std::optional<DomainSky> sky) = 0;
  /// Dooms a created instance; true when it is one.
  virtual bool destroy(std::string_view id) = 0;
  /// Whether the domain is live.
  virtual bool exists(std::string_view id) = 0;
};

}  // namespace orrvik_core::domain
