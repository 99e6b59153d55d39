// The storage service: the scripts' `storage::Access` over the one `ModStorage` of the
// simulation behind its read-write lock. Reads take the read lock, `set` the write lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/poisonable.h"
#include "core/world/storage_access.h"
#include "server/storage/mod_storage.h"

namespace orrvik_server::storage {

/// The mods' stores, shared by the service and the simulation thread.
using SharedStorage = std::shared_ptr<orrvik_core::PoisonableRw<ModStorage>>;

/// The service handle. Never raises: a poisoned lock reads as none or an empty list and
/// drops a `set`; a `set` past the mod's quota answers its refusal.
class Shared final : public orrvik_core::storage::Access {
 public:
  explicit Shared(SharedStorage storage);

  std::optional<Value> get(std::string_view mod_id, std::string_view key) override;
  /// Errors: the store's `QuotaExceeded`.
  [[nodiscard]] std::expected<void, QuotaExceeded> set(std::string_view mod_id,
                                                       std::string_view key,
                                                       std::optional<Value> value) override;
  /// Errors: the store's `QuotaExceeded`.
  [[nodiscard]] std::expected<void, QuotaExceeded> room(std::string_view mod_id,
                                                        std::string_view key,
                                                        std::uint64_t bytes) override;
  /// Empty for a mod without a store.
  std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) override;

 private:
  SharedStorage storage_;
};

}  // namespace orrvik_server::storage
