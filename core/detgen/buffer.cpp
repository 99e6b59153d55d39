// The chunk buffer's storage, single writes, conversion to a chunk, the smooth cell values
// and the error texts. The fills are in buffer_fill.cpp and buffer_cover.cpp.
#include "core/detgen/buffer.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "core/base/float_text.h"

namespace orrvik_core::detgen::buffer {

namespace buffer_error {

std::string HeightmapSize::message() const {
  return fmt::format("heightmap holds {} columns but a chunk has {}", given, needed);
}
std::string Density::message() const {
  return error.message();
}
std::string WithinReadsHeight::message() const {
  return fmt::format(
      "fill_fluid_terraced reads `within` on the world plane y = 0.5, and this field answers "
      "differently there than it does over the chunk at y = {} \u2014 so it reads height, and "
      "the fill would lay nothing anywhere. Give `within` a field that does not read y.",
      floor);
}
std::string ScatterSquares::message() const {
  return fmt::format(
      "scatter: the schematics reach so far that {} squares of {} blocks could touch this chunk, "
      "more than the {} one scatter visits",
      squares, cell, kMaxScatterSquares);
}
std::string ScatterColumn::message() const {
  return fmt::format(
      "scatter: the schematics are so tall that each ground column needs {} samples, more than "
      "the {} one scatter evaluates",
      samples, kMaxScatterColumn);
}

}  // namespace buffer_error

namespace palette_error {

std::string NoBands::message() const {
  return "a palette needs at least one band";
}
std::string TooManyBands::message() const {
  return fmt::format("a palette may hold at most {} bands, not {}", MAX_PALETTE_BANDS, count);
}
std::string ThresholdNotANumber::message() const {
  return "a palette threshold is not a number";
}
std::string SharedThreshold::message() const {
  return "two palette bands share the threshold " + float_text(threshold);
}

}  // namespace palette_error

std::expected<std::vector<Band>, PaletteError> checked_palette(std::vector<Band> bands) {
  if (bands.empty()) return std::unexpected(PaletteError(palette_error::NoBands{}));
  if (bands.size() > MAX_PALETTE_BANDS) {
    return std::unexpected(PaletteError(palette_error::TooManyBands{bands.size()}));
  }
  for (const Band& b : bands) {
    if (std::isnan(b.above))
      return std::unexpected(PaletteError(palette_error::ThresholdNotANumber{}));
  }
  for (std::size_t i = 1; i < bands.size(); ++i) {
    for (std::size_t j = i; j > 0 && bands[j].above < bands[j - 1].above; --j) {
      std::swap(bands[j], bands[j - 1]);
    }
  }
  for (std::size_t i = 1; i < bands.size(); ++i) {
    if (bands[i].above == bands[i - 1].above) {
      return std::unexpected(PaletteError(palette_error::SharedThreshold{bands[i].above}));
    }
  }
  return bands;
}

namespace {

/// Copies one row of a block's three cells. Written out: a three-element `std::copy_n`
/// becomes a call to memmove, which costs more than the copy, and the fills copy rows of
/// cells thousands of times per chunk.
inline void copy_row(const MaterialId* from, MaterialId* to) {
  to[0] = from[0];
  to[1] = from[1];
  to[2] = from[2];
}

/// The 27 cells of the block whose first cell is `first` in cell storage, in cell order.
inline CellMaterials gather_cells(const MaterialId* first) {
  CellMaterials cells;
  MaterialId* to = cells.data();
  for (std::uint32_t oz = 0; oz < 3; ++oz) {
    for (std::uint32_t oy = 0; oy < 3; ++oy, to += 3) {
      copy_row(first + kCellsPerAxis * oy + kCellsPerAxis * kCellsPerAxis * oz, to);
    }
  }
  return cells;
}

/// Per cell of a block (cell order), its offset in cell storage from the block's first cell.
constexpr auto kCellOffsets = [] {
  std::array<std::uint16_t, kCellsPerBlock> at{};
  for (std::uint32_t k = 0; k < kCellsPerBlock; ++k) {
    at[k] = static_cast<std::uint16_t>(k % 3 + kCellsPerAxis * (k / 3 % 3) +
                                       kCellsPerAxis * kCellsPerAxis * (k / 9));
  }
  return at;
}();

/// The first index from `from` on (below `end`) whose entry is not `m`, or `end`: eight
/// entries to a comparison where the instructions allow (a uniform chunk's blocks are one
/// run of 4,096).
std::uint32_t run_end(const MaterialId* entries, std::uint32_t from, std::uint32_t end,
                      MaterialId m) {
  std::uint32_t i = from;
#if defined(__SSE2__)
  static_assert(sizeof(MaterialId) == 2);
  const __m128i want = _mm_set1_epi16(static_cast<short>(m));
  for (; i + 8 <= end; i += 8) {
    const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(entries + i));
    const auto same = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi16(eight, want)));
    if (same != 0xFFFFu) return i + static_cast<std::uint32_t>(std::countr_one(same)) / 2;
  }
