// The storage service scripts reach their mod's persistent key/value store through.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/world/storage.h"

namespace orrvik_core::storage {

/// Mods' stores. Held in the script VM's storage slot.
class Access {
 public:
  virtual ~Access() = default;
  /// The value of `key` in the mod's store.
  virtual std::optional<Value> get(std::string_view mod_id, std::string_view key) = 0;
  /// Sets `key` (none removes it).
  virtual void set(std::string_view mod_id, std::string_view key, std::optional<Value> value) = 0;
  /// The mod's keys beginning with `prefix`.
  virtual std::vector<std::string> keys(std::string_view mod_id, std::string_view prefix) = 0;
};

}  // namespace orrvik_core::storage
