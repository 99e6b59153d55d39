// The chunk buffer's fills that work from what it already holds: ground cover, a sea below
// one height, and a terraced body of fluid with lips. Fluid levels are computed in 64 bits and
// clamped to the chunk's 16 rows, so no level wraps, whatever the chunk's height.
#include <algorithm>
#include <cmath>
#include <optional>

#include "core/detgen/buffer.h"
#include "core/phys/body.h"

namespace orrvik_core::detgen::buffer {

namespace {

/// Cell index of (ox, oy, oz) in a block.
constexpr std::uint32_t cell_at(std::uint32_t ox, std::uint32_t oy, std::uint32_t oz) {
  return ox + 3 * oy + 9 * oz;
}

/// Rows of the chunk below world height `level` when the chunk's floor is `floor`: 0 to 16.
std::int64_t rows_below(std::int64_t level, std::int64_t floor) {
  return std::clamp<std::int64_t>(level - floor, 0, 16);
}

/// The plane grid of a terraced fill: the centres of the 18 × 18 columns from one block
/// outside the chunk on each side, on the world plane y = 0.5.
density::Grid3 plane_grid(const ChunkPos& pos) {
  const density::Grid3 corners = corner_grid(pos);
  return {kCornerAxis, 1, kCornerAxis, corners.origin_x + 0.5f, 0.5f, corners.origin_z + 0.5f,
          1.0f};
}

/// The box grid of a terraced fill: the same column centres at every block height of the
/// chunk from its floor to its top.
density::Grid3 box_grid(const ChunkPos& pos) {
  const density::Grid3 plane = plane_grid(pos);
  return {kCornerAxis,    17,  kCornerAxis, plane.origin_x, block_grid(pos).origin_y,
          plane.origin_z, 1.0f};
}

}  // namespace

std::expected<void, BufferError> ChunkBuffer::fill_cover(MaterialId material, std::uint32_t cells,
                                                         const density::Density* take,
                                                         std::uint64_t seed,
                                                         std::span<const MaterialId> passable) {
  // A uniform chunk holds no surface of its own.
  if (!is_expanded() && std::all_of(storage_.begin(), storage_.end(),
                                    [&](MaterialId m) { return m == storage_.front(); })) {
    return {};
  }
  // `take` only stops a run where it is at most 0 (a NaN lets the run stand). When its bound
  // over the box of the chunk's blocks, which holds every cell's lower corner, lies above 0,
  // it stops none and its samples are not needed (most chunks high above the snow line).
  // Far from the origin, where the blocks' positions may wrap or round, it is sampled.
  if (take != nullptr) {
    const density::Grid3 blocks = block_grid(pos_);
    const auto near = [](float v) { return std::fabs(v) < 0x1p22f; };
    const density::Grid3 box{17, 17, 17, blocks.origin_x, blocks.origin_y, blocks.origin_z, 1.0f};
    if (near(box.origin_x) && near(box.origin_y) && near(box.origin_z) &&
        bound(*take, seed, box).low > 0.0f) {
      take = nullptr;
    }
  }
  const std::uint32_t n = cells;
  const auto ground = [&](MaterialId m) {
    return m != material::kAir && !std::binary_search(passable.begin(), passable.end(), m);
  };
  CellValues samples{};
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      // Per cell column of a block (ox + 3·oz): whether the top cell of the block below is
      // ground, and how many cells a run still has to place in the block above.
      std::array<bool, 9> below_is_ground{};
      std::array<std::uint32_t, 9> pending{};
      for (std::uint32_t y = 0; y < 16; ++y) {
        // A block of one material (most of them) decides without its cells: a solid one
        // starts no run and stops those coming from below, and an air one matters only
        // where ground lies under it or a run comes up into it.
        if (const std::optional<MaterialId> whole = whole_material(x, y, z)) {
          if (*whole != material::kAir) {
            below_is_ground.fill(ground(*whole));
            pending.fill(0);
            continue;
          }
          const auto set = [](auto v) { return v != 0; };
          if (std::none_of(below_is_ground.begin(), below_is_ground.end(), set) &&
              std::none_of(pending.begin(), pending.end(), set)) {
            continue;
          }
        }
        CellMaterials block = block_cells(x, y, z);
        // Starts and ground flags are read from the cells as they were before this block's
        // writes, so cover never stands on cover of the same call.
        std::array<int, 9> start{};
        bool any_start = false;
        bool any_pending = false;
        for (std::uint32_t col = 0; col < 9; ++col) {
          const std::uint32_t ox = col % 3;
          const std::uint32_t oz = col / 3;
          start[col] = -1;
          for (std::uint32_t oy = 0; oy < 3; ++oy) {
            const bool under =
                oy == 0 ? below_is_ground[col] : ground(block[cell_at(ox, oy - 1, oz)]);
            if (block[cell_at(ox, oy, oz)] == material::kAir && under) {
              start[col] = static_cast<int>(oy);
              break;
            }
          }
          below_is_ground[col] = ground(block[cell_at(ox, 2, oz)]);
          any_start = any_start || start[col] >= 0;
          any_pending = any_pending || pending[col] > 0;
        }
        if (!any_start && !any_pending) continue;
        if (any_start && take != nullptr) {
          ORRVIK_TRY(take->evaluate_with(seed, cell_grid(pos_, x, y, z), samples, memory_.small));
        }
        bool written = false;
        // Fills air cells of column (ox, oz) from `from` upward, at most `count`, stopping at
        // the first cell that is not air; answers how many it filled.
        const auto run = [&](std::uint32_t ox, std::uint32_t oz, std::uint32_t from,
                             std::uint32_t count) {
          std::uint32_t filled = 0;
          for (std::uint32_t oy = from; oy < from + count; ++oy) {
            MaterialId& cell = block[cell_at(ox, oy, oz)];
            if (cell != material::kAir) break;
            cell = material;
            ++filled;
            written = true;
          }
          return filled;
        };
        for (std::uint32_t oz = 0; oz < 3; ++oz) {
          for (std::uint32_t ox = 0; ox < 3; ++ox) {
            const std::uint32_t col = ox + 3 * oz;
            if (const std::uint32_t p = pending[col]; p > 0) {
              const std::uint32_t filled = run(ox, oz, 0, std::min(p, 3u));
              pending[col] = (filled == 3 && p > 3) ? p - 3 : 0;
            }
            if (start[col] < 0) continue;
            const auto oy = static_cast<std::uint32_t>(start[col]);
            // A NaN sample lets the run stand.
            if (take != nullptr && samples[cell_at(ox, oy, oz)] <= 0.0f) continue;
            const std::uint32_t allowed = std::min(n, 3 - oy);
            const std::uint32_t filled = run(ox, oz, oy, allowed);
            // A run leaves its block only when it is longer than a block is high.
            pending[col] = (n > 3 && filled == allowed) ? n - allowed : 0;
          }
        }
        if (written) set_block_cells(x, y, z, block);
      }
      // Runs still pending above the chunk's top are cut at its ceiling.
    }
  }
  return {};
}