#endif
  while (i < end && entries[i] == m) ++i;
  return i;
}

/// 16·c + offset with the wrapping of 32-bit block coordinates, as an f32.
float world_f32(std::int32_t chunk, std::int32_t offset) {
  return static_cast<float>(
      wrapping_add(static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk) * 16u), offset));
}

}  // namespace

CellValues trilinear_cells(std::span<const float, kCornerSamples> corners, std::uint32_t gx,
                           std::uint32_t gy, std::uint32_t gz) {
  const auto at = [&](std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    return corners[x + kCornerAxis * y + kCornerAxis * kCornerAxis * z];
  };
  const float c000 = at(gx, gy, gz);
  const float c100 = at(gx + 1, gy, gz);
  const float c010 = at(gx, gy + 1, gz);
  const float c110 = at(gx + 1, gy + 1, gz);
  const float c001 = at(gx, gy, gz + 1);
  const float c101 = at(gx + 1, gy, gz + 1);
  const float c011 = at(gx, gy + 1, gz + 1);
  const float c111 = at(gx + 1, gy + 1, gz + 1);
  // Per cell (fx, fy, fz): along x on the four edges, then along y on the two faces, then
  // along z. The edge values depend on fx alone and the face values on fx and fy, so each
  // is worked out once and shared by the cells that need it, four values at a time: the
  // same operations on the same operands in every lane, so the same bits as working each
  // cell alone.
  using Lanes = float __attribute__((vector_size(16)));
  const auto mix = [](Lanes a, Lanes b, float t) { return a + (b - a) * t; };
  // Edges: lanes a0, b0, a1, b1 (y 0 and 1 at z 0, then at z 1).
  const Lanes lo{c000, c010, c001, c011};
  const Lanes hi{c100, c110, c101, c111};
  Lanes edge[3];
  for (std::uint32_t ix = 0; ix < 3; ++ix) edge[ix] = mix(lo, hi, kCellCentres[ix]);
  // Faces: p0 (z 0) and p1 (z 1) at ix + 3·iy, from the a and b edges.
  const Lanes a_first{edge[0][0], edge[1][0], edge[2][0], edge[0][2]};
  const Lanes b_first{edge[0][1], edge[1][1], edge[2][1], edge[0][3]};
  const Lanes a_rest{edge[1][2], edge[2][2], 0.0f, 0.0f};
  const Lanes b_rest{edge[1][3], edge[2][3], 0.0f, 0.0f};
  alignas(16) float p0[12] = {};
  alignas(16) float p1[12] = {};
  for (std::uint32_t iy = 0; iy < 3; ++iy) {
    const Lanes first = mix(a_first, b_first, kCellCentres[iy]);
    const Lanes rest = mix(a_rest, b_rest, kCellCentres[iy]);
    p0[3 * iy] = first[0];
    p0[3 * iy + 1] = first[1];
    p0[3 * iy + 2] = first[2];
    p1[3 * iy] = first[3];
    p1[3 * iy + 1] = rest[0];
    p1[3 * iy + 2] = rest[1];
  }
  // Cells: along z between the faces, nine at a time (in three groups of four).
  Lanes f0[3];
  Lanes f1[3];
  std::memcpy(f0, p0, sizeof f0);
  std::memcpy(f1, p1, sizeof f1);
  alignas(16) float cells[kCellsPerBlock + 9] = {};
  for (std::uint32_t iz = 0; iz < 3; ++iz) {
    for (std::uint32_t g = 0; g < 3; ++g) {
      const Lanes v = mix(f0[g], f1[g], kCellCentres[iz]);
      std::memcpy(cells + 9 * iz + 4 * g, &v, sizeof v);
    }
  }
  CellValues out;
  std::memcpy(out.data(), cells, sizeof(float) * kCellsPerBlock);
  return out;
}

