// The per-material tint rows the world shader reads and the per-column biome colours with
// their corner blends. Host-side logic only: the renderer uploads what this builds.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/world/coords.h"

namespace orrvik_core::proto {
struct MaterialDef;
}

namespace client::render {

/// One material's row of "material-tints", 48 bytes.
struct MaterialTintRow {
  std::array<float, 4> params{0, 0, 0, 0};  // strength, period, sway, opacity + 1 (0: none)
  std::array<float, 4> low{1, 1, 1, 0};
  std::array<float, 4> high{1, 1, 1, 0};

  bool operator==(const MaterialTintRow&) const = default;
};
static_assert(sizeof(MaterialTintRow) == 48);

inline constexpr float kSwayAmplitude = 1.0f / 12.0f;  // blocks

using FluidOpacities = std::vector<std::pair<std::uint16_t, float>>;

struct TintRows {
  std::vector<MaterialTintRow> rows;
  bool tint_any = false;
  bool sway_any = false;
};

/// The rows of a material table, with the remembered fluid opacities applied.
TintRows tint_rows(std::span<const orrvik_core::proto::MaterialDef> materials,
                   std::span<const std::pair<std::uint16_t, float>> opacities);
/// Clears every row's opacity and sets the given ones, growing the rows as needed.
void apply_fluid_opacity(std::vector<MaterialTintRow>& rows,
                         std::span<const std::pair<std::uint16_t, float>> opacities);

using Column = std::pair<std::int32_t, std::int32_t>;     // chunk x, z
using CornerTints = std::array<std::array<float, 4>, 4>;  // (x,z), (x+1,z), (x,z+1), (x+1,z+1)

/// Columns kept each way around the camera's column by the renderer's column-keyed copies
/// (tints, place fog): the place fog grid's half side, twice the widest view a server grants.
inline constexpr std::int64_t kColumnReach = 64;
/// Most columns each such copy holds: the reach's square around the camera and around the
/// place it is sent to next (a teleport's chunks arrive before the camera moves there).
inline constexpr std::size_t kMaxColumns =
    2 * static_cast<std::size_t>((2 * kColumnReach + 1) * (2 * kColumnReach + 1));

/// Whether `column` lies within `kColumnReach` of `centre` on both axes.
bool within_reach(Column column, Column centre);

/// Drops the entries of a column-keyed map beyond the reach of `centre`.
template <class Map>
void drop_beyond_reach(Map& map, Column centre) {
  std::erase_if(map, [&](const auto& entry) { return !within_reach(entry.first, centre); });
}

/// Whether a column-keyed map has room for `key`: a held key always; a new one while the map
/// is under `kMaxColumns`, after dropping what lies beyond the reach of `centre` if needed.
template <class Map>
bool room_for_column(Map& map, Column key, const std::optional<Column>& centre) {
  if (map.size() < kMaxColumns || map.contains(key)) return true;
  if (centre) drop_beyond_reach(map, *centre);
  return map.size() < kMaxColumns;
}

/// The colours the server gave chunk columns, and the cache of their corner blends, kept
/// within reach of the camera (a server may send columns far and wide).
struct ColumnTints {
  std::map<Column, std::array<std::uint8_t, 3>> tints;
  std::map<Column, CornerTints> corners;
  /// The camera's column at the last `keep_near`.
  std::optional<Column> centre;
  /// A column beyond the centre's reach was set since the last `keep_near`.
  bool stray = false;

  /// Records a column's colour; a change drops the cached corners of the 3 × 3 columns
  /// around it. A new column past `kMaxColumns` (those beyond reach dropped) is ignored.
  void set(orrvik_core::ChunkPos pos, std::array<std::uint8_t, 3> colour);
  /// Drops the columns beyond the reach of `camera` when the camera's column moved or a
  /// column beyond it was set.
  void keep_near(Column camera);
  /// The cached corners of a column, computed when missing.
  const CornerTints& corners_of(Column column);
  /// Moves every column (and the centre) by (dx, dz) and empties the corner cache.
  void shift(std::int32_t dx, std::int32_t dz);
  void clear();
};

/// The mean of the four columns meeting at corner (x, z), each colour / 128 or 1 untinted.
std::array<float, 3> corner_tint_of(const ColumnTints& tints, std::int32_t x, std::int32_t z);

}  // namespace client::render
