// World positions at three scales (chunks, blocks, cells) and the exact conversions
// between them. Every division takes the floor and every remainder is non-negative,
// also for negative coordinates; per-block and per-cell arrays run x fastest, then y, then z.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "core/base/fields.h"

namespace orrvik_core {

/// Blocks along each axis of a chunk.
inline constexpr std::int32_t kChunkSize = 16;

/// A position along one axis in blocks, in double precision: `cells` cells (a third of a
/// block each) into chunk `chunk`, chunk × 16 + cells ÷ 3.
inline double block_coordinate(std::int32_t chunk, float cells) {
  return static_cast<double>(chunk) * kChunkSize + static_cast<double>(cells) / 3.0;
}
/// Blocks in a chunk; local block indices run 0 to 4095.
inline constexpr std::uint32_t kChunkBlocks = 4096;
/// Cells along each axis of a block.
inline constexpr std::int32_t kBlockCells = 3;
/// Cells in a block; cell indices run 0 to 26.
inline constexpr std::uint32_t kCellsPerBlock = 27;
/// Cells along each axis of a chunk.
inline constexpr std::int32_t kChunkCells = kChunkSize * kBlockCells;

/// floor(a / b) for b > 0.
constexpr std::int32_t floor_div(std::int32_t a, std::int32_t b) {
  const std::int32_t q = a / b;
  return (a % b < 0) ? q - 1 : q;
}

/// The remainder of floor(a / b) for b > 0: always 0 to b - 1.
constexpr std::int32_t floor_mod(std::int32_t a, std::int32_t b) {
  const std::int32_t r = a % b;
  return r < 0 ? r + b : r;
}

/// a + b wrapping at the i32 limits (the sum of the two's-complement patterns).
constexpr std::int32_t wrapping_add(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

/// lx + 16·ly + 256·lz: the index of a local block (each coordinate 0 to 15) in every
/// per-block array of a chunk.
constexpr std::uint32_t local_block_index(std::uint32_t lx, std::uint32_t ly, std::uint32_t lz) {
  return lx + 16 * ly + 256 * lz;
}

/// The offset of cell `index` (0 to 26) from its block's first cell, per axis 0 to 2.
struct CellOffset {
  std::int32_t x, y, z;
};
constexpr CellOffset cell_offset(std::uint32_t index) {
  return {static_cast<std::int32_t>(index % 3), static_cast<std::int32_t>(index / 3 % 3),
          static_cast<std::int32_t>(index / 9)};
}

struct BlockPos;

/// A chunk: the cube of blocks 16·x to 16·x + 15 on each axis.
struct ChunkPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  static constexpr Fields<&ChunkPos::x, &ChunkPos::y, &ChunkPos::z> fields{};
  /// Lexicographic: x, then y, then z, as signed values.
  constexpr auto operator<=>(const ChunkPos&) const = default;

  /// The chunk's lowest-corner block (16·c per axis, wrapping at the i32 limits).
  constexpr BlockPos first_block() const;
  /// The world position of a local block (coordinates 0 to 15) of this chunk.
  constexpr BlockPos block_at(const BlockPos& local) const;
};

/// A cell in world cell units (3 per block, 48 per chunk).
struct SubNodePos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  static constexpr Fields<&SubNodePos::x, &SubNodePos::y, &SubNodePos::z> fields{};
  constexpr auto operator<=>(const SubNodePos&) const = default;

  /// The block holding this cell: floor(s / 3) per axis.
  constexpr BlockPos block() const;
  /// The chunk holding this cell: floor(s / 48) per axis.
  constexpr ChunkPos chunk() const {
    return {floor_div(x, kChunkCells), floor_div(y, kChunkCells), floor_div(z, kChunkCells)};
  }
  /// The local coordinates (0 to 15) of this cell's block in its chunk.
  constexpr BlockPos local_block() const;
  /// (sx mod 3) + 3·(sy mod 3) + 9·(sz mod 3): the cell's index in its block, 0 to 26.
  constexpr std::uint32_t cell_index() const {
    return static_cast<std::uint32_t>(floor_mod(x, 3) + 3 * floor_mod(y, 3) + 9 * floor_mod(z, 3));
  }
};