density::Grid3 block_grid(const ChunkPos& pos) {
  return {16, 16, 16, world_f32(pos.x, 0), world_f32(pos.y, 0), world_f32(pos.z, 0), 1.0f};
}

density::Grid3 corner_grid(const ChunkPos& pos) {
  return {kCornerAxis,          kCornerAxis,          kCornerAxis, world_f32(pos.x, -1),
          world_f32(pos.y, -1), world_f32(pos.z, -1), 1.0f};
}

density::Grid3 cell_grid(const ChunkPos& pos, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  return {3,
          3,
          3,
          world_f32(pos.x, static_cast<std::int32_t>(x)),
          world_f32(pos.y, static_cast<std::int32_t>(y)),
          world_f32(pos.z, static_cast<std::int32_t>(z)),
          kThirdStep};
}

ChunkBuffer::ChunkBuffer(ChunkPos pos, MaterialId fill) : storage_(kChunkBlocks, fill), pos_(pos) {
  memory_.chunk.keep_noise = true;
}

ChunkBuffer::ChunkBuffer(ChunkPos pos, MaterialId fill, BufferMemory memory)
    : storage_(kChunkBlocks, fill), pos_(pos), memory_(std::move(memory)) {
  memory_.chunk.keep_noise = true;
}

BufferMemory ChunkBuffer::take_memory(bool with_cells) {
  if (with_cells && is_expanded()) {
    memory_.spare_cells = std::move(storage_);
    storage_ = MaterialStorage(kChunkBlocks, material::kAir);
    split_.fill(0);
  }
  return std::exchange(memory_, {});
}

std::uint32_t ChunkBuffer::block_index(std::uint32_t x, std::uint32_t y, std::uint32_t z) {
  if (((x | y | z) & ~15u) != 0) [[unlikely]] {
    detail::local_block_outside(
        {static_cast<std::int32_t>(x), static_cast<std::int32_t>(y), static_cast<std::int32_t>(z)});
  }
  return local_block_index(x, y, z);
}

