// A domain service that makes nothing and knows no domain: the base of test fakes that
// answer only the operations their test is about.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/domain_access.h"

namespace orrvik_core::testing {

class RefusingDomains : public domain::Access {
 public:
  std::expected<std::string, domain::DomainError> create(std::string_view template_id,
                                                         std::string_view key) override {
    return create_at(template_id, key, std::nullopt);
  }
  std::expected<std::string, domain::DomainError> create_at(
      std::string_view template_id, std::string_view,
      std::optional<sky::UniversalPos>) override {
    return std::unexpected(domain::domain_error::NoSuchDomain{std::string(template_id)});
  }
  std::optional<sky::UniversalPos> position_of(std::string_view) override { return std::nullopt; }
  bool set_sky(std::string_view, std::optional<domain::DomainSky>) override { return false; }
  bool destroy(std::string_view) override { return false; }
  bool exists(std::string_view) override { return false; }
};

}  // namespace orrvik_core::testing
