// The GPU side of chunk meshes: one set of pooled vertex buffers per chunk key, the shared
// quad index buffer, the vertex layouts of the chunk streams, and all chunk-keyed state that
// must follow the floating origin together (meshes, block lists, column tints).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/buffer_pool.h"
#include "client/render/device.h"
#include "client/render/tints.h"
#include "client/render/visibility.h"
#include "core/world/coords.h"

namespace client::render {

/// The bytes of a list of plain records, as a queue write takes them.
template <class T>
std::span<const std::uint8_t> bytes_of(std::span<const T> items) {
  return {reinterpret_cast<const std::uint8_t*>(items.data()), items.size_bytes()};
}

/// Moves every key of a chunk-keyed map by `d` chunks, wrapping as the chunk grid does.
template <class V>
void shift_keys(std::map<orrvik_core::ChunkPos, V>& map, const std::array<std::int32_t, 3>& d) {
  const auto add = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
  };
  std::vector<std::pair<orrvik_core::ChunkPos, V>> moved;
  moved.reserve(map.size());
  for (auto& [k, v] : map)
    moved.emplace_back(orrvik_core::ChunkPos{add(k.x, d[0]), add(k.y, d[1]), add(k.z, d[2])},
                       std::move(v));
  map.clear();
  for (auto& [k, v] : moved) map.emplace(k, std::move(v));
}

using CountedBuffer = std::pair<std::shared_ptr<gpu::Buffer>, std::uint32_t>;

/// Face directions in the mesher's list order: axis × 2 + 1 for a face toward +axis
/// (x−, x+, y−, y+, z−, z+).
inline constexpr std::size_t kFaceDirections = 6;

/// Where each face direction's quads lie in a quad list: direction d holds quads
/// [start[d], start[d + 1]), on planes `low[d]` to `high[d]` cells from the chunk's lowest
/// corner, every vertex inside the box [`box_low[d]`, `box_high[d]`] (cells, per axis).
/// `ordered` is false for a list out of direction order, which is then always drawn whole.
struct FaceRanges {
  std::array<std::uint32_t, kFaceDirections + 1> start{};
  std::array<std::uint8_t, kFaceDirections> low{};
  std::array<std::uint8_t, kFaceDirections> high{};
  std::array<std::array<std::uint8_t, 3>, kFaceDirections> box_low{};
  std::array<std::array<std::uint8_t, 3>, kFaceDirections> box_high{};
  bool ordered = false;
};

/// What drawing part of a quad list needs: its directions' ranges and the distinct
/// materials of its quads, ascending (the wind may move those that sway, and a swayed face
/// can turn toward the eye).
struct FaceList {
  FaceRanges ranges;
  std::vector<orrvik_core::MaterialId> materials;
};

/// The ranges and materials of `quads`.
FaceList face_list(std::span<const mesher::Quad> quads);

/// Bit d set for each direction d of `faces` whose faces, in a chunk whose lowest corner is
/// at `lo` (camera-relative blocks, the eye at the origin), can only be back faces: the eye
/// lies a cell or more behind the plane of each. So no skipped face is edge-on or nearly so,
/// whatever the rounding of its vertices; a face x+ lies a cell or more inside the chunk's
/// low side, so an eye on or below that side always skips them. None for a list out of
/// order.
std::uint8_t back_directions(const std::array<float, 3>& lo, const FaceRanges& faces);

/// Bit d set for each direction d of `faces` whose box, in a chunk whose lowest corner is at
/// `lo` (camera-relative blocks), lies a block or more outside a plane of `frustum`: none of
/// its faces can reach the frame, whatever the rounding of their vertices. None for a list
/// out of order.
std::uint8_t outside_directions(const std::array<float, 3>& lo, const FaceRanges& faces,
                                const Frustum& frustum);

/// A run of indices of one draw.
struct IndexRange {
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  bool operator==(const IndexRange&) const = default;
};

/// The draws of a list: at most three runs, as six directions kept or skipped form at most
/// three runs.
struct DrawRanges {
  std::array<IndexRange, 3> runs{};
  std::size_t count = 0;
};

/// The index runs of a list of `indices` indices that leave out the directions in
/// `skipped`, adjacent kept directions merged into one run. A list out of direction order,
/// or whose ranges do not match its index count, is one run whole.
DrawRanges draw_ranges(const FaceRanges& faces, std::uint32_t indices, std::uint8_t skipped);

/// One chunk's uploaded streams. Every buffer comes from the pool, so none is empty.
struct ChunkMesh {
  std::shared_ptr<gpu::Buffer> opaque;
  std::optional<CountedBuffer> fluid;    // index count
  std::optional<CountedBuffer> glass;    // index count
  std::optional<CountedBuffer> cutout;   // index count
  std::optional<CountedBuffer> sprites;  // instance count
  std::uint64_t bytes = 0;
  std::uint32_t opaque_index_count = 0;
  // The directions of the opaque, see-through and cutout quads.
  FaceList opaque_faces;
  FaceList glass_faces;
  FaceList cutout_faces;
  std::uint8_t open_sky = 0;
};