void ChunkBuffer::expand() {
  if (is_expanded()) return;
  // Every cell is written below, so neither a spare array's old contents nor a new array's
  // unset ones matter.
  MaterialStorage cells = std::move(memory_.spare_cells);
  memory_.spare_cells.clear();
  cells.resize(kChunkCellCount);
  // Row by row of blocks: one row of 48 cells is built from its 16 blocks, then stored to
  // the nine cell rows (3 high, 3 deep) those blocks cover, held in registers as six lanes
  // of eight cells. The three rows of one depth lie one after another: 18 stores of the
  // same six lanes, or of one lane when the 16 blocks agree (most rows).
  using Lanes = std::uint16_t __attribute__((vector_size(16)));
  constexpr std::size_t kLane = sizeof(Lanes) / sizeof(MaterialId);
  constexpr std::size_t kRowLanes = kCellsPerAxis / kLane;
  static_assert(sizeof(MaterialId) == 2 && kCellsPerAxis % kLane == 0);
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      const MaterialId* blocks = storage_.data() + 16 * y + 256 * z;
      MaterialId* first = cells.data() + first_cell(0, y, z);
      MaterialId differ = 0;
      for (std::uint32_t x = 1; x < 16; ++x) {
        differ = static_cast<MaterialId>(differ | (blocks[x] ^ blocks[0]));
      }
      Lanes lanes[kRowLanes];
      if (differ == 0) {
        const MaterialId m = blocks[0];
        const Lanes one = {m, m, m, m, m, m, m, m};
        for (Lanes& l : lanes) l = one;
      } else {
        alignas(16) std::array<MaterialId, kCellsPerAxis> row;
        for (std::uint32_t x = 0; x < 16; ++x) std::fill_n(row.data() + 3 * x, 3, blocks[x]);
        std::memcpy(lanes, row.data(), sizeof lanes);
      }
      for (std::uint32_t oz = 0; oz < 3; ++oz) {
        MaterialId* to = first + kCellsPerAxis * kCellsPerAxis * oz;
        for (std::uint32_t oy = 0; oy < 3; ++oy) {
          for (std::size_t l = 0; l < kRowLanes; ++l) {
            std::memcpy(to + kCellsPerAxis * oy + kLane * l, &lanes[l], sizeof(Lanes));
          }
        }
      }
    }
  }
  storage_ = std::move(cells);
  split_.fill(0);
}

void ChunkBuffer::fill_all(MaterialId material) {
  MaterialStorage blocks(kChunkBlocks, material);
  if (is_expanded() && memory_.spare_cells.empty()) memory_.spare_cells = std::move(storage_);
  storage_ = std::move(blocks);
  split_.fill(0);
}

void ChunkBuffer::set_block(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                            MaterialId material) {
  const std::uint32_t index = block_index(x, y, z);
  if (!is_expanded()) {
    storage_[index] = material;
    return;
  }
  MaterialId* first = storage_.data() + first_cell(x, y, z);
  for (std::uint32_t oz = 0; oz < 3; ++oz) {
    for (std::uint32_t oy = 0; oy < 3; ++oy) {
      std::fill_n(first + kCellsPerAxis * oy + kCellsPerAxis * kCellsPerAxis * oz, 3, material);
    }
  }
  split_[y + 16 * z] &= static_cast<std::uint16_t>(~(1u << x));
}

void ChunkBuffer::set_block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                  const CellMaterials& cells) {
  block_index(x, y, z);
  expand();
  split_[y + 16 * z] |= static_cast<std::uint16_t>(1u << x);
  MaterialId* first = storage_.data() + first_cell(x, y, z);
  const MaterialId* from = cells.data();
  for (std::uint32_t oz = 0; oz < 3; ++oz) {
    for (std::uint32_t oy = 0; oy < 3; ++oy, from += 3) {
      copy_row(from, first + kCellsPerAxis * oy + kCellsPerAxis * kCellsPerAxis * oz);
    }
  }
}

void ChunkBuffer::set_cells_where(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                                  const CellMaterials& cells, std::uint32_t mask) {
  block_index(x, y, z);
  expand();
  mask &= kAllCells;
  if (mask == 0) return;
  split_[y + 16 * z] |= static_cast<std::uint16_t>(1u << x);
  MaterialId* first = storage_.data() + first_cell(x, y, z);
  for (; mask != 0; mask &= mask - 1) {
    const auto k = static_cast<std::uint32_t>(std::countr_zero(mask));
    first[kCellOffsets[k]] = cells[k];
  }
}

