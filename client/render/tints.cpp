/*
 * Builds the material rows, indexed directly by material id, and keeps the biome colours of chunk
 * columns with a lazily filled cache of their corner blends. `set` stores a colour and erases the
 * blends it feeds; `corners_of` computes a missing blend from the stored colours when it is next
 * asked for. Both maps are bounded by `kMaxColumns` and swept around the camera by `keep_near`.
 */
#include "client/render/tints.h"

#include <algorithm>

#include "core/proto/records.h"

namespace client::render {

namespace {
// 128 is the neutral level: it gives 1.0, while 64 gives 0.5 and 255 about 1.99, so a colour can
// brighten as well as darken.
std::array<float, 4> colour4(const std::array<std::uint8_t, 3>& c) {
  return {c[0] / 128.0f, c[1] / 128.0f, c[2] / 128.0f, 0};
}
}  // namespace

void apply_fluid_opacity(std::vector<MaterialTintRow>& rows,
                         std::span<const std::pair<std::uint16_t, float>> opacities) {
  // Clearing first drops the opacity of a fluid absent from the new list.
  for (auto& r : rows) r.params[3] = 0;
  if (rows.empty()) rows.emplace_back();
  for (const auto& [id, o] : opacities) {
    if (id >= rows.size()) rows.resize(std::size_t{id} + 1);
    // Stored one higher so that a fully clear fluid (opacity 0, stored 1) differs from a row with
    // none (0).
    rows[id].params[3] = o + 1;
  }
}

TintRows tint_rows(std::span<const orrvik_core::proto::MaterialDef> materials,
                   std::span<const std::pair<std::uint16_t, float>> opacities) {
  TintRows out;
  std::size_t n = 1;
  // Sized by the largest id, not the count: ids 2 and 5 give six rows, the gaps keeping defaults.
  for (const auto& m : materials) n = std::max(n, std::size_t{m.id} + 1);
  out.rows.resize(n);
  for (const auto& m : materials) {
    auto& row = out.rows[m.id];
    if (m.tint) {
      row.params[0] = m.tint->strength / 255.0f;
      row.params[1] = static_cast<float>(std::max<std::uint16_t>(m.tint->scale, 1));
      row.low = colour4(m.tint->low);
      row.high = colour4(m.tint->high);
      out.tint_any = true;
    }
    if (m.sway) {
      row.params[2] = kSwayAmplitude;
      out.sway_any = true;
    }
  }
  for (const auto& [id, o] : opacities) {
    if (id >= out.rows.size()) out.rows.resize(std::size_t{id} + 1);
    out.rows[id].params[3] = o + 1;
  }
  return out;
}

bool within_reach(Column column, Column centre) {
  // The 64-bit differences cannot overflow, even for columns at opposite ends of the 32-bit range.
  const auto near = [](std::int64_t a, std::int64_t b) {
    return a - b <= kColumnReach && b - a <= kColumnReach;
  };
  return near(column.first, centre.first) && near(column.second, centre.second);
}

void ColumnTints::set(orrvik_core::ChunkPos pos, std::array<std::uint8_t, 3> colour) {
  const Column key{pos.x, pos.z};
  if (!room_for_column(tints, key, centre)) return;
  // Makes the next `keep_near` sweep even if the camera stays in its column.
  if (centre && !within_reach(key, *centre)) stray = true;
  auto [it, inserted] = tints.try_emplace(key, colour);
  if (!inserted) {
    if (it->second == colour) return;
    it->second = colour;
  }
  // A column's four corners draw on its eight neighbours too, so a new colour makes the blends of
  // the whole 3 × 3 block stale.
  for (std::int64_t dx = -1; dx <= 1; ++dx)
    for (std::int64_t dz = -1; dz <= 1; ++dz) {
      const std::int64_t x = pos.x + dx, z = pos.z + dz;
      if (x < INT32_MIN || x > INT32_MAX || z < INT32_MIN || z > INT32_MAX) continue;
      corners.erase(Column{static_cast<std::int32_t>(x), static_cast<std::int32_t>(z)});
    }
}

std::array<float, 3> corner_tint_of(const ColumnTints& tints, std::int32_t x, std::int32_t z) {
  std::array<float, 3> sum{0, 0, 0};
  for (std::int64_t dx : {-1, 0})
    for (std::int64_t dz : {-1, 0}) {
      std::array<float, 3> c{1, 1, 1};
      const std::int64_t cx = x + dx, cz = z + dz;
      // Only the lower bound needs a check, as the offsets are never positive.
      if (cx >= INT32_MIN && cz >= INT32_MIN) {
        auto it = tints.tints.find({static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cz)});
        if (it != tints.tints.end())
          c = {it->second[0] / 128.0f, it->second[1] / 128.0f, it->second[2] / 128.0f};
      }
      for (int i = 0; i < 3; ++i) sum[i] += c[i];
    }
  // One column at 64 among three untinted ones gives (0.5 + 3) / 4 = 0.875.
  return {sum[0] / 4, sum[1] / 4, sum[2] / 4};
}

// The returned reference lasts until its entry is erased, which `set`, `keep_near`, `shift`,
// `clear` or a later miss at the bound can do.
const CornerTints& ColumnTints::corners_of(Column column) {
  auto it = corners.find(column);
  if (it != corners.end()) return it->second;
  CornerTints c{};
  const auto [x, z] = column;
  const std::int32_t x1 = x == INT32_MAX ? x : x + 1;  // the far edge of the grid repeats
  const std::int32_t z1 = z == INT32_MAX ? z : z + 1;
  const std::array<Column, 4> at{Column{x, z}, Column{x1, z}, Column{x, z1}, Column{x1, z1}};
  for (int i = 0; i < 4; ++i) {
    const auto t = corner_tint_of(*this, at[i].first, at[i].second);
    c[i] = {t[0], t[1], t[2], 0};
  }
  // A cache: at the columns' bound it starts again rather than grow.
  if (corners.size() >= kMaxColumns) corners.clear();
  return corners.emplace(column, c).first->second;
}

void ColumnTints::keep_near(Column camera) {
  if (centre == camera && !stray) return;
  centre = camera;
  stray = false;
  drop_beyond_reach(tints, camera);
  drop_beyond_reach(corners, camera);
}

void ColumnTints::shift(std::int32_t dx, std::int32_t dz) {
  // Unsigned addition wraps instead of overflowing, and distinct columns stay distinct.
  const auto moved_by = [&](Column k) {
    return Column{static_cast<std::int32_t>(std::uint32_t(k.first) + std::uint32_t(dx)),
                  static_cast<std::int32_t>(std::uint32_t(k.second) + std::uint32_t(dz))};
  };
  std::map<Column, std::array<std::uint8_t, 3>> moved;
  for (const auto& [k, v] : tints) moved.emplace(moved_by(k), v);
  tints = std::move(moved);
  corners.clear();
  if (centre) centre = moved_by(*centre);
}

void ColumnTints::clear() {
  tints.clear();
  corners.clear();
  centre.reset();
  stray = false;
}

}  // namespace client::render
