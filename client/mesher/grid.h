// The first stage of meshing one chunk: its 48³ cells as a flat grid of materials, bit
// columns of which cells are filled (with one cell of each neighbour beyond every face), the
// drawing class of every cell, the fluid and its surface, and the cells drawn as sprites or
// per-block instances instead of faces.
//
// Bit columns. A `Triple` is three arrays of 2304 u64 words, one per axis:
//
//   along x: word y·48 + z, bit x + 1 for cell x
//   along y: word x·48 + z, bit y + 1
//   along z: word x·48 + y, bit z + 1
//
//   bit:  63 ... 50 | 49            | 48 ........ 1 | 0
//         always 0  | cell after 47 | cells 47 .. 0 | cell before 0
//                     (neighbour)                     (neighbour)
//
// Windows: 18³ bytes over blocks −1..16 on each axis (the chunk and a one-block shell),
// index (bx + 1) + 18·(by + 1) + 324·(bz + 1).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/mesher/neighbours.h"
#include "client/mesher/sight.h"
#include "core/world/chunk.h"

namespace client::mesher {

/// Cells along each axis of a chunk.
inline constexpr std::int32_t kCells = 48;
/// Cells in a chunk.
inline constexpr std::size_t kGridCells = 48 * 48 * 48;
/// Cell columns along one axis (one word each).
inline constexpr std::size_t kColumns = 48 * 48;
/// Bits 1 to 48 of a column word: the chunk's own cells.
inline constexpr std::uint64_t kOwnCells = ((std::uint64_t{1} << 48) - 1) << 1;
/// Blocks along each axis of a window (the chunk and its shell).
inline constexpr std::int32_t kWindow = 18;
inline constexpr std::size_t kWindowBytes = 18 * 18 * 18;
/// The height of a full block of fluid, in 48ths of a block.
inline constexpr std::uint16_t kFullLevel = 48;

/// Cell (x, y, z) of the grid, each 0..47.
constexpr std::size_t cell_at(std::int32_t x, std::int32_t y, std::int32_t z) {
  return static_cast<std::size_t>(x + 48 * y + 2304 * z);
}
/// Block (bx, by, bz) of a window, each −1..16.
constexpr std::size_t window_at(std::int32_t bx, std::int32_t by, std::int32_t bz) {
  return static_cast<std::size_t>((bx + 1) + 18 * (by + 1) + 324 * (bz + 1));
}
/// (x, y, z) of the point at `along` on `axis` and (u, v) in its face plane: on axis x
/// (u, v) are (y, z), on y (x, z), on z (x, y).
constexpr std::array<std::int32_t, 3> cell_on_axis(int axis, std::int32_t along, std::int32_t u,
                                                   std::int32_t v) {
  return axis == 0   ? std::array<std::int32_t, 3>{along, u, v}
         : axis == 1 ? std::array<std::int32_t, 3>{u, along, v}
                     : std::array<std::int32_t, 3>{u, v, along};
}
/// Calls `visit(bx, by, bz)` for every block of the window's shell (a coordinate −1 or 16),
/// z outermost, then y, then x.
template <class Visit>
void for_each_shell_block(Visit visit) {
  for (std::int32_t z = -1; z <= 16; ++z) {
    for (std::int32_t y = -1; y <= 16; ++y) {
      // Inside rows touch the shell only at their two ends.
      const bool inside = y >= 0 && y <= 15 && z >= 0 && z <= 15;
      for (std::int32_t x = -1; x <= 16; x += inside ? 17 : 1) visit(x, y, z);
    }
  }
}
/// Whether each of bx, by, bz lies in −1..16.
constexpr bool in_window(std::int32_t bx, std::int32_t by, std::int32_t bz) {
  return bx >= -1 && bx <= 16 && by >= -1 && by <= 16 && bz >= -1 && bz <= 16;
}

/// Three arrays of bit columns, one along each axis (layout above).
struct Triple {
  std::vector<std::uint64_t> words = std::vector<std::uint64_t>(3 * kColumns, 0);