void ChunkBuffer::set_cells_of(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                               MaterialId material, std::uint32_t mask) {
  block_index(x, y, z);
  expand();
  mask &= kAllCells;
  if (mask == 0) return;
  if (mask == kAllCells) return set_block(x, y, z, material);
  split_[y + 16 * z] |= static_cast<std::uint16_t>(1u << x);
  MaterialId* first = storage_.data() + first_cell(x, y, z);
  for (; mask != 0; mask &= mask - 1) first[kCellOffsets[std::countr_zero(mask)]] = material;
}

void ChunkBuffer::set_run(std::uint32_t x0, std::uint32_t x1, std::uint32_t y, std::uint32_t z,
                          MaterialId material) {
  if (!is_expanded()) {
    std::fill(storage_.data() + local_block_index(x0, y, z),
              storage_.data() + local_block_index(x1 - 1, y, z) + 1, material);
    return;
  }
  MaterialId* first = storage_.data() + first_cell(x0, y, z);
  const std::uint32_t n = 3 * (x1 - x0);
  for (std::uint32_t oz = 0; oz < 3; ++oz) {
    for (std::uint32_t oy = 0; oy < 3; ++oy) {
      std::fill_n(first + kCellsPerAxis * oy + kCellsPerAxis * kCellsPerAxis * oz, n, material);
    }
  }
  // Written whole: the blocks of the run are of one material again.
  const auto run = static_cast<std::uint16_t>(((1u << x1) - 1) & ~((1u << x0) - 1));
  split_[y + 16 * z] &= static_cast<std::uint16_t>(~run);
}

void ChunkBuffer::set_cell(std::uint32_t x, std::uint32_t y, std::uint32_t z, MaterialId material) {
  if (x >= kCellsPerAxis || y >= kCellsPerAxis || z >= kCellsPerAxis)
    throw std::logic_error("cell outside the chunk");
  expand();
  split_[y / 3 + 16 * (z / 3)] |= static_cast<std::uint16_t>(1u << (x / 3));
  storage_[x + kCellsPerAxis * y + kCellsPerAxis * kCellsPerAxis * z] = material;
}

bool ChunkBuffer::set_subnode_world(const SubNodePos& cell, MaterialId material) {
  if (cell.chunk() != pos_) return false;
  expand();
  const BlockPos local = cell.local_block();
  const auto at = [](std::int32_t block, std::int32_t c) {
    return static_cast<std::size_t>(3 * block + floor_mod(c, 3));
  };
  split_[local.y + 16 * local.z] |= static_cast<std::uint16_t>(1u << local.x);
  storage_[at(local.x, cell.x) + kCellsPerAxis * at(local.y, cell.y) +
           kCellsPerAxis * kCellsPerAxis * at(local.z, cell.z)] = material;
  return true;
}

std::optional<MaterialId> ChunkBuffer::whole_material(std::uint32_t x, std::uint32_t y,
                                                      std::uint32_t z) const {
  const std::uint32_t index = block_index(x, y, z);
  if (!is_expanded()) return storage_[index];
  if ((split_[y + 16 * z] >> x & 1u) != 0) return std::nullopt;
  return storage_[first_cell(x, y, z)];
}

CellMaterials ChunkBuffer::block_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  const std::uint32_t index = block_index(x, y, z);
  if (!is_expanded()) {
    CellMaterials cells;
    cells.fill(storage_[index]);
    return cells;
  }
  return gather_cells(storage_.data() + first_cell(x, y, z));
}

std::uint32_t ChunkBuffer::filled_cells(std::uint32_t x, std::uint32_t y, std::uint32_t z) const {
  if (const std::optional<MaterialId> whole = whole_material(x, y, z)) {
    return *whole != material::kAir ? kCellsPerBlock : 0;
  }
  const CellMaterials cells = block_cells(x, y, z);
  return static_cast<std::uint32_t>(
      std::count_if(cells.begin(), cells.end(), [](MaterialId m) { return m != material::kAir; }));
}

