// Stacks between the running engine and the world's stored ids: the 27 per-cell
// materials of a cut stack translated both ways, and the stack record that player and
// container records share (with `freeze` and `thaw` between it and a runtime `Stack`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/base/fields.h"
#include "core/world/block.h"
#include "core/inventory/stack.h"
#include "core/persist/idmap.h"

namespace orrvik_core::persist::cutcells {

/// A stack's attached detail as stored: a length, then its bytes.
using StoredDetail = std::vector<std::uint8_t>;

/// The stack record of player and container records, current form:
///
///   material u16 | units u32 | shape opt u32 | detail opt bytes | cells opt [u16]
struct StoredStack {
  WorldMaterialId material = 0;                       // world id (lowest non-air cell)
  std::uint32_t units = 0;                            // the stack's count
  std::optional<std::uint32_t> shape;                 // cut mask as the stack held it
  std::optional<StoredDetail> detail;                 // attached detail
  std::optional<std::vector<WorldMaterialId>> cells;  // 27 world ids, 0 for air

  static constexpr Fields<&StoredStack::material, &StoredStack::units, &StoredStack::shape,
                          &StoredStack::detail, &StoredStack::cells>
      fields{};
  bool operator==(const StoredStack&) const = default;
};

/// The stack record without `cells` (players' format 2, containers' format 1).
struct StoredStackNoCells {
  WorldMaterialId material = 0;        // world id
  std::uint32_t units = 0;             // the stack's count
  std::optional<std::uint32_t> shape;  // cut mask
  std::optional<StoredDetail> detail;  // attached detail

  static constexpr Fields<&StoredStackNoCells::material, &StoredStackNoCells::units,
                          &StoredStackNoCells::shape, &StoredStackNoCells::detail>
      fields{};
};

/// The stack record without `detail` and `cells` (players' format 1).
struct StoredStackNoDetail {
  WorldMaterialId material = 0;        // world id
  std::uint32_t units = 0;             // the stack's count
  std::optional<std::uint32_t> shape;  // cut mask

  static constexpr Fields<&StoredStackNoDetail::material, &StoredStackNoDetail::units,
                          &StoredStackNoDetail::shape>
      fields{};
};

/// A stack record in the current form; the fields its format lacks are absent.
inline StoredStack upgraded(const StoredStack& s) {
  return s;
}
inline StoredStack upgraded(const StoredStackNoCells& s) {
  return {s.material, s.units, s.shape, s.detail, std::nullopt};
}
inline StoredStack upgraded(const StoredStackNoDetail& s) {
  return {s.material, s.units, s.shape, std::nullopt, std::nullopt};
}
/// Stored slot positions in the current form, every position kept.
template <class S>
std::vector<std::optional<StoredStack>> upgraded(std::vector<std::optional<S>> slots) {
  if constexpr (std::is_same_v<S, StoredStack>) {
    return slots;
  } else {
    std::vector<std::optional<StoredStack>> out;
    out.reserve(slots.size());
    for (const auto& slot : slots) {
      if (slot) {
        out.push_back(upgraded(*slot));
      } else {
        out.emplace_back();
      }
    }
    return out;
  }
}

/// The world ids of 27 runtime cell materials (air stays 0), or none when one of them
/// has no world id.
std::optional<std::vector<WorldMaterialId>> to_world(const CellMaterials& cells,
                                                     const MaterialMap& map);

/// The runtime ids of stored cell materials (0 stays 0), or none when there are not
/// exactly 27 or one has no runtime id.
std::optional<CellMaterials> to_runtime(std::span<const WorldMaterialId> cells,
                                        const MaterialMap& map);

/// The stored form of a runtime stack, or none when its material or one of its cells has
/// no world id (the caller counts it as left out).
std::optional<StoredStack> freeze(const inventory::Stack& stack, const MaterialMap& map);

/// The runtime stack of a stored one, or none when it names a material this world lacks,
/// its cells are not 27, it holds no units, or it is air. Never fails; callers count the
/// stacks it gives none for.
std::optional<inventory::Stack> thaw(const StoredStack& stored, const MaterialMap& map);

/// `freeze` of every slot position in order; a stack that does not freeze is written
/// empty and adds 1 to `dropped`.
std::vector<std::optional<StoredStack>> freeze_all(
    std::span<const std::optional<inventory::Stack>> slots, const MaterialMap& map,
    std::uint32_t& dropped);

/// `thaw` of every stored position in order; a stack that does not thaw becomes an empty
/// position and adds 1 to `lost`.
std::vector<std::optional<inventory::Stack>> thaw_all(
    std::span<const std::optional<StoredStack>> slots, const MaterialMap& map, std::uint32_t& lost);

/// A player or container row's `data`: the format byte, then the payload.
std::vector<std::uint8_t> with_format(std::uint8_t format, std::span<const std::uint8_t> payload);

}  // namespace orrvik_core::persist::cutcells
