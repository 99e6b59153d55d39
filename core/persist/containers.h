// Container records: inventories that belong to the world (chests, furnaces, hoppers),
// one `containers` row each, keyed by the name the mod chose.
//
//   data = format u8 (2) | StoredContainerOf<StoredStack>
//   StoredContainerOf = slots [opt stack]
//
// Materials are stored by world id. A stack the world cannot name is left out and
// counted, never an error. Format 1 (stacks without `cells`) is read too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/fields.h"
#include "core/inventory/slots.h"
#include "core/persist/cutcells.h"
#include "core/persist/idmap.h"

namespace orrvik_core::persist::containers {

/// The format this build writes (the first byte of `data` and the row's `version`).
inline constexpr std::uint8_t kCurrentFormat = 2;
/// The slots of a container whose size the world layer does not know.
inline constexpr std::size_t kDefaultSlots = 256;

namespace container_error {
/// A format byte other than 1 and 2.
struct UnsupportedVersion {
  std::uint8_t version;  // the format byte
  std::string message() const;
};
/// A payload that does not read as its format's records.
struct Undecodable {
  std::uint8_t version;  // the format byte
  std::string message() const;
};
}  // namespace container_error

/// The refusal of a stored container record.
struct ContainerError : ErrorOf<container_error::UnsupportedVersion, container_error::Undecodable> {
  using ErrorOf::ErrorOf;
};

/// Format 2's stack record (the same as the players' current one).
using StoredStack = cutcells::StoredStack;
/// Format 1's stack record: no `cells`.
using StoredStackV1 = cutcells::StoredStackNoCells;

/// One stored container, with stack records of one format.
template <class S>
struct StoredContainerOf {
  std::vector<std::optional<S>> slots;  // one per slot position; an empty slot is absent

  static constexpr Fields<&StoredContainerOf::slots> fields{};
};

/// A saved record: the payload (without the format byte) and the stacks left out.
struct Encoded {
  std::vector<std::uint8_t> payload;  // StoredContainerOf<StoredStack>
  std::uint32_t dropped = 0;          // stacks whose material has no world id
};

/// A restored container: its view and the stored stacks that were not restored.
struct Decoded {
  inventory::View view;    // named after the container
  std::uint32_t lost = 0;  // stored stacks not restored
};

/// The payload of a container's slots (the view's name is not stored). Cannot fail.
Encoded encode(const inventory::View& view, const MaterialMap& map);

/// The container `name` of `slot_count` slots from `payload` (format `version`). Errors:
/// `UnsupportedVersion` for a format other than 1 and 2 (nothing is read); `Undecodable`
/// when the payload does not read. Bytes after it are ignored.
[[nodiscard]] std::expected<Decoded, ContainerError> decode(std::uint8_t version,
                                                            std::span<const std::uint8_t> payload,
                                                            std::string_view name,
                                                            std::size_t slot_count,
                                                            const MaterialMap& map);

}  // namespace orrvik_core::persist::containers
