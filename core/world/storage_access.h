// The storage service scripts reach their mod's persistent key/value store through.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/world/storage.h"

namespace orrvik_core::storage {

/// What one mod's store holds, counted as its quota counts it.
struct Usage {
  std::uint64_t bytes = 0;  // every pair's `stored_bytes`
  std::uint64_t keys = 0;
  bool operator==(const Usage&) const = default;
};

/// A `set` refused because the store would pass its quota; nothing was stored.
struct QuotaExceeded {
  Usage would;  // what the store would have held
  Usage limit;  // the quota
  /// "storage.set: refused: the mod's storage would hold {bytes} bytes in {keys} keys,
  /// past its quota of {limit bytes} bytes and {limit keys} keys; nothing was stored".
  std::string message() const;
};

/// Mods' stores. Held in the script VM's storage slot.
class Access {
 public:
  virtual ~Access() = default;
  /// The value of `key` in the mod's store.
  virtual std::optional<Value> get(std::string_view mod_id, std::string_view key) = 0;
  /// Sets `key` (none removes it). Errors: `QuotaExceeded` when the change would grow the
  /// store past its quota (nothing changed).
  [[nodiscard]] virtual std::expected<void, QuotaExceeded> set(std::string_view mod_id,
                                                               std::string_view key,
                                                               std::optional<Value> value) = 0;
  /// Whether setting `key` to a value whose pair counts `bytes` would fit the mod's quota:
  /// asked before a long value is copied out of the script. Errors: the `QuotaExceeded`
  /// that `set` would answer.
  [[nodiscard]] virtual std::expected<void, QuotaExceeded> room(std::string_view mod_id,
                                                                std::string_view key,
                                                                std::uint64_t bytes) = 0;
  /// The mod's keys beginning with `prefix`.
  virtual std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) = 0;
};

}  // namespace orrvik_core::storage
