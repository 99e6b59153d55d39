// A plan: a mod's saved copy of a box of the world, with its own palette of material
// names (so it survives a change of material ids) and one entry per material part of a block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/error.h"
#include "core/base/fields.h"

namespace orrvik_core::proto {
class Writer;
class Reader;
}  // namespace orrvik_core::proto

namespace orrvik_core::plan {

/// The most entries a plan records through `Plan::set`.
inline constexpr std::size_t kMaxEntries = 65'536;
/// The most material names a plan's palette holds through `Plan::set`.
inline constexpr std::size_t kMaxNames = 65'536;

/// One recorded entry: the cells of one block filled with one material.
struct PlanEntry {
  std::uint32_t index = 0;  // block index in the box: (z·sy + y)·sx + x
  std::uint16_t slot = 0;   // position of the material's name in `Plan::names`
  std::uint32_t mask = 0;   // the block's cells with that material, bit = cell index (0 to 26)

  static constexpr Fields<&PlanEntry::index, &PlanEntry::slot, &PlanEntry::mask> fields{};
  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

/// An entry as read back, with its block's position in the box.
struct PlanCell {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t z = 0;
  std::uint16_t slot = 0;  // position of the material's name in `Plan::names`
  std::uint32_t mask = 0;  // cells of the block filled with that material

  friend bool operator==(const PlanCell&, const PlanCell&) = default;
};

/// The longest side, in blocks, of a box a capture copies out of the world.
inline constexpr std::uint32_t kMaxCaptureSide = 64;

/// A plan refusal: of `Plan::set`, or of a capture out of the world. The kinds stand in
/// code order (the variant index is the code the Lua side turns into its reason text).
namespace plan_error {
/// 0: a side of the captured box is longer than `kMaxCaptureSide`.
struct TooBig {
  std::string axis;      // "x", "y" or "z": the first axis found too long
  std::uint32_t length;  // the side length in blocks, saturated at 2^32 - 1
  std::string message() const;
};
/// 1: the plan already holds `kMaxEntries` entries.
struct TooManyBlocks {
  std::string message() const;
};
/// 2: the position lies outside the plan's box.
struct OutOfBox {
  std::array<std::uint16_t, 3> position;  // the refused x, y, z
  std::array<std::uint16_t, 3> size;      // the box's sx, sy, sz
  std::string message() const;
};
/// 3: the material is new to the plan and its palette already names `kMaxNames` materials.
struct PaletteFull {
  std::string message() const;
};
/// 4: no world is lent to read from.
struct NoWorld {
  std::string message() const;
};
/// 5: a block of the box lies in a chunk that is not resident.
struct NotLoaded {
  std::array<std::int32_t, 3> position;  // the first such block in visiting order
  std::string message() const;
};
}  // namespace plan_error

struct PlanError : ErrorOf<plan_error::TooBig, plan_error::TooManyBlocks, plan_error::OutOfBox,
                           plan_error::PaletteFull, plan_error::NoWorld, plan_error::NotLoaded> {
  using ErrorOf::ErrorOf;
  /// The refusal's code: its position in the list above.
  std::uint8_t code() const { return static_cast<std::uint8_t>(kind.index()); }
};

/// A box of blocks recorded by material name. Built empty with its size, filled with
/// `set`, then stored, loaded, tallied and stamped elsewhere.
///
/// Compact form (also the stored plan's content): sx, sy, sz as u16 varints; the names
/// as a counted list of texts; the entries as a counted list of (u32 index, u16 slot,
/// u32 mask) varints. Decoding refuses a box with a zero extent on any axis: no capture
/// makes one, so it is damaged data, and reading its cells would divide by zero.
struct Plan {
  std::array<std::uint16_t, 3> size{};  // the box's extent in blocks: sx, sy, sz
  std::vector<std::string> names;       // the palette; an entry's slot indexes it
  std::vector<PlanEntry> entries;       // in recorded order; several per block allowed

  /// Records the cells of `mask` in block (x, y, z) as `name`. A mask of 0 records
  /// nothing (but is still checked against the box). Errors, checked in this order:
  /// `plan_error::OutOfBox`, `plan_error::TooManyBlocks`, `plan_error::PaletteFull`; the plan
  /// is unchanged on failure.
  [[nodiscard]] std::expected<void, PlanError> set(std::uint16_t x, std::uint16_t y,
                                                   std::uint16_t z, std::string_view name,
                                                   std::uint32_t mask);

  /// Cells filled per material name (set bits of each mask), in name order. Entries
  /// whose slot names no material are skipped. Never fails.
  std::map<std::string, std::uint32_t> tally() const;

  /// The entries in recorded order as positions in the box, produced one at a time.
  /// A box with a zero extent on x or y yields nothing rather than dividing by zero.
  auto cells() const {
    const std::uint32_t sx = size[0];
    const std::uint32_t sy = size[1];
    const std::size_t readable = sx == 0 || sy == 0 ? 0 : entries.size();
    return entries | std::views::take(readable) |
           std::views::transform([sx, sy](const PlanEntry& e) {
             return PlanCell{static_cast<std::uint16_t>(e.index % sx),
                             static_cast<std::uint16_t>(e.index / sx % sy),
                             static_cast<std::uint16_t>(e.index / (sx * sy)), e.slot, e.mask};
           });
  }

  friend bool operator==(const Plan&, const Plan&) = default;

  /// The compact form's writer and reader (see above). `decode` fails the reader with
  /// `proto::decode_error::BadValue` for a zero extent, and with the codec's own errors otherwise.
  void encode(proto::Writer& w) const;
  static bool decode(proto::Reader& r, Plan& out);
};

}  // namespace orrvik_core::plan
