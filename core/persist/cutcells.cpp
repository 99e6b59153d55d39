/*
 * Converts stacks between the engine's runtime material ids and a world's stored ids, using the
 * `MaterialMap` the caller supplies. Slot lists go through `freeze_all` or `thaw_all`, which
 * convert one stack at a time with `freeze` or `thaw`; those hand the materials of a cut stack to
 * `to_world` or `to_runtime`. One id without a counterpart rejects its whole stack, and the list
 * keeps an empty entry in that position.
 */
#include "core/persist/cutcells.h"

#include <memory>

namespace orrvik_core::persist::cutcells {

std::optional<std::vector<WorldMaterialId>> to_world(const CellMaterials& cells,
                                                     const MaterialMap& map) {
  std::vector<WorldMaterialId> out(cells.begin(), cells.end());
  if (map.is_identity()) return out;
  for (auto& id : out) {
    // Air skips the map, so it is stored as 0 even in a world whose table gives air another id.
    if (id == material::kAir) continue;
    const auto world = map.to_world(id);
    if (!world) return std::nullopt;
    id = *world;
  }
  return out;
}

std::optional<CellMaterials> to_runtime(std::span<const WorldMaterialId> cells,
                                        const MaterialMap& map) {
  CellMaterials out{};
  // Checked before the loop, which indexes `cells` by the positions of `out`.
  if (cells.size() != out.size()) return std::nullopt;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (cells[i] == 0 || map.is_identity()) {
      out[i] = cells[i];
      continue;
    }
    const auto runtime = map.to_runtime(cells[i]);
    if (!runtime) return std::nullopt;
    out[i] = *runtime;
  }
  return out;
}

std::optional<StoredStack> freeze(const inventory::Stack& stack, const MaterialMap& map) {
  const auto material = map.to_world(stack.material);
  if (!material) return std::nullopt;
  StoredStack out;
  out.material = *material;
  out.units = stack.units;
  if (!stack.shape.is_whole()) out.shape = stack.shape.cut_mask();
  out.detail = stack.detail;
  if (stack.cells) {
    out.cells = to_world(*stack.cells, map);
    // A stack whose cells fail to translate is rejected whole, not stored without them.
    if (!out.cells) return std::nullopt;
  }
  return out;
}

std::optional<inventory::Stack> thaw(const StoredStack& stored, const MaterialMap& map) {
  std::optional<inventory::Stack> out;
  if (stored.cells) {
    const auto cells = to_runtime(*stored.cells, map);
    if (!cells) return std::nullopt;
    // The stored material and shape are not trusted: both follow from the cells.
    out = inventory::Stack::of_cells(*cells, stored.units);
  } else {
    const auto material = map.to_runtime(stored.material);
    if (!material || *material == material::kAir || stored.units == 0) return std::nullopt;
    out.emplace();
    out->material = *material;
    out->units = stored.units;
    // A full or empty mask is a whole block.
    const std::uint32_t mask = stored.shape.value_or(0) & kAllCells;
    // An absent shape counts as an empty mask, and so does one whose only bits lie outside
    // `kAllCells`; the stack then keeps its default shape.
    if (mask != 0 && mask != kAllCells) out->shape = inventory::StackShape::cut(mask);
  }
  if (out) out->detail = stored.detail;
  return out;
}

std::vector<std::optional<StoredStack>> freeze_all(
    std::span<const std::optional<inventory::Stack>> slots, const MaterialMap& map,
    std::uint32_t& dropped) {
  std::vector<std::optional<StoredStack>> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    if (!slot) {
      out.emplace_back();
      continue;
    }
    out.push_back(freeze(*slot, map));
    // Only failures count: a stack that converts, an empty slot and a stack of an unmapped
    // material give three entries, the last two empty, and add 1.
    if (!out.back()) ++dropped;
  }
  return out;
}

std::vector<std::optional<inventory::Stack>> thaw_all(
    std::span<const std::optional<StoredStack>> slots, const MaterialMap& map,
    std::uint32_t& lost) {
  std::vector<std::optional<inventory::Stack>> out;
  out.reserve(slots.size());
  for (const auto& slot : slots) {
    if (!slot) {
      out.emplace_back();
      continue;
    }
    out.push_back(thaw(*slot, map));
    // Adds to the caller's value, so one counter can run across several lists.
    if (!out.back()) ++lost;
  }
  return out;
}

std::vector<std::uint8_t> with_format(std::uint8_t format, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> data;
  data.reserve(payload.size() + 1);
  data.push_back(format);
  data.insert(data.end(), payload.begin(), payload.end());
  return data;
}

}  // namespace orrvik_core::persist::cutcells