  std::uint64_t* axis(int a) { return words.data() + static_cast<std::size_t>(a) * kColumns; }
  const std::uint64_t* axis(int a) const {
    return words.data() + static_cast<std::size_t>(a) * kColumns;
  }
  /// Sets cell (x, y, z), each 0..47, in all three arrays.
  void set(std::int32_t x, std::int32_t y, std::int32_t z) {
    axis(0)[y * 48 + z] |= std::uint64_t{2} << x;
    axis(1)[x * 48 + z] |= std::uint64_t{2} << y;
    axis(2)[x * 48 + y] |= std::uint64_t{2} << z;
  }
  /// Whether cell (x, y, z), each 0..47, is set.
  bool test(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return ((axis(0)[y * 48 + z] >> (x + 1)) & 1u) != 0;
  }
};

/// One vertical run of one billboard material in one cell column.
struct Sprite {
  orrvik_core::MaterialId material = 0;
  std::uint8_t x = 0;       // cells
  std::uint8_t y = 0;       // the run's lowest cell
  std::uint8_t z = 0;       // cells
  std::uint8_t height = 0;  // the run's length in cells, 1..48
  std::uint8_t flags = 0;   // bit 0: a crossed material
  bool operator==(const Sprite&) const = default;
};

/// A block drawn (or listed) per block instead of by faces.
struct ModelInstance {
  orrvik_core::MaterialId material = 0;  // the smallest such material among its cells
  std::uint8_t x = 0;                    // block, 0..15
  std::uint8_t y = 0;
  std::uint8_t z = 0;
  bool operator==(const ModelInstance&) const = default;
};

/// Drawable fluid in a block: its material and amount in cells.
struct FluidAt {
  orrvik_core::MaterialId material = 0;
  std::uint32_t amount = 0;  // 1..27; 27 also when fluid lies directly above
  bool operator==(const FluidAt&) const = default;
};

/// The fluid around the chunk being meshed. Blocks are given in the chunk's own block
/// coordinates and may lie in the one-block shell (−1..16).
class FluidFill {
 public:
  virtual ~FluidFill() = default;
  /// Whether the chunk or one of its six face neighbours holds a wet fluid layer.
  virtual bool any() const = 0;
  /// The block's drawable fluid, or none.
  virtual std::optional<FluidAt> fill(std::int32_t x, std::int32_t y, std::int32_t z) const = 0;
  /// `fill` of each of the chunk's own blocks by local block index, material 0 for none: one
  /// call for the whole chunk, which is mostly dry.
  virtual void fills(std::span<FluidAt, orrvik_core::kChunkBlocks> out) const {
    for (std::uint32_t b = 0; b < orrvik_core::kChunkBlocks; ++b) {
      const orrvik_core::BlockPos at = orrvik_core::BlockPos::from_local_index(b);
      out[b] = fill(at.x, at.y, at.z).value_or(FluidAt{});
    }
  }
  /// Whether a shell block without fluid walls fluid in: its chunk is not held, or the block
  /// has a filled cell.
  virtual bool blocked(std::int32_t x, std::int32_t y, std::int32_t z) const = 0;
  /// `fill` of every shell block of the window (a coordinate −1 or 16), material 0 for none,
  /// and `blocked` of each of them without fluid, by window index; inner entries are left as
  /// they are. One call for the whole shell, so that a store reads each neighbour once.
  virtual void shell(std::span<FluidAt, kWindowBytes> fills,
                     std::span<std::uint8_t, kWindowBytes> blocked) const;

 protected:
  FluidFill() = default;
  FluidFill(const FluidFill&) = default;
  FluidFill& operator=(const FluidFill&) = default;
};

/// The fluid level of `amount` cells, in 48ths of a block: at least 1, 48 from 27 on.
constexpr std::uint8_t level_of(std::uint32_t amount) {
  if (amount >= 27) return kFullLevel;
  const std::uint32_t level = amount * 48 / 27;
  return static_cast<std::uint8_t>(level < 1 ? 1 : level);
}

/// A standard allocator except that a value made without arguments is left unset: the grid
/// writes each of its cells once, so zeroing them all first would be wasted work.
template <class T>
struct UnsetAllocator : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UnsetAllocator<U>;
  };
  UnsetAllocator() = default;
  template <class U>
  UnsetAllocator(const UnsetAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// The grid's cells; `resize` leaves new cells unset.
using GridCells = std::vector<orrvik_core::MaterialId, UnsetAllocator<orrvik_core::MaterialId>>;

struct SubNodeGrid {
  GridCells cells;  // kGridCells, index cell_at(x, y, z); 0 is air
  Triple occupancy;                            // every non-air cell, terrain and fluid
  std::vector<Sprite> sprites;                 // scan order: z, then x, then y upward
  std::vector<ModelInstance> models;           // blocks with modelled cells, (x, y, z) order
  std::vector<ModelInstance> listed_blocks;    // blocks with listed cells, (x, y, z) order
  std::optional<Triple> fluid_cells;           // absent without drawable fluid
  std::optional<Triple> see_through_cells;     // each class's cells, fluid excluded; absent
  std::optional<Triple> cutout_cells;          // when no cell of the chunk or its border
  std::optional<Triple> billboard_cells;       // is in the class
  std::optional<Triple> modelled_cells;
  // Present exactly when the chunk holds drawable fluid (windows, layout above).
  std::optional<std::vector<std::uint8_t>> fluid_levels;  // 48ths of a block, 0 for none
  std::optional<std::vector<std::uint8_t>> blocked;       // 1: a dry block that walls fluid

  /// Expands `chunk` with its fluid and one cell of each neighbour beyond every face.
  static SubNodeGrid from_chunk_with_fluid(const orrvik_core::Chunk& chunk,
                                           const Neighbours& neighbours, const FluidFill& fluid,
                                           const Sight& sight);
  /// `from_chunk_with_fluid` with every cell set to `before` ahead of the build, so that a
  /// test can show that the build writes every cell.
  static SubNodeGrid from_chunk_prefilled(const orrvik_core::Chunk& chunk,
                                          const Neighbours& neighbours, const FluidFill& fluid,
                                          const Sight& sight, orrvik_core::MaterialId before);

  /// The fluid surface height at the vertical block edge nearest cell column (x, z), in
  /// block layer `by`, in 48ths of a block: the mean over the four blocks around the edge of
  /// each fluid block's level and 1 for each open dry block; 48 without fluid windows, outside
  /// layers −1..16, or when no block around counts.
  std::uint16_t surface_at(std::int32_t x, std::int32_t z, std::int32_t by) const;

  /// The material of cell (x, y, z), each 0..47.
  orrvik_core::MaterialId cell(std::int32_t x, std::int32_t y, std::int32_t z) const {
    return cells[cell_at(x, y, z)];
  }
};

}  // namespace client::mesher