Chunk ChunkBuffer::to_chunk() const {
  if (!is_expanded()) {
    ChunkAssembler assembler(pos_, storage_[0]);
    for (std::uint32_t i = 0; i < kChunkBlocks;) {
      const MaterialId m = storage_[i];
      const std::uint32_t end = run_end(storage_.data(), i + 1, kChunkBlocks, m);
      assembler.full_run(m, end - i);
      i = end;
    }
    return std::move(assembler).finish();
  }
  ChunkAssembler assembler(pos_, material::kAir);
  // A run of whole blocks of one material goes in at once, across rows too (away from the
  // surface whole rows and planes are of one material); it is handed on before the next
  // block of another kind, so the blocks go in in order.
  MaterialId run_material = material::kAir;
  std::uint32_t run = 0;
  for (std::uint32_t z = 0; z < 16; ++z) {
    for (std::uint32_t y = 0; y < 16; ++y) {
      // A block whose cells were not written one by one since it was last written whole is
      // of one material, its first cell's. The others go in cell by cell, and the assembler
      // finds those whose cells agree after all.
      const MaterialId* first = storage_.data() + first_cell(0, y, z);
      const std::uint32_t split = split_[y + 16 * z];
      // A row of whole blocks whose 48 first cells agree is one material (the common case
      // away from the surface): one comparison of the cell row instead of one per block.
      if (split == 0 && run_end(first, 0, kCellsPerAxis, first[0]) == kCellsPerAxis) {
        if (run != 0 && first[0] != run_material) {
          assembler.full_run(run_material, run);
          run = 0;
        }
        run_material = first[0];
        run += 16;
        continue;
      }
      for (std::uint32_t x = 0; x < 16;) {
        if ((split >> x & 1u) != 0) {
          if (run != 0) assembler.full_run(run_material, run);
          run = 0;
          // The buffer is expanded and x, y, z in range: the cells are read straight.
          assembler.cells(gather_cells(first + 3 * x));
          ++x;
          continue;
        }
        const MaterialId m = first[3 * x];
        std::uint32_t end = x + 1;
        while (end < 16 && (split >> end & 1u) == 0 && first[3 * end] == m) ++end;
        if (run != 0 && m != run_material) {
          assembler.full_run(run_material, run);
          run = 0;
        }
        run_material = m;
        run += end - x;
        x = end;
      }
    }
  }
  if (run != 0) assembler.full_run(run_material, run);
  return std::move(assembler).finish();
}

void ChunkBuffer::flood_block(std::uint32_t x, std::uint32_t y, std::uint32_t z,
                              fluid::FluidId fluid) {
  const std::uint32_t filled = filled_cells(x, y, z);
  if (filled == kCellsPerBlock) return;
  const fluid::Fluid word =
      fluid == 0
          ? fluid::Fluid{0}
          : static_cast<fluid::Fluid>(std::uint32_t{fluid} * 32u + (kCellsPerBlock - filled));
  fluid_.set(x, y, z, word);
}

std::expected<void, BufferError> ChunkBuffer::evaluate(const density::Density& density,
                                                       std::uint64_t seed,
                                                       const density::Grid3& grid,
                                                       std::vector<float>& values) {
  values.resize(static_cast<std::size_t>(grid.count()));
  ORRVIK_TRY(density.evaluate_with(seed, grid, values, scratch_for(grid)));
  return {};
}

std::expected<CellValues, BufferError> ChunkBuffer::cell_values(
    const density::Density& density, std::uint64_t seed, FillDetail detail,
    std::span<const float, kCornerSamples> corners, std::uint32_t x, std::uint32_t y,
    std::uint32_t z) {
  if (detail == FillDetail::Smooth) return trilinear_cells(corners, x + 1, y + 1, z + 1);
  CellValues values{};
  ORRVIK_TRY(density.evaluate_with(seed, cell_grid(pos_, x, y, z), values, memory_.small));
  return values;
}

}  // namespace orrvik_core::detgen::buffer