void ChunkBuffer::fill_fluid_below(std::int32_t level, fluid::FluidId fluid) {
  const std::int64_t rows = rows_below(level, std::int64_t{pos_.y} * 16);
  for (std::uint32_t y = 0; y < rows; ++y) {
    for (std::uint32_t z = 0; z < 16; ++z) {
      for (std::uint32_t x = 0; x < 16; ++x) flood_block(x, y, z, fluid);
    }
  }
}

std::expected<std::uint32_t, BufferError> ChunkBuffer::fill_fluid_terraced(
    const density::Density& level, const density::Density* within, std::optional<MaterialId> lip,
    fluid::FluidId fluid, std::uint64_t seed) {
  const std::int64_t floor = std::int64_t{pos_.y} * 16;
  const density::Grid3 plane = plane_grid(pos_);
  const density::Grid3 box = box_grid(pos_);
  // The level lies below this chunk everywhere.
  if (bound(level, seed, box).high <= static_cast<float>(floor)) return 0;
  if (within != nullptr && bound(*within, seed, plane).high <= 0.0f) {
    if (bound(*within, seed, box).high <= 0.0f) return 0;  // no column can hold fluid
    return std::unexpected(BufferError(buffer_error::WithinReadsHeight{floor}));
  }

  constexpr std::size_t kColumns = std::size_t{kCornerAxis} * kCornerAxis;
  // The plane's values on the stack: a fill per chunk of the sea allocated them each time.
  std::array<float, kColumns> levels;
  ORRVIK_TRY(level.evaluate_with(seed, plane, levels, scratch_for(plane)));
  std::array<float, kColumns> inside;
  inside.fill(1.0f);
  // `within` is read on the plane alone: in the chunk scratch its height-free value is kept
  // for the chunks above and below, which read it instead of working its noise again.
  if (within != nullptr) ORRVIK_TRY(within->evaluate_with(seed, plane, inside, memory_.chunk));

  if (level.reads_height()) {
    // Move each column from the plane to a fixed point of y = level(x, y, z): two steps, then
    // an extrapolation of their ratio when it converges.
    std::array<float, 1> one{};
    const auto level_at = [&](float x, float y, float z) -> std::expected<float, BufferError> {
      ORRVIK_TRY(
          level.evaluate_with(seed, density::Grid3{1, 1, 1, x, y, z, 1.0f}, one, memory_.small));
      return one[0];
    };
    for (std::size_t p = 0; p < kColumns; ++p) {
      const float l0 = levels[p];
      if (inside[p] <= 0.0f || !std::isfinite(l0)) continue;
      const float x = static_cast<float>(p % kCornerAxis) * plane.step + plane.origin_x;
      const float z = static_cast<float>(p / kCornerAxis) * plane.step + plane.origin_z;
      const float l1 = ORRVIK_TRY(level_at(x, l0, z));
      const float l2 = ORRVIK_TRY(level_at(x, l1, z));
      const float d = l1 - l0;
      const float r = std::fabs(d) > 0.0001f ? (l2 - l1) / d : 0.0f;
      levels[p] = std::fabs(r) < 0.9f ? ((l2 - l1) * r) / (1.0f - r) + l2 : l2;
    }
  }

  struct Column {
    bool in = false;
    std::int32_t level = 0;
  };
  std::array<Column, kColumns> columns{};
  for (std::size_t p = 0; p < kColumns; ++p) {
    columns[p] = {inside[p] > 0.0f && std::isfinite(levels[p]), phys::floor_cell(levels[p])};
  }

  std::uint32_t lips = 0;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t x = 0; x < 16; ++x) {
      const std::size_t p = (x + 1) + kCornerAxis * (z + 1);
      if (!columns[p].in) continue;
      const std::int64_t depth = std::max<std::int64_t>(columns[p].level - floor, 0);
      const std::int64_t top = std::min<std::int64_t>(depth, 16);
      for (std::uint32_t y = 0; y < top; ++y) flood_block(x, y, z, fluid);
      if (!lip) continue;
      // Neighbours outside the chunk come from the plane's outer ring, so two chunks agree on
      // the lips along their seam.
      std::optional<std::int32_t> highest;
      for (const std::size_t q : {p - 1, p + 1, p - kCornerAxis, p + kCornerAxis}) {
        if (columns[q].in) highest = std::max(highest.value_or(columns[q].level), columns[q].level);
      }
      if (!highest) continue;
      const std::int64_t end = rows_below(*highest, floor);
      if (depth >= end) continue;
      for (auto y = static_cast<std::uint32_t>(top); y < end; ++y) {
        if (filled_cells(x, y, z) <= 26) {
          set_block(x, y, z, *lip);
          ++lips;
        }
      }
    }
  }
  return lips;
}

}  // namespace orrvik_core::detgen::buffer