/// A block in world block units, or a local block (each 0 to 15) where an operation says so.
struct BlockPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;

  static constexpr Fields<&BlockPos::x, &BlockPos::y, &BlockPos::z> fields{};
  constexpr auto operator<=>(const BlockPos&) const = default;

  /// The chunk holding this block: b >> 4 per axis.
  constexpr ChunkPos chunk() const { return {x >> 4, y >> 4, z >> 4}; }
  /// The block's coordinates inside its chunk: b & 15 per axis.
  constexpr BlockPos local() const { return {x & 15, y & 15, z & 15}; }
  /// The index of this block in its chunk's per-block arrays, 0 to 4095 (only the low four
  /// bits of each coordinate count, so world and local coordinates give the same index).
  constexpr std::uint32_t local_index() const {
    return local_block_index(static_cast<std::uint32_t>(x & 15), static_cast<std::uint32_t>(y & 15),
                             static_cast<std::uint32_t>(z & 15));
  }
  /// The local block of index `index` (0 to 4095).
  static constexpr BlockPos from_local_index(std::uint32_t index) {
    return {static_cast<std::int32_t>(index & 15), static_cast<std::int32_t>((index >> 4) & 15),
            static_cast<std::int32_t>((index >> 8) & 15)};
  }
  /// The block's lowest-corner cell (3·b per axis, wrapping at the i32 limits).
  constexpr SubNodePos first_cell() const {
    return {static_cast<std::int32_t>(3u * static_cast<std::uint32_t>(x)),
            static_cast<std::int32_t>(3u * static_cast<std::uint32_t>(y)),
            static_cast<std::int32_t>(3u * static_cast<std::uint32_t>(z))};
  }
  /// Cell `index` (0 to 26) of this block (wrapping at the i32 limits like `first_cell`).
  constexpr SubNodePos cell(std::uint32_t index) const {
    const SubNodePos first = first_cell();
    const CellOffset o = cell_offset(index);
    return {wrapping_add(first.x, o.x), wrapping_add(first.y, o.y), wrapping_add(first.z, o.z)};
  }
};

constexpr BlockPos ChunkPos::first_block() const {
  return {static_cast<std::int32_t>(static_cast<std::uint32_t>(x) << 4),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(y) << 4),
          static_cast<std::int32_t>(static_cast<std::uint32_t>(z) << 4)};
}

constexpr BlockPos ChunkPos::block_at(const BlockPos& local) const {
  const BlockPos first = first_block();
  return {first.x | (local.x & 15), first.y | (local.y & 15), first.z | (local.z & 15)};
}

constexpr BlockPos SubNodePos::block() const {
  return {floor_div(x, 3), floor_div(y, 3), floor_div(z, 3)};
}

constexpr BlockPos SubNodePos::local_block() const {
  const BlockPos b = block();
  return {b.x & 15, b.y & 15, b.z & 15};
}

/// The debug rendering used in log fields and error texts: "ChunkPos { x: 1, y: -2, z: 3 }";
/// `alternate` puts each field on its own indented line.
std::string debug_string(const ChunkPos& pos, bool alternate = false);
std::string debug_string(const BlockPos& pos, bool alternate = false);
std::string debug_string(const SubNodePos& pos, bool alternate = false);

/// Mixes three coordinates into one well-spread hash value (the splitmix64 finaliser over
/// the packed coordinates).
constexpr std::size_t hash_position(std::int32_t x, std::int32_t y, std::int32_t z) {
  std::uint64_t h = static_cast<std::uint32_t>(x);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(y);
  h = h * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint32_t>(z);
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 31;
  return static_cast<std::size_t>(h);
}

}  // namespace orrvik_core

template <>
struct std::hash<orrvik_core::ChunkPos> {
  std::size_t operator()(const orrvik_core::ChunkPos& p) const noexcept {
    return orrvik_core::hash_position(p.x, p.y, p.z);
  }
};
template <>
struct std::hash<orrvik_core::BlockPos> {
  std::size_t operator()(const orrvik_core::BlockPos& p) const noexcept {
    return orrvik_core::hash_position(p.x, p.y, p.z);
  }
};
template <>
struct std::hash<orrvik_core::SubNodePos> {
  std::size_t operator()(const orrvik_core::SubNodePos& p) const noexcept {
    return orrvik_core::hash_position(p.x, p.y, p.z);
  }
};
