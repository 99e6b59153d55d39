/*
 * Decides which chunks a frame draws and gathers the lists and instance records for it. Frustum
 * planes are taken from a matrix, and build_lists tests each chunk's box, placed relative to the
 * camera, against the camera's volume and any cascades. Entries in the different lists point into
 * one shared array of records by index, so the lists and that array are only valid together.
 */
#include "client/render/visibility.h"

#include <bit>
#include <cmath>

namespace client::render {

Frustum Frustum::from_matrix(const math::Mat4& m) {
  // The matrix is stored by columns, so a row takes every fourth element.
  auto row = [&](int r) { return std::array<float, 4>{m[r], m[4 + r], m[8 + r], m[12 + r]}; };
  const auto r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
  auto plus = [](const auto& a, const auto& b) {
    return std::array<float, 4>{a[0] + b[0], a[1] + b[1], a[2] + b[2], a[3] + b[3]};
  };
  auto minus = [](const auto& a, const auto& b) {
    return std::array<float, 4>{a[0] - b[0], a[1] - b[1], a[2] - b[2], a[3] - b[3]};
  };
  // A clip position is inside when -w ≤ x ≤ w, -w ≤ y ≤ w and 0 ≤ z ≤ w; r2 stands alone because
  // depth starts at 0, not -w.
  Frustum f{{plus(r3, r0), minus(r3, r0), plus(r3, r1), minus(r3, r1), r2, minus(r3, r2)}};
  for (auto& p : f.planes) {
    const float sq = p[0] * p[0] + p[1] * p[1] + p[2] * p[2];
    // A plane without a direction is left unscaled, which avoids dividing by zero.
    if (sq > 0) {
      const float l = std::sqrt(sq);
      for (auto& v : p) v /= l;
    }
  }
  return f;
}

// Tests only the corner farthest along each plane's normal: if that one is outside, so is the
// whole box. For plane {1, 0, 0, -5}, a box ending at x = 4 is rejected and one ending at 5 is
// kept.
bool Frustum::intersects_box(const math::Vec3& lo, const math::Vec3& hi) const {
  for (const auto& p : planes) {
    const float x = p[0] >= 0 ? hi[0] : lo[0];
    const float y = p[1] >= 0 ? hi[1] : lo[1];
    const float z = p[2] >= 0 ? hi[2] : lo[2];
    if (p[0] * x + p[1] * y + p[2] * z + p[3] < 0) return false;
  }
  return true;
}

void FrameLists::clear() {
  visible.clear();
  casters.clear();
  near_sprites.clear();
  near_cutout.clear();
  far_cutout.clear();
  records.clear();
}

math::Vec3 camera_relative(const orrvik_core::ChunkPos& chunk,
                           const std::array<std::int32_t, 3>& camera_chunk,
                           const std::array<float, 3>& camera_offset) {
  const std::array<std::int32_t, 3> c{chunk.x, chunk.y, chunk.z};
  math::Vec3 out{};
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<float>((double(c[i]) - double(camera_chunk[i])) * 16.0 -
                                double(camera_offset[i]));
  return out;
}

void build_lists(FrameLists& out, const std::vector<ListedChunk>& chunks,
                 const std::array<std::int32_t, 3>& camera_chunk,
                 const std::array<float, 3>& camera_offset, const Frustum& camera,
                 const std::optional<std::array<Frustum, 3>>& cascades, ColumnTints& tints,
                 const std::array<std::int64_t, 3>& key_shift) {
  out.clear();
  for (const auto& chunk : chunks) {
    const math::Vec3 lo = camera_relative(chunk.key, camera_chunk, camera_offset);
    const math::Vec3 hi{lo[0] + 16, lo[1] + 16, lo[2] + 16};
    const bool visible = camera.intersects_box(lo, hi);
    bool caster = false;
    if (cascades)
      for (const auto& v : *cascades)
        if (v.intersects_box(lo, hi)) {
          caster = true;
          break;
        }
    if (!visible && !caster) continue;
    // The index is read before the record is appended below, so it is that record's position.
    // Skipped chunks add none.
    const VisibilityEntry entry{{chunk.key.x, chunk.key.y, chunk.key.z},
                                static_cast<std::uint32_t>(out.records.size())};
    if (visible) {
      out.visible.push_back(entry);
      const float cx = lo[0] + 8, cy = lo[1] + 8, cz = lo[2] + 8;
      // Measured to the chunk's centre: 100 blocks (10,000) lands in both near lists, 150 (22,500)
      // in near_cutout only, 200 (40,000) in far_cutout.
      const float d2 = cx * cx + cy * cy + cz * cz;
      if (d2 < kNearSpritesSq) out.near_sprites.push_back(entry);
      (d2 < kNearCutoutSq ? out.near_cutout : out.far_cutout).push_back(entry);
    }
    if (caster) out.casters.push_back(entry);
    out.records.push_back(ChunkInstance{
        .offset = lo,
        .open_sky = static_cast<float>(chunk.open_sky),
        .origin = {float(double(chunk.key.x - key_shift[0]) * 16),
                   float(double(chunk.key.y - key_shift[1]) * 16),
                   float(double(chunk.key.z - key_shift[2]) * 16)},
        .zero = 0,
        .corners = tints.corners_of({chunk.key.x, chunk.key.z}),
    });
  }
}

std::uint64_t instance_capacity(std::uint64_t capacity, std::uint64_t count) {
  if (count <= capacity) return capacity;
  return count < 2 ? 1 : std::bit_ceil(count);
}

}  // namespace client::render
