// The chunk under generation. It holds one material per block (4,096 entries, 8 KiB) until
// something needs cell resolution and then one per cell (48³ = 110,592 entries, 216 KiB) for
// good; the fills lay terrain from density programs, ground cover and fluids into it, and
// `to_chunk` turns it into a `Chunk`. Block index x + 16·y + 256·z; cell index
// cx + 48·cy + 2304·cz with cx = 3x + ox; the 27 cells of one block travel in the order
// ox + 3·oy + 9·oz. Material 0 is air. One buffer is used by one thread; it takes no locks.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/detgen/density.h"
#include "core/fluid/fluid.h"
#include "core/fluid/layer.h"
#include "core/rules/schematic.h"
#include "core/world/block.h"
#include "core/world/chunk.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace orrvik_core::detgen::buffer {

/// Cells along each axis of a chunk's cell storage.
inline constexpr std::uint32_t kCellsPerAxis = 48;
/// Entries of cell storage.
inline constexpr std::size_t kChunkCellCount = 48 * 48 * 48;
/// Samples per axis of a chunk's corner grid (one block beyond the chunk on every side).
inline constexpr std::uint32_t kCornerAxis = 18;
/// Samples of a chunk's corner grid.
inline constexpr std::size_t kCornerSamples = 18 * 18 * 18;
/// The most bands a palette holds.
inline constexpr std::size_t MAX_PALETTE_BANDS = 16;
/// The most cells a cover run places.
inline constexpr std::uint32_t kMaxCoverCells = 9;
/// The most squares one scatter visits (its schematics' reach decides how many).
inline constexpr std::uint64_t kMaxScatterSquares = 1u << 20;
/// The most samples of one scatter's depth column (its schematics' height decides).
inline constexpr std::uint64_t kMaxScatterColumn = 1u << 16;
/// The sample step of a block's own 3 × 3 × 3 grid (each cell's lower corner), 1/3 in f32.
inline constexpr float kThirdStep = std::bit_cast<float>(0x3EAAAAABu);

/// The cell-centre fractions 1/6, 1/2 and 5/6 in f32, at which smooth cells are interpolated.
inline constexpr float kCellCentres[3] = {std::bit_cast<float>(0x3E2AAAABu), 0.5f,
                                          std::bit_cast<float>(0x3F555555u)};

/// 27 values or materials of one block in cell order.
using CellValues = std::array<float, kCellsPerBlock>;

namespace buffer_error {
/// A heightmap without exactly one height per column.
struct HeightmapSize {
  std::size_t given;   // the heightmap's column count
  std::size_t needed;  // 256
  std::string message() const;
};
/// A density failed while it was bounded or evaluated; its error is the source and its
/// text the whole message.
struct Density {
  density::DensityError error;
  std::string message() const;
};
/// The `within` field of a terraced fluid reads height.
struct WithinReadsHeight {
  std::int64_t floor;  // the chunk's floor height in world blocks (chunk y · 16)
  std::string message() const;
};
/// A scatter whose schematics reach so far that it would visit more squares than
/// `kMaxScatterSquares`.
struct ScatterSquares {
  std::uint64_t squares;  // the squares it would visit (saturating)
  std::uint32_t cell;     // the square side, blocks
  std::string message() const;
};
/// A scatter whose schematics are so tall that its column would exceed `kMaxScatterColumn`.
struct ScatterColumn {
  std::uint64_t samples;  // the column's length
  std::string message() const;
};
}  // namespace buffer_error

/// The error of every buffer operation that can fail; its text is what a mod sees.
struct BufferError
    : ErrorOf<buffer_error::HeightmapSize, buffer_error::Density, buffer_error::WithinReadsHeight,
              buffer_error::ScatterSquares, buffer_error::ScatterColumn> {
  using ErrorOf::ErrorOf;
  /// A density's error becomes `Density`.
  BufferError(density::DensityError e)  // NOLINT(google-explicit-constructor)
      : ErrorOf(buffer_error::Density{std::move(e)}) {}
};

/// One band of a palette: values strictly above `above` (and not above a higher band's)
/// take `material`.
struct Band {
  float above = 0;
  MaterialId material = 0;
};

namespace palette_error {
struct NoBands {
  std::string message() const;
};
struct TooManyBands {
  std::size_t count;  // the count given
  std::string message() const;
};
struct ThresholdNotANumber {
  std::string message() const;
};
struct SharedThreshold {
  float threshold;
  std::string message() const;
};
}  // namespace palette_error

