// The adapter through which physics reads the world cell by cell, relative to an origin
// chunk so that body coordinates stay small floats.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "core/world/coords.h"
#include "core/fluid/fluid.h"
#include "core/world/material.h"
#include "core/phys/body.h"
#include "core/phys/chunk_source.h"

namespace orrvik_core::phys {

/// What swimming and rays need of a world: solidity per cell, fluid per block, and a box
/// test. Cells and blocks are relative to the implementation's origin.
class Solid {
 public:
  /// True when the cell's chunk is missing or its material is not air (passable
  /// materials count as solid here).
  virtual bool solid(std::int32_t x, std::int32_t y, std::int32_t z) const = 0;
  /// The block's fluid word; 0 without a fluid source, a layer, or fluid there.
  virtual fluid::Fluid fluid(std::int32_t x, std::int32_t y, std::int32_t z) const = 0;
  /// True when any cell the box covers is blocking (missing, or neither air nor passable).
  virtual bool overlaps(const Aabb& box) const = 0;

 protected:
  Solid() = default;
  Solid(const Solid&) = default;
  Solid& operator=(const Solid&) = default;
  ~Solid() = default;
};

/// A material's grip on ground: 1 is normal, 0 is ice (input cannot change the velocity).
struct Friction {
  MaterialId material = 0;  // the ground material
  float friction = 1.0f;    // its friction
};

/// The world as physics reads it for one use on one thread. Built per use with `origin`
/// at the body's chunk. Chunks that were asked for and not present read as solid and are
/// noted (at most 8 of them) so the caller can ask for them.
class Voxels final : public Solid {
 public:
  /// Most distinct missing chunks noted per use.
  static constexpr std::size_t kMaxMissing = 8;

  /// A view of `world` (null reads as an empty world) relative to chunk `origin`.
  Voxels(const ChunkSource* world, ChunkPos origin) : world(world), origin(origin) {}

  const ChunkSource* world = nullptr;    // chunk source; null holds no chunks
  std::span<const MaterialId> passable;  // materials bodies pass through (air always does)
  std::span<const Friction> friction;    // sorted by material; unlisted materials have 1
  const ChunkSource* fluids = nullptr;   // fluid layers; null when fluids are not consulted
  ChunkPos origin;                       // chunk that all cells and blocks are relative to

  /// The material of cell (x, y, z) relative to `origin`, or nothing when its chunk is
  /// not present (which is noted).
  std::optional<MaterialId> material(std::int32_t x, std::int32_t y, std::int32_t z) const;
  /// True when the cell's chunk is missing, or its material is neither air nor passable.
  bool blocking(std::int32_t x, std::int32_t y, std::int32_t z) const;
  /// The listed friction of `material`, 1 when not listed.
  float friction_of(MaterialId material) const;
  /// True when `material` is air or listed as passable.
  bool passes(MaterialId material) const;

  bool solid(std::int32_t x, std::int32_t y, std::int32_t z) const override;
  fluid::Fluid fluid(std::int32_t x, std::int32_t y, std::int32_t z) const override;
  bool overlaps(const Aabb& box) const override;

  /// The distinct chunks asked for and not present, in the order first asked, at most 8.
  std::span<const ChunkPos> missing() const { return {missing_.data(), missing_count_}; }
  /// True once any missing chunk was asked for.
  bool touched_missing() const { return touched_missing_; }

 private:
  /// The chunk holding cell (x, y, z) relative to `origin`, and the absolute cell.
  const Chunk* chunk_of_cell(std::int32_t x, std::int32_t y, std::int32_t z,
                             SubNodePos& absolute) const;
  void note_missing(const ChunkPos& pos) const;

  mutable std::array<ChunkPos, kMaxMissing> missing_{};  // first `missing_count_` are used
  mutable std::size_t missing_count_ = 0;                // entries of `missing_` in use
  mutable bool touched_missing_ = false;                 // a missing chunk was asked for
  mutable ChunkPos last_pos_;                            // chunk of the last present lookup
  mutable const Chunk* last_chunk_ = nullptr;            // that chunk, null before any
};

}  // namespace orrvik_core::phys
