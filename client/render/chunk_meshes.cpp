/*
 * Turns a meshed chunk into pooled GPU buffers and works out which index runs of its quad lists a
 * draw can leave out. `set_chunk` hands the old buffers back, grows the shared index buffer if
 * needed, then uploads the streams and records their face ranges. `back_directions` and
 * `outside_directions` turn such ranges into masks of directions to skip, and `draw_ranges` turns
 * a mask into index runs. The maps, the tints and the shift all follow the floating origin, so
 * `rebase` and `clear` have to change them together.
 */
#include "client/render/chunk_meshes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "client/render/gpu/gpu.h"

namespace client::render {

namespace {

// A key stays in the map only while its list has entries, so walking the map meets no empty list.
template <class V>
void store_or_erase(std::map<orrvik_core::ChunkPos, V>& map, orrvik_core::ChunkPos pos,
                    const V& list) {
  if (list.empty())
    map.erase(pos);
  else
    map.insert_or_assign(pos, list);
}

}  // namespace

// Counts whole quads: the division drops a remainder, so 10 vertices give 2 × 6 = 12 indices.
std::uint32_t index_count(std::uint64_t vertices) {
  const std::uint64_t n = vertices / 4 * 6;
  // A count too large for 32 bits becomes 0, for which `draw_ranges` gives no runs, instead of
  // wrapping to a wrong smaller count.
  return n > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(n);
}

// The capacity grows but does not shrink: from 4096, a stream of 20,000 vertices is 5000 quads and
// gives 8192, while a later small stream keeps 8192.
std::uint64_t quad_capacity_for(std::uint64_t capacity, std::uint64_t vertices) {
  if (vertices / 4 <= capacity) return capacity;
  if (vertices < 8) return kInitialQuadCapacity;
  return std::max(kInitialQuadCapacity, std::bit_ceil(vertices / 4));
}

QuadIndices build_quad_indices(const Gpu& gpu, std::uint64_t quads) {
  const auto indices = mesher::quad_indices(static_cast<std::size_t>(quads));
  // Six indices of 4 bytes are 24 bytes a quad, so 4096 quads take 98,304 bytes.
  auto buffer =
      gpu.device->create_buffer(gpu::BufferDesc{.label = "quad-indices",
                                                .size = quads * 24,
                                                .usage = gpu::kBufferIndex | gpu::kBufferCopyDst});
  gpu.queue->write_buffer(*buffer, 0, bytes_of(std::span<const std::uint32_t>(indices)));
  return {std::move(buffer)};
}

std::vector<SpriteInstance> sprite_instances(orrvik_core::ChunkPos key,
                                             std::span<const mesher::MeshSprite> sprites) {
  std::vector<SpriteInstance> out;
  out.reserve(sprites.size() * 2);
  // The origin is computed in double, so a large key neither overflows a 32-bit product nor loses
  // the anchor's fraction before the one rounding to float.
  const std::array<double, 3> origin{double(key.x) * 16, double(key.y) * 16, double(key.z) * 16};
  for (const auto& s : sprites) {
    // Sprite positions count cells, three to a block. The half cell centres the card sideways: x =
    // 4 gives 4.5 / 3 = 1.5 blocks. The height y gets no half, as the card stands on the cell's
    // floor.
    const std::array<float, 4> anchor{(s.x + 0.5f) / 3, s.y / 3.0f, (s.z + 0.5f) / 3,
                                      s.height / 3.0f};
    SpriteInstance inst{
        .anchor = anchor,
        .world = {float(origin[0] + anchor[0]), float(origin[1] + anchor[1]),
                  float(origin[2] + anchor[2]), 0},
        .material_light = std::uint32_t{s.material} | (std::uint32_t{s.light} << 16),
        .flags = 0,
        .zero = {},
    };
    // A crossed plant becomes two cards at 45° and 135°, a right angle apart. The same instance is
    // pushed twice with the heading changed in between; other sprites are pushed once, with
    // heading 0.
    if (s.flags == 1) {
      inst.flags = 1;
      inst.world[3] = 0.7853982f;
      out.push_back(inst);
      inst.world[3] = 2.3561945f;
    }
    out.push_back(inst);
  }
  return out;
}

gpu::VertexBufferLayout packed_vertex_layout() {
  return {8,
          gpu::VertexStepMode::Vertex,
          {{gpu::VertexFormat::Uint32, 0, 0}, {gpu::VertexFormat::Uint32, 4, 1}}};
}

// The third word goes to location 3 because `chunk_instance_layout` already uses location 2 for
// its offset.
gpu::VertexBufferLayout fluid_vertex_layout() {
  return {12,
          gpu::VertexStepMode::Vertex,
          {{gpu::VertexFormat::Uint32, 0, 0},
           {gpu::VertexFormat::Uint32, 4, 1},
           {gpu::VertexFormat::Uint32, 8, 3}}};
}

// The stride stays 96 in both forms, so one instance buffer serves the fluid pipeline too.
// Location 3 is left free for the third word of the fluid vertices.
gpu::VertexBufferLayout chunk_instance_layout(bool fluid_only) {
  gpu::VertexBufferLayout l{
      96, gpu::VertexStepMode::Instance, {{gpu::VertexFormat::Float32x4, 0, 2}}};
  if (!fluid_only) {
    l.attributes.push_back({gpu::VertexFormat::Float32x4, 16, 4});
    // Four vectors at offsets 32, 48, 64 and 80 take locations 5 to 8; the last ends at byte 96,
    // the stride.
    for (std::uint32_t i = 0; i < 4; ++i)
      l.attributes.push_back({gpu::VertexFormat::Float32x4, 32 + 16 * i, 5 + i});
  }
  return l;
}

// One pass over the quads, with `direction` the highest direction opened so far. Quads of
// directions 1, 1, 4 give starts 0, 0, 2, 2, 2, 3, 3: direction 1 holds quads 0 and 1, direction 4
// holds quad 2, and the others are empty.
FaceList face_list(std::span<const mesher::Quad> quads) {
  FaceList out;
  // `draw_ranges` multiplies the starts by 6 in 32 bits, so a list too long for that counts as
  // unordered and is drawn whole.
  out.ranges.ordered = quads.size() <= std::numeric_limits<std::uint32_t>::max() / 6;
  std::size_t direction = 0;
  for (std::size_t i = 0; i < quads.size(); ++i) {
    const mesher::Quad& q = quads[i];
    const std::size_t d = std::size_t{q.axis} * 2 + (q.positive != 0 ? 1 : 0);
    if (q.axis > 2 || d < direction) out.ranges.ordered = false;
    // Every direction from the last one seen up to this quad's starts here.
    const bool opens = d != direction || i == 0;
    for (; direction < d && direction < kFaceDirections; ++direction)
      out.ranges.start[direction + 1] = static_cast<std::uint32_t>(i);
    // Quads come in runs of one material: only a change is noted before the sort.
    if (out.materials.empty() || out.materials.back() != q.material)
      out.materials.push_back(q.material);
    // A quad with an axis above 2 has no slot in the six-entry arrays. Its material was noted
    // above all the same, as the list is still drawn.
    if (d >= kFaceDirections) continue;
    // A face toward +axis lies on the far side of its cell: with `positive` 1, slice 4 gives plane
    // 5.
    const auto plane = static_cast<std::uint8_t>(q.slice + q.positive);
    // The first quad of a direction replaces the zeros; taking the minimum with them would pin the
    // low bound to 0.
    out.ranges.low[d] = opens ? plane : std::min(out.ranges.low[d], plane);
    out.ranges.high[d] = opens ? plane : std::max(out.ranges.high[d], plane);
    // Corners 0 and 2 are the quad's lowest and highest.
    const auto corners = mesher::corner_positions(q);
    for (std::size_t a = 0; a < 3; ++a) {
      const auto c0 = static_cast<std::uint8_t>(std::min(corners[0][a], corners[2][a]));
      const auto c1 = static_cast<std::uint8_t>(std::max(corners[0][a], corners[2][a]));
      out.ranges.box_low[d][a] = opens ? c0 : std::min(out.ranges.box_low[d][a], c0);
      out.ranges.box_high[d][a] = opens ? c1 : std::max(out.ranges.box_high[d][a], c1);
    }
  }
  // Closes the directions after the last quad; for an empty list every start is 0.
  for (; direction < kFaceDirections; ++direction)
    out.ranges.start[direction + 1] = static_cast<std::uint32_t>(quads.size());
  std::ranges::sort(out.materials);
  const auto [first, last] = std::ranges::unique(out.materials);
  out.materials.erase(first, last);
  // The bounds of an unordered list mix directions, so they are wiped. The materials do not depend
  // on order and stay.
  if (!out.ranges.ordered) out.ranges = {};
  return out;
}

// Tests each direction by the plane whose front the eye would reach first. An empty direction may
// get its bit set too, which changes nothing, as `draw_ranges` passes over it anyway.
std::uint8_t back_directions(const std::array<float, 3>& lo, const FaceRanges& faces) {
  if (!faces.ordered) return 0;
  std::uint8_t out = 0;
  for (std::size_t a = 0; a < 3; ++a) {
    // A face toward +a at plane p faces the eye only from beyond it (lo + p/3 < 0); one
    // toward −a only from below it.
    const std::size_t down = 2 * a, up = 2 * a + 1;
    // With lo = −2 and a lowest plane of 10, −2 + 9/3 = 1 ≥ 0, so the direction is skipped; with
    // plane 4 the sum is −1 and it is kept. The 1 taken off is the margin of one cell.
    if (double(lo[a]) + (double(faces.low[up]) - 1) / 3 >= 0) out |= std::uint8_t(1u << up);
    if (double(lo[a]) + (double(faces.high[down]) + 1) / 3 <= 0) out |= std::uint8_t(1u << down);
  }
  return out;
}

std::uint8_t outside_directions(const std::array<float, 3>& lo, const FaceRanges& faces,
                                const Frustum& frustum) {
  if (!faces.ordered) return 0;
  // A block around the box: the vertices' rounding, and the planes', is far below it.
  constexpr float kMargin = 1.0f;
  std::uint8_t out = 0;
  for (std::size_t d = 0; d < kFaceDirections; ++d) {
    // An empty direction has a box of zeros that describes no face, so it is not tested.
    if (faces.start[d] == faces.start[d + 1]) continue;
    math::Vec3 box_lo{}, box_hi{};
    for (std::size_t a = 0; a < 3; ++a) {
      box_lo[a] = lo[a] + float(faces.box_low[d][a]) / 3 - kMargin;
      box_hi[a] = lo[a] + float(faces.box_high[d][a]) / 3 + kMargin;
    }
    if (!frustum.intersects_box(box_lo, box_hi)) out |= std::uint8_t(1u << d);
  }
  return out;
}

// With two quads in each direction (72 indices) and only direction 2 skipped, directions 0 and 1
// merge into {0, 24} and directions 3 to 5 into {36, 36}.
DrawRanges draw_ranges(const FaceRanges& faces, std::uint32_t indices, std::uint8_t skipped) {
  DrawRanges out;
  if (indices == 0) return out;
  // The product is taken in 64 bits, so a wrapped value cannot match the index count by chance.
  if (skipped == 0 || !faces.ordered ||
      std::uint64_t{faces.start[kFaceDirections]} * 6 != indices) {
    out.runs[0] = {0, indices};
    out.count = 1;
    return out;
  }
  for (std::size_t d = 0; d < kFaceDirections; ++d) {
    const std::uint32_t begin = faces.start[d] * 6, end = faces.start[d + 1] * 6;
    // Empty directions add no indices, so the kept ones on both sides of them still touch and
    // merge.
    if (((skipped >> d) & 1u) != 0 || begin == end) continue;
    IndexRange* last = out.count > 0 ? &out.runs[out.count - 1] : nullptr;
    if (last != nullptr && last->first + last->count == begin)
      last->count += end - begin;
    else
      out.runs[out.count++] = {begin, end - begin};
  }
  return out;
}

// `gpu_` is declared before `quad_indices_`, so it is already set when the build reads it; the
// argument has been moved from by then.
ChunkMeshes::ChunkMeshes(Gpu gpu)
    : gpu_(std::move(gpu)), quad_indices_(build_quad_indices(gpu_, kInitialQuadCapacity)) {}

// The buffer may be larger than `bytes`, so `count` is what bounds a draw. `total` grows by the
// bytes written, not by the buffer's size; empty input takes no buffer and leaves it unchanged.
std::optional<CountedBuffer> ChunkMeshes::upload(std::span<const std::uint8_t> bytes,
                                                 std::uint32_t count, std::uint64_t& total) {
  if (bytes.empty()) return std::nullopt;
  auto buffer = pool_.take(bytes.size(),
                           [&](std::uint64_t c) { return create_chunk_buffer(*gpu_.device, c); });
  gpu_.queue->write_buffer(*buffer, 0, bytes);
  total += bytes.size();
  return CountedBuffer{std::move(buffer), count};
}

// The entry is erased right after its handles are moved out, as `vram` reads the opaque buffer of
// every stored mesh without a null test.
void ChunkMeshes::drop_mesh(orrvik_core::ChunkPos pos) {
  auto it = meshes_.find(pos);
  if (it == meshes_.end()) return;
  pool_.give_mesh(std::move(it->second));
  meshes_.erase(it);
}

void ChunkMeshes::set_chunk(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh) {
  store_or_erase(models_, pos, mesh.models);
  store_or_erase(listed_, pos, mesh.listed_blocks);
  // The old buffers go back first, so the uploads below can take them again.
  drop_mesh(pos);
  if (mesh.opaque.empty() && mesh.fluid.empty() && mesh.see_through.empty() &&
      mesh.cutout.empty() && mesh.sprites.empty())
    return;

  const auto opaque = mesher::Mesh::buffers_of(mesh.opaque);
  const auto glass = mesher::Mesh::buffers_of(mesh.see_through);
  const auto cutout = mesher::Mesh::buffers_of(mesh.cutout);
  // Sprites are left out because they count instances, not quad vertices.
  const std::uint64_t most =
      std::max({opaque.size(), mesh.fluid.size(), glass.size(), cutout.size()});
  // The quad streams share one index buffer, so it must cover the largest of them before the mesh
  // is stored.
  if (const std::uint64_t cap = quad_capacity_for(quad_capacity_, most); cap != quad_capacity_) {
    quad_indices_ = build_quad_indices(gpu_, cap);
    quad_capacity_ = cap;
  }

  ChunkMesh out;
  out.open_sky = mesh.open_sky.bits;
  out.opaque_index_count = index_count(opaque.size());
  out.opaque_faces = face_list(mesh.opaque);
  out.glass_faces = face_list(mesh.see_through);
  out.cutout_faces = face_list(mesh.cutout);
  std::uint64_t total = 0;
  if (auto o = upload(bytes_of(std::span<const mesher::ChunkVertex>(opaque)), 0, total))
    out.opaque = std::move(o->first);
  else  // a mesh of other streams only still has an opaque buffer, of the smallest class
    out.opaque =
        pool_.take(0, [&](std::uint64_t c) { return create_chunk_buffer(*gpu_.device, c); });
  out.fluid = upload(bytes_of(std::span<const mesher::FluidVertex>(mesh.fluid)),
                     index_count(mesh.fluid.size()), total);
  out.glass = upload(bytes_of(std::span<const mesher::ChunkVertex>(glass)),
                     index_count(glass.size()), total);
  out.cutout = upload(bytes_of(std::span<const mesher::ChunkVertex>(cutout)),
                      index_count(cutout.size()), total);
  // Cards are anchored in the world, not in the keys, so they sway alike after a rebase.
  const auto sprites = sprite_instances(
      {static_cast<std::int32_t>(pos.x - shift_[0]), static_cast<std::int32_t>(pos.y - shift_[1]),
       static_cast<std::int32_t>(pos.z - shift_[2])},
      mesh.sprites);
  const std::uint32_t sprite_count = sprites.size() > std::numeric_limits<std::uint32_t>::max()
                                         ? 0
                                         : static_cast<std::uint32_t>(sprites.size());
  out.sprites = upload(bytes_of(std::span<const SpriteInstance>(sprites)), sprite_count, total);
  out.bytes = total;
  meshes_.insert_or_assign(pos, std::move(out));
}

void ChunkMeshes::remove_chunk(orrvik_core::ChunkPos pos) {
  models_.erase(pos);
  listed_.erase(pos);
  drop_mesh(pos);
}

void ChunkMeshes::clear() {
  models_.clear();
  listed_.clear();
  // The buffers go to the pool before the map is cleared, so they can be taken again, up to the
  // pool's idle cap.
  for (auto& [pos, mesh] : meshes_) pool_.give_mesh(std::move(mesh));
  meshes_.clear();
  tints_.clear();
  shift_ = {};
}

// Only keys move; the uploaded buffers stay as they are. A chunk at key 5 rebased by −3 gets key 2
// and shift −3, and 2 − (−3) is still 5, the position its sprites were anchored with.
void ChunkMeshes::rebase(std::array<std::int32_t, 3> delta) {
  if (delta == std::array<std::int32_t, 3>{0, 0, 0}) return;
  shift_keys(meshes_, delta);
  shift_keys(models_, delta);
  shift_keys(listed_, delta);
  // Tints belong to columns, so the vertical part of the move does not concern them.
  tints_.shift(delta[0], delta[2]);
  for (std::size_t i = 0; i < 3; ++i) shift_[i] += delta[i];
}

// `meshes` sums whole buffer sizes and `written` the bytes in use; the gap between them is the
// cost of rounding up to size classes.
ChunkMeshes::MeshVram ChunkMeshes::vram() const {
  MeshVram v{.meshes = 0, .written = 0, .idle = pool_.held()};
  for (const auto& [pos, m] : meshes_) {
    v.meshes += m.opaque->size();
    for (const auto* s : {&m.fluid, &m.glass, &m.cutout, &m.sprites})
      if (*s) v.meshes += (*s)->first->size();
    v.written += m.bytes;
  }
  return v;
}

// Slot 0 is left to the caller, who binds the vertex stream to draw there.
void ChunkMeshes::bind_chunk_buffers(gpu::RenderPass& pass,
                                     const std::shared_ptr<gpu::Buffer>& instances) const {
  pass.set_vertex_buffer(1, instances);
  pass.set_index_buffer(quad_indices_.buffer, gpu::IndexFormat::Uint32);
}

}  // namespace client::render
