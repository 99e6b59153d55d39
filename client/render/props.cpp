// Prop boxes: the textured boxes of an item or block held in a hand or lying in the world,
// each with its whole model matrix, since a held item hangs off an animated joint.
#include <cmath>
#include <cstddef>
#include <span>

#include "client/render/renderer.h"
#include "client/texture/image.h"

namespace client::render {
namespace {

/// Every cell of a block.
constexpr std::uint32_t kAllCells = 0x7FFFFFF;
/// Half a held block's width, in the hand joint's units (cells).
constexpr float kHeldSize = 0.35f;
/// Where a held item sits from the hand joint, in cells.
constexpr Vec3 kGrip{0.0f, -0.55f, 0.35f};

Mat4 identity() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (std::size_t c = 0; c < 4; ++c) {
    for (std::size_t r = 0; r < 4; ++r) {
      float sum = 0;
      for (std::size_t k = 0; k < 4; ++k) sum += a[4 * k + r] * b[4 * c + k];
      out[4 * c + r] = sum;
    }
  }
  return out;
}

Mat4 translation(const Vec3& t) {
  Mat4 m = identity();
  m[12] = t[0];
  m[13] = t[1];
  m[14] = t[2];
  return m;
}

Mat4 scaling(const Vec3& s) {
  return {s[0], 0, 0, 0, 0, s[1], 0, 0, 0, 0, s[2], 0, 0, 0, 0, 1};
}

/// Turns about x: y' = y cos + z sin, z' = −y sin + z cos.
Mat4 about_x(float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {1, 0, 0, 0, 0, c, -s, 0, 0, s, c, 0, 0, 0, 0, 1};
}

/// Turns about y: x' = x cos + z sin, z' = −x sin + z cos.
Mat4 about_y(float angle) {
  const float c = std::cos(angle);
  const float s = std::sin(angle);
  return {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
}

/// `inner` (a rectangle within the tile, 0..1) placed in the atlas rectangle `tile`.
Rect within(const Rect& tile, const std::array<float, 4>& inner) {
  const float w = tile[2] - tile[0];
  const float h = tile[3] - tile[1];
  return {tile[0] + inner[0] * w, tile[1] + inner[1] * h, tile[0] + inner[2] * w,
          tile[1] + inner[3] * h};
}

/// Appends the box of half-sizes `half` at `at` under `m`.
void add_box(std::vector<PropBox>& out, const Mat4& m, const Vec3& at, const Vec3& half,
             const Rect& uv, bool item) {
  out.push_back({multiply(m, multiply(translation(at), scaling(half))), uv, item});
}

/// One box per occupied cell, z outermost, then y, then x; `tile_of` gives each cell's
/// rectangle.
template <class TileOf>
void add_cells(std::vector<PropBox>& out, const Mat4& m, std::uint32_t occupancy, float size,
               TileOf tile_of) {
  const float e = size / 3;
  for (int z = 0; z < 3; ++z) {
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        const int cell = x + 3 * y + 9 * z;
        if ((occupancy >> cell & 1u) == 0) continue;
        add_box(out, m,
                {static_cast<float>(x - 1) * 2 * e, static_cast<float>(y - 1) * 2 * e,
                 static_cast<float>(z - 1) * 2 * e},
                {e, e, e}, tile_of(cell), false);
      }
    }
  }
}

}  // namespace

std::vector<PropBox> boxes_of(const Mat4& matrix, const ItemLook& look, float size) {
  std::vector<PropBox> out;
  if (look.cell_tiles) {
    add_cells(out, matrix, look.occupancy, size,
              [&](int cell) { return (*look.cell_tiles)[static_cast<std::size_t>(cell)]; });
    return out;
  }
  if (look.item && look.mask) {
    const std::vector<texture::TexelBox> texels = texture::texel_boxes(*look.mask);
    if (!texels.empty()) {
      for (const texture::TexelBox& t : texels) {
        add_box(out, matrix, {t.centre[0] * size, t.centre[1] * size, 0},
                {size / 16, size / 16, size / 8}, within(look.tile, t.uv), true);
      }
      return out;
    }
  }
  if (look.item) {
    add_box(out, matrix, {0, 0, 0}, {size, size, size / 8}, look.tile, true);
    return out;
  }
  const std::uint32_t cells = look.occupancy & kAllCells;
  if (cells != 0 && cells != kAllCells) {
    add_cells(out, matrix, cells, size, [&](int) { return look.tile; });
    return out;
  }
  add_box(out, matrix, {0, 0, 0}, {size, size, size}, look.tile, false);
  return out;
}

std::vector<PropBox> held_boxes(const skinned::Figure& figure, const Mat4& joint,
                                const ItemLook& look) {
  // The figure's placement as its skinned vertices get it: tilted about its pivot, cells
  // to blocks, turned, moved to its feet.
  const float pivot = figure.half_height;
  Mat4 placement = translation(figure.position);
  placement = multiply(placement, about_y(figure.yaw));
  placement = multiply(placement, scaling({1.0f / 3, 1.0f / 3, 1.0f / 3}));
  placement = multiply(placement, translation({0, pivot, 0}));
  placement = multiply(placement, about_x(figure.tilt));
  placement = multiply(placement, translation({0, -pivot, 0}));
  const Mat4 m = multiply(placement, multiply(joint, translation(kGrip)));
  return boxes_of(m, look, kHeldSize);
}

Mat4 item_spin(const Vec3& at, float angle) {
  return multiply(translation(at), about_y(angle));
}

}  // namespace client::render
