// Which chunk meshes the frame draws where: the culling volumes, the conservative box test,
// the frame's lists and the 96-byte instance record every pass drawing a chunk reads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/math.h"
#include "client/render/tints.h"
#include "core/world/coords.h"

namespace client::render {

/// Six planes (a, b, c, d): inside where a·x + b·y + c·z + d ≥ 0.
struct Frustum {
  std::array<std::array<float, 4>, 6> planes{};

  /// The volume of a matrix mapping camera-relative positions to clip space (depth 0..1).
  static Frustum from_matrix(const math::Mat4& m);
  /// Whether the box (lo, hi) may touch the volume: rejects only a box wholly outside a plane.
  bool intersects_box(const math::Vec3& lo, const math::Vec3& hi) const;
};

/// A chunk drawn this frame and the index of its instance record.
struct VisibilityEntry {
  std::array<std::int32_t, 3> chunk{};
  std::uint32_t instance = 0;

  bool operator==(const VisibilityEntry&) const = default;
};
static_assert(sizeof(VisibilityEntry) == 16);

/// One chunk's instance record in "chunk-instances".
struct ChunkInstance {
  std::array<float, 3> offset{};  // camera-relative lowest corner
  float open_sky = 0;
  std::array<float, 3> origin{};  // chunk key × 16
  float zero = 0;
  CornerTints corners{};
};
static_assert(sizeof(ChunkInstance) == 96);

inline constexpr float kNearSpritesSq = 12'544.0f;  // 112 blocks
inline constexpr float kNearCutoutSq = 30'976.0f;   // 176 blocks

struct FrameLists {
  std::vector<VisibilityEntry> visible;
  std::vector<VisibilityEntry> casters;
  std::vector<VisibilityEntry> near_sprites;
  std::vector<VisibilityEntry> near_cutout;
  std::vector<VisibilityEntry> far_cutout;
  std::vector<ChunkInstance> records;

  void clear();
};

/// What the lists need of a stored chunk mesh.
struct ListedChunk {
  orrvik_core::ChunkPos key;
  std::uint8_t open_sky = 0;
};

/// (chunk − camera chunk) × 16 − camera offset, in 64-bit then narrowed.
math::Vec3 camera_relative(const orrvik_core::ChunkPos& chunk,
                           const std::array<std::int32_t, 3>& camera_chunk,
                           const std::array<float, 3>& camera_offset);

/// Fills `out` for chunks given in key order; `cascades` only while they exist. A record's
/// origin is the chunk's place in the world, key − `key_shift` (the rebases summed), so
/// what the shaders anchor to it (cell variation, tint field, wind) stays put when the
/// floating origin jumps.
void build_lists(FrameLists& out, const std::vector<ListedChunk>& chunks,
                 const std::array<std::int32_t, 3>& camera_chunk,
                 const std::array<float, 3>& camera_offset, const Frustum& camera,
                 const std::optional<std::array<Frustum, 3>>& cascades, ColumnTints& tints,
                 const std::array<std::int64_t, 3>& key_shift = {});

/// The instance buffer's capacity for `count` records: kept when it fits, else the smallest
/// power of two at or above the count.
std::uint64_t instance_capacity(std::uint64_t capacity, std::uint64_t count);

}  // namespace client::render
