// The text of a storage quota refusal.
#include "core/world/storage_access.h"

#include <fmt/format.h>

namespace orrvik_core::storage {

std::string QuotaExceeded::message() const {
  return fmt::format(
      "storage.set: refused: the mod's storage would hold {} bytes in {} keys, past its quota "
      "of {} bytes and {} keys; nothing was stored",
      would.bytes, would.keys, limit.bytes, limit.keys);
}

}  // namespace orrvik_core::storage