/// Why a band list is not a palette.
struct PaletteError : ErrorOf<palette_error::NoBands, palette_error::TooManyBands,
                              palette_error::ThresholdNotANumber, palette_error::SharedThreshold> {
  using ErrorOf::ErrorOf;
};

/// Checks a band list and sorts it by `above` ascending (a stable insertion sort). Errors,
/// in this order: `NoBands`; `TooManyBands` above 16; `ThresholdNotANumber` for any NaN;
/// `SharedThreshold` for two equal thresholds.
[[nodiscard]] std::expected<std::vector<Band>, PaletteError> checked_palette(
    std::vector<Band> bands);

/// One surface layer: where the code matches (`code` −1 matches every code) and
/// `from` ≤ depth < `to`, the layer's material.
struct Layer {
  std::int32_t code = -1;
  float from = 0;
  float to = 0;
  MaterialId material = 0;
};

/// What scatter stamps besides the world seed.
struct ScatterSpec {
  const density::Density* depth = nullptr;   // the terrain: positive in the ground
  std::vector<const Schematic*> schematics;  // candidates; a repeat weighs one more
  const density::Density* stand = nullptr;   // positive where one may stand; none: anywhere
  std::int64_t salt = 0;                     // mixed into the seed
  std::uint32_t cell = 4;                    // square side, blocks
  float chance = 1;                          // share of squares with a structure
  std::int32_t sink = 1;                     // root depth below the block over the surface
};

/// The most a scatter samples, before chance or reach passes any square over: its depth
/// program over every square's column, and its stand program once per surface of a column
/// it may try, one sample at a time.
struct ScatterSamples {
  std::uint64_t depth = 0;
  std::uint64_t stand = 0;
};

/// How a detail fill finds the values of a boundary block's cells.
enum class FillDetail : std::uint8_t {
  Sampled,  // evaluated at each cell's lower corner (offsets 0, 1/3, 2/3)
  Smooth,   // interpolated from the block's corners at the cell centres (1/6, 1/2, 5/6)
};

/// The smooth values of one block's 27 cells, interpolated trilinearly (x, then y, then z)
/// at the cell centres from the eight corner samples around grid position (gx, gy, gz) of an
/// 18 × 18 × 18 corner grid (index gx + 18·gy + 324·gz). The caller keeps each of gx, gy,
/// gz at most 16.
CellValues trilinear_cells(std::span<const float, kCornerSamples> corners, std::uint32_t gx,
                           std::uint32_t gy, std::uint32_t gz);

