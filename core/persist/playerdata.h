// Player slot records: a player's inventory between visits, one `players` row each.
//
//   data = format u8 (3) | StoredSlotsOf<StoredStack>
//   StoredSlotsOf  = views [StoredViewOf] | held opt stack
//   StoredViewOf   = name text | slots [opt stack]
//
// Materials are stored by world id. A stack the world cannot name is left out and
// counted, never an error. Formats 1 and 2 (older stack records) are read too.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/fields.h"
#include "core/inventory/slots.h"
#include "core/persist/cutcells.h"
#include "core/persist/idmap.h"

namespace orrvik_core::persist::playerdata {

/// The format this build writes (the first byte of `data` and the row's `version`).
inline constexpr std::uint8_t kCurrentFormat = 3;

namespace player_data_error {
/// A format byte other than 1, 2 and 3.
struct UnsupportedVersion {
  std::uint8_t version;  // the format byte
  std::string message() const;
};
/// A payload that does not read as its format's records.
struct Undecodable {
  std::uint8_t version;  // the format byte
  std::string message() const;
};
}  // namespace player_data_error

/// The refusal of a stored player record.
struct PlayerDataError
    : ErrorOf<player_data_error::UnsupportedVersion, player_data_error::Undecodable> {
  using ErrorOf::ErrorOf;
};

/// Format 3's stack record.
using StoredStack = cutcells::StoredStack;
/// Format 2's stack record: no `cells`.
using StoredStackV2 = cutcells::StoredStackNoCells;
/// Format 1's stack record: no `detail`, no `cells`.
using StoredStackV1 = cutcells::StoredStackNoDetail;

/// One stored view: its name and one optional stack per slot position.
template <class S>
struct StoredViewOf {
  std::string name;                     // for example "player:main"
  std::vector<std::optional<S>> slots;  // an empty slot is absent

  static constexpr Fields<&StoredViewOf::name, &StoredViewOf::slots> fields{};
};

/// One player's stored slots, with stack records of one format.
template <class S>
struct StoredSlotsOf {
  std::vector<StoredViewOf<S>> views;  // in the order of the slots' views
  std::optional<S> held;               // the stack on the cursor

  static constexpr Fields<&StoredSlotsOf::views, &StoredSlotsOf::held> fields{};
};

/// A saved record: the payload (without the format byte) and the stacks left out.
struct Encoded {
  std::vector<std::uint8_t> payload;  // StoredSlotsOf<StoredStack>
  std::uint32_t dropped = 0;          // stacks whose material has no world id
};

/// A restored record: the slots and the stored stacks that were not restored.
struct Decoded {
  inventory::Slots slots;  // the template with the stored views laid over it
  std::uint32_t lost = 0;  // stored stacks not restored
};

/// The payload of `slots`, every view and slot position in order. Cannot fail.
Encoded encode(const inventory::Slots& slots, const MaterialMap& map);

/// `template_slots` with the stored views and held stack of `payload` (format `version`)
/// laid over it. Errors: `UnsupportedVersion` for a format other than 1 to 3 (nothing is
/// read); `Undecodable` when the payload does not read. Bytes after it are ignored.
[[nodiscard]] std::expected<Decoded, PlayerDataError> decode(std::uint8_t version,
                                                             std::span<const std::uint8_t> payload,
                                                             const inventory::Slots& template_slots,
                                                             const MaterialMap& map);

}  // namespace orrvik_core::persist::playerdata