/// The shared index buffer "quad-indices".
struct QuadIndices {
  std::shared_ptr<gpu::Buffer> buffer;
};

inline constexpr std::uint64_t kInitialQuadCapacity = 4096;

/// Builds and uploads the indices of `quads` quads (six 32-bit indices a quad).
QuadIndices build_quad_indices(const Gpu& gpu, std::uint64_t quads);
/// The capacity covering `vertices` vertices: `capacity` when it does, else at least 4096
/// and a power of two.
std::uint64_t quad_capacity_for(std::uint64_t capacity, std::uint64_t vertices);
/// (vertices / 4) × 6, or 0 when that does not fit 32 bits.
std::uint32_t index_count(std::uint64_t vertices);

/// One camera-facing card, read by the sprite pipeline.
struct SpriteInstance {
  std::array<float, 4> anchor{};  // base centre from the chunk origin, w the height, blocks
  std::array<float, 4> world{};   // chunk key × 16 + anchor; w the fixed heading
  std::uint32_t material_light = 0;
  std::uint32_t flags = 0;  // bit 0: keeps its fixed heading
  std::array<std::uint32_t, 2> zero{};
};
static_assert(sizeof(SpriteInstance) == 48);

/// The instances of a chunk's sprites: a crossed plant (flags 1) gives two fixed cards.
std::vector<SpriteInstance> sprite_instances(orrvik_core::ChunkPos key,
                                             std::span<const mesher::MeshSprite> sprites);

/// The vertex layouts of the chunk streams.
gpu::VertexBufferLayout packed_vertex_layout();
gpu::VertexBufferLayout fluid_vertex_layout();
/// `fluid_only`: the fluid pipeline declares the offset only.
gpu::VertexBufferLayout chunk_instance_layout(bool fluid_only = false);

using BlockList = std::vector<mesher::ModelInstance>;

/// The renderer's chunk-keyed state.
class ChunkMeshes {
 public:
  /// Builds the shared index buffer for 4096 quads.
  explicit ChunkMeshes(Gpu gpu);

  /// Uploads or replaces a chunk's meshes; an all-empty mesh removes them. The block lists
  /// follow their own emptiness.
  void set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh);
  /// Forgets the chunk's meshes and block lists, its buffers back to the pool.
  void remove_chunk(orrvik_core::ChunkPos pos);
  /// Forgets every chunk, block list and column tint.
  void clear();
  /// Moves every chunk-keyed entry by `delta` chunks: meshes, both block lists and the column
  /// tints; the corner cache is emptied, as its blends are keyed by the old columns.
  void rebase(std::array<std::int32_t, 3> delta);
  /// Instances at vertex slot 1, the quad indices as 32-bit indices.
  void bind_chunk_buffers(gpu::RenderPass& pass,
                          const std::shared_ptr<gpu::Buffer>& instances) const;

  const std::map<orrvik_core::ChunkPos, ChunkMesh>& meshes() const { return meshes_; }
  const std::map<orrvik_core::ChunkPos, BlockList>& models() const { return models_; }
  const std::map<orrvik_core::ChunkPos, BlockList>& listed_blocks() const { return listed_; }
  const BufferPool& pool() const { return pool_; }
  /// The rebases summed since the last `clear`: key − shift is a chunk's world position.
  const std::array<std::int64_t, 3>& shift() const { return shift_; }
  /// The overlay's memory figures of the meshes: the pool-class bytes of every stored
  /// buffer, the bytes written into them, and the pool's idle bytes.
  struct MeshVram {
    std::uint64_t meshes = 0;
    std::uint64_t written = 0;
    std::uint64_t idle = 0;
  };
  MeshVram vram() const;
  std::uint64_t quad_capacity() const { return quad_capacity_; }
  const QuadIndices& quad_indices() const { return quad_indices_; }
  ColumnTints& tints() { return tints_; }
  const ColumnTints& tints() const { return tints_; }

 private:
  std::optional<CountedBuffer> upload(std::span<const std::uint8_t> bytes, std::uint32_t count,
                                      std::uint64_t& total);
  void drop_mesh(orrvik_core::ChunkPos pos);

  Gpu gpu_;
  std::map<orrvik_core::ChunkPos, ChunkMesh> meshes_;
  std::map<orrvik_core::ChunkPos, BlockList> models_;
  std::map<orrvik_core::ChunkPos, BlockList> listed_;
  ColumnTints tints_;
  QuadIndices quad_indices_;
  std::uint64_t quad_capacity_ = kInitialQuadCapacity;
  std::array<std::int64_t, 3> shift_{};
  BufferPool pool_;
};

}  // namespace client::render