/// An allocator whose default construction leaves a value unset. A cell array is written
/// in full before anything reads it, so zeroing its 216 KiB first would be wasted.
template <class T>
struct Unzeroed : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = Unzeroed<U>;
  };
  Unzeroed() = default;
  template <class U>
  Unzeroed(const Unzeroed<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A buffer's materials: 4,096 blocks or 110,592 cells.
using MaterialStorage = std::vector<MaterialId, Unzeroed<MaterialId>>;

/// A fixed array of `N` values made on first use and kept on the heap: moving it moves one
/// pointer, where a buffer's memory, moved several times a chunk, would otherwise move every
/// element. Copies copy the elements.
template <class T, std::size_t N>
class HeapArray {
 public:
  HeapArray() = default;
  HeapArray(const HeapArray& other)
      : items_(other.items_ ? std::make_unique<std::array<T, N>>(*other.items_) : nullptr) {}
  HeapArray(HeapArray&&) noexcept = default;
  HeapArray& operator=(const HeapArray& other) {
    if (this != &other) *this = HeapArray(other);
    return *this;
  }
  HeapArray& operator=(HeapArray&&) noexcept = default;
  ~HeapArray() = default;

  static constexpr std::size_t size() { return N; }
  T& operator[](std::size_t i) { return items()[i]; }
  const T& operator[](std::size_t i) const { return items()[i]; }
  T* begin() { return items().data(); }
  T* end() { return begin() + N; }
  const T* begin() const { return items().data(); }
  const T* end() const { return begin() + N; }

 private:
  std::array<T, N>& items() const {
    if (!items_) items_ = std::make_unique<std::array<T, N>>();
    return *items_;
  }

  mutable std::unique_ptr<std::array<T, N>> items_;  // none until first used
};

/// Corner-grid values the corner fills keep for the chunks after them along x and z: samples
/// x = 16 and 17 of a corner grid lie where the next chunk's x = 0 and 1 do (and so on z),
/// and a program's value depends only on the program, the seed and the position. Per
/// program one slot of x planes (the chunk next along x follows at once when chunks come
/// row by row), and a ring of z planes long enough to reach back a row of chunks.
struct CornerCarry {
  struct Slot {
    std::uint64_t program = 0;  // the program's identity; 0 holds nothing
    std::uint64_t seed = 0;
    std::array<float, 3> origin{};  // where the corner grid that takes the planes starts
    // x planes: per row (y, z) of that grid its samples x = 0 and 1; z planes: its samples
    // z = 0 and 1 in grid order.
    std::vector<float> planes;
  };
  HeapArray<Slot, 4> slots;
  std::size_t next = 0;  // the slot the next new program takes
  HeapArray<Slot, 64> faces;
  std::size_t next_face = 0;
  std::vector<float> rest;   // the samples past the first planes along x and z
  std::vector<float> front;  // the first planes along x past those along z, when evaluated
  std::vector<float> below;  // the first planes along z, when evaluated
};

/// Memory a buffer works in and can hand on to the next one, so that a generation loop
/// stops allocating once it has seen its largest grids: evaluation scratch kept apart for
/// chunk-sized grids and for small ones (one block's cells, a column, one sample), so that
/// neither is resized back and forth, and a spare cell array for the next expansion.
struct BufferMemory {
  density::Scratch chunk;            // grids of a chunk's size or more; keeps noise results
  density::Scratch small;            // smaller grids
  density::Scratch stand;            // scatter's `stand` samples
  density::BoundsCache bounds;       // noise bounds of the fills' densities
  std::vector<float> values;         // the samples of a chunk-wide fill
  std::vector<float> code_values;    // `fill_layers`' code samples
  std::vector<std::int32_t> codes;   // their codes
  MaterialStorage spare_cells;       // 110,592 entries of no meaning, or empty
  CornerCarry carry;                 // for the next chunks along x and z
};

/// How often the density fills' bounds decided a chunk without evaluating it, counted over
/// the process (relaxed): the skip rate a benchmark shows.
struct FillDecisions {
  std::atomic<std::uint64_t> decided{0};    // nothing to write, or one material everywhere
  std::atomic<std::uint64_t> evaluated{0};  // the fill evaluated its density
};
FillDecisions& fill_decisions();

class ChunkBuffer {
 public:
  /// A buffer at `pos` whose every block is `fill`, in block storage, with a dry fluid layer.
  explicit ChunkBuffer(ChunkPos pos, MaterialId fill = material::kAir);
  /// The same, working in `memory` handed on from an earlier buffer.
  ChunkBuffer(ChunkPos pos, MaterialId fill, BufferMemory memory);
  /// Hands the buffer's working memory on; with `with_cells`, an expanded buffer's cell
  /// array too, the buffer becoming air in block storage.
  BufferMemory take_memory(bool with_cells);

  ChunkPos pos() const { return pos_; }
  /// Whether the buffer holds cell storage.
  bool is_expanded() const { return storage_.size() == kChunkCellCount; }
  /// The materials: 4,096 blocks, or 110,592 cells once expanded.
  std::span<const MaterialId> storage() const { return storage_; }
  const fluid::layer::FluidLayer& fluid() const { return fluid_; }
  /// Hands the fluid layer over (the buffer's becomes dry).
  fluid::layer::FluidLayer take_fluid() { return std::exchange(fluid_, {}); }

  /// Block storage → cell storage, every cell holding its block's material. Nothing when
  /// already expanded.
  void expand();
  /// Replaces the storage with fresh block storage of `material` everywhere (cell storage,
  /// if any, is dropped). The fluid layer stays.
  void fill_all(MaterialId material);

  // Local block coordinates are 0 to 15; others are an internal error (std::logic_error).

  /// Writes the block's entry, or all 27 of its cells when expanded.
  void set_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material);
  /// Expands, then writes the block's 27 cells (cell order).
  void set_block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                       const CellMaterials& cells);
  /// Expands, then writes the cells of the block whose bit (cell order) is set in `mask`
  /// from `cells`; the others keep what they hold. With no bit set it only expands.
  void set_cells_where(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                       const CellMaterials& cells, std::uint32_t mask);
  /// As `set_cells_where` with `material` in every cell of `mask`: all 27 write the block
  /// whole, as `set_block` does.
  void set_cells_of(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material,
                    std::uint32_t mask);
  /// Expands, then writes the one cell at local cell coordinates (each 0 to 47).
  void set_cell(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material);
  /// Writes one world cell when it lies in this chunk (expanding then) and answers whether
  /// it landed; a cell elsewhere changes nothing, the storage included.
  bool set_subnode_world(const SubNodePos& cell, MaterialId material);
  /// The block's 27 current cells (its material 27 times in block storage).
  CellMaterials block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;
  /// The block's material when all its cells are known to hold it without reading them (block
  /// storage, or no single cells written since the block was last written whole); nothing
  /// otherwise, though its cells may still agree.
  std::optional<MaterialId> whole_material(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;
  /// The number of non-air cells of the block, 0 to 27.
  std::uint32_t filled_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const;

  /// The chunk of the buffer's materials (its fluid layer is not part of it): from block
  /// storage the uniform chunk of block 0's material with every other material written over
  /// it; from cell storage the uniform air chunk with every block written as its 27 cells.
  Chunk to_chunk() const;

  /// Sets `material` wherever `density` is above 0, per block (samples at the blocks' lower
  /// corners). A bound that is wholly ≤ 0 writes nothing; wholly > 0 fills every block.
  /// Errors: `Density`.
  [[nodiscard]] std::expected<void, BufferError> fill_density(const density::Density& density,
                                                              std::uint64_t seed,
                                                              MaterialId material);
  /// As `fill_density`, resolving the blocks that the surface crosses cell by cell.
  /// Errors: `Density`.
  [[nodiscard]] std::expected<void, BufferError> fill_density_detail(
      const density::Density& density, std::uint64_t seed, MaterialId material, FillDetail detail);
  /// Sets each block to the material of the band its value selects (a checked palette from
  /// `checked_palette`); a value selecting none leaves the block. Errors: `Density`.
  [[nodiscard]] std::expected<void, BufferError> fill_palette(const density::Density& density,
                                                              std::uint64_t seed,
                                                              std::span<const Band> bands);
  /// As `fill_palette`, resolving cell by cell the bands whose boundary crosses a block.
  /// Errors: `Density`.
  [[nodiscard]] std::expected<void, BufferError> fill_palette_detail(
      const density::Density& density, std::uint64_t seed, std::span<const Band> bands,
      FillDetail detail);
  /// Paints surface layers chosen by depth (above 0 is inside) and an integer code per block.
  /// Errors: `Density`.
  [[nodiscard]] std::expected<void, BufferError> fill_layers(const density::Density& depth,
                                                             const density::Density& code,
                                                             std::uint64_t seed,
                                                             std::span<const Layer> layers);
  /// Stands runs of up to `cells` (1 to 9) cells of `material` on every exposed ground cell
  /// (not air, not in the ascending list `passable`), where `take` (when given) is not ≤ 0
  /// at the run's first cell. Errors: `Density`.
  [[nodiscard]] std::expected<void, BufferError> fill_cover(MaterialId material,
                                                            std::uint32_t cells,
                                                            const density::Density* take,
                                                            std::uint64_t seed,
                                                            std::span<const MaterialId> passable);
  /// Fills every block below world height `level` with as many cells of fluid `fluid` as
  /// the terrain leaves free; full blocks keep their word. Never fails.
  void fill_fluid_below(std::int32_t level, fluid::FluidId fluid);
  /// Lays fluid up to a level that varies by column (where `within` is above 0), with
  /// blocks of `lip` beside columns whose neighbours stand higher. Returns the number of
  /// lip blocks written. Errors: `Density`; `WithinReadsHeight` when `within` answers
  /// nothing on the plane y = 0.5 but may be positive over the chunk.
  [[nodiscard]] std::expected<std::uint32_t, BufferError> fill_fluid_terraced(
      const density::Density& level, const density::Density* within, std::optional<MaterialId> lip,
      fluid::FluidId fluid, std::uint64_t seed);
  /// Stamps the spec's schematics on the ground of every square of a fixed world grid whose
  /// structure can reach this chunk, keeping the blocks that fall inside it; a square
  /// decides from its own seeded stream, so every chunk sees the same structures. Returns
  /// the stamps that put at least one block here. The extents are computed in 64 bits.
  /// Errors: `Density` (blocks already written stay); `ScatterSquares`, `ScatterColumn`
  /// before anything is read or written.
  [[nodiscard]] std::expected<std::size_t, BufferError> scatter(std::uint64_t seed,
                                                                const ScatterSpec& spec);
  /// What `scatter` of `spec` samples at most here; none for a scatter refused before it
  /// samples. Never fails.
  ScatterSamples scatter_samples(const ScatterSpec& spec) const;

 private:
  /// The squares and rows a scatter visits: squares sx_lo..sx_hi by sz_lo..sz_hi, each
  /// sampling the depth column of `m` rows from `y_lo`, whose `n` lowest may be surfaces.
  struct ScatterExtent {
    std::int64_t sx_lo = 0, sx_hi = 0, sz_lo = 0, sz_hi = 0;
    std::int64_t y_lo = 0, n = 0, m = 0, d_hi = 0;
    std::uint64_t squares = 0;
  };
  /// Errors: `ScatterSquares`, `ScatterColumn`.
  [[nodiscard]] std::expected<ScatterExtent, BufferError> scatter_extent(
      const ScatterSpec& spec) const;
  /// The index of local block (x, y, z) after checking its range.
  static std::uint32_t block_index(std::uint32_t x, std::uint32_t y, std::uint32_t z);
  /// The index of the first cell of local block (x, y, z) in cell storage.
  static std::size_t first_cell(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return 3 * x + 144 * y + 6912 * std::size_t{z};
  }
  /// Writes `material` over blocks x0 to x1 − 1 (x0 < x1 ≤ 16) of the row (y, z), which the
  /// caller's loops keep in range: one fill per cell row instead of a write per block.
  void set_run(std::uint32_t x0, std::uint32_t x1, std::uint32_t y, std::uint32_t z,
               MaterialId material);
  /// Writes the fluid word of `fluid` for the free cells of block (x, y, z) (word 0 for
  /// fluid 0); a full block keeps its word.
  void flood_block(std::uint32_t x, std::uint32_t y, std::uint32_t z, fluid::FluidId fluid);
  /// Evaluates `density` over the chunk's block or corner grid into `values`.
  [[nodiscard]] std::expected<void, BufferError> evaluate(const density::Density& density,
                                                          std::uint64_t seed,
                                                          const density::Grid3& grid,
                                                          std::vector<float>& values);
  /// Evaluates `density` over the chunk's corner grid into `values`, taking the first two
  /// planes along x and z from what the chunks before left and leaving the last two for
  /// the chunks after.
  [[nodiscard]] std::expected<void, BufferError> evaluate_corners(const density::Density& density,
                                                                  std::uint64_t seed,
                                                                  std::vector<float>& values);
  /// The bound of `density` over `grid`, its noise bounds kept for the fills that follow.
  density::Interval bound(const density::Density& density, std::uint64_t seed,
                          const density::Grid3& grid) {
    return density.bounds(seed, grid, &memory_.bounds);
  }
  /// The scratch an evaluation over `grid` works in.
  density::Scratch& scratch_for(const density::Grid3& grid) {
    return grid.count() >= kChunkBlocks ? memory_.chunk : memory_.small;
  }
  /// The 27 values of a boundary block: smooth from the corner grid or sampled afresh.
  [[nodiscard]] std::expected<CellValues, BufferError> cell_values(
      const density::Density& density, std::uint64_t seed, FillDetail detail,
      std::span<const float, kCornerSamples> corners, std::uint32_t x, std::uint32_t y,
      std::uint32_t z);

  MaterialStorage storage_;         // 4,096 blocks or 110,592 cells
  // Per row of blocks (y + 16·z), bit x set when block (x, y, z)'s cells were written one by
  // one since it was last written whole: the others are of one material, which spares
  // `to_chunk` comparing their cells.
  std::array<std::uint16_t, 256> split_{};
  fluid::layer::FluidLayer fluid_;  // written only by the fluid fills
  ChunkPos pos_;
  BufferMemory memory_;  // evaluation memory shared by the fills
};

/// The chunk's block grid: 16³ samples at the blocks' lower corners.
density::Grid3 block_grid(const ChunkPos& pos);
/// The chunk's corner grid: 18³ samples from one block below the chunk's corner.
density::Grid3 corner_grid(const ChunkPos& pos);
/// The 3 × 3 × 3 grid of local block (x, y, z): each cell's lower corner, step 1/3.
density::Grid3 cell_grid(const ChunkPos& pos, std::uint32_t x, std::uint32_t y, std::uint32_t z);

}  // namespace orrvik_core::detgen::buffer
