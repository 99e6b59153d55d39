/*
 * Draws inventory icons into an ImGui draw list, and turns 3D models into flat, pre-shaded meshes
 * for the same use. `paint_stack` chooses between mixed cells, a flat tile, a model's mesh, a
 * partly cut block and a whole block; the block forms all end in `paint_box`. The draw list has no
 * depth test, so what is farther has to be issued first: cells come in `draw_order`, while
 * `model_icon` sorts a model's triangles once and `paint_model` merely replays them. The tile
 * table, the flat sets and the model map may each be null.
 */
#include "client/looks/icons.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/gui/toolkit.h"
#include "client/looks/shape_view.h"
#include "client/texture/atlas.h"
#include "core/base/float_order.h"
#include "core/inventory/stack.h"
#include "core/model/model.h"

namespace client::icons {

namespace {

using dialog::paint_cell_face;

// One bit for each of the 27 cells of a 3×3×3 block, all set.
constexpr std::uint32_t kWholeMask = 0x7FFFFFF;

// A null set holds nothing, so callers need no test of their own.
bool holds(const std::set<std::uint16_t>* set, std::uint16_t material) {
  return set != nullptr && set->contains(material);
}

shape_view::ScreenRect screen_rect(Rect rect) {
  return {rect.x0, rect.y0, rect.x1 - rect.x0, rect.y1 - rect.y0};
}

/// Paints the three visible faces of the box from `lo` to `hi` (cell coordinates, 0..3 a
/// block), left, right, then top, each corner in the order the whole block gives it.
void paint_box(ImDrawList& painter, const shape_view::ScreenRect& square,
               const dialog::AtlasView& atlas, std::uint16_t material,
               const std::array<float, 3>& lo, const std::array<float, 3>& hi) {
  const auto at = [&](float x, float y, float z) {
    const shape_view::ScreenPoint p = shape_view::project(square, x, y, z);
    return ImVec2(p.x, p.y);
  };
  const auto [x0, y0, z0] = lo;
  const auto [x1, y1, z1] = hi;
  // Only the sides at the high z, x and y ends are painted; the opposite three face away from the
  // viewer.
  paint_cell_face(painter, {at(x0, y0, z1), at(x1, y0, z1), at(x1, y1, z1), at(x0, y1, z1)}, atlas,
                  material, 2);
  paint_cell_face(painter, {at(x1, y0, z0), at(x1, y1, z0), at(x1, y1, z1), at(x1, y0, z1)}, atlas,
                  material, 1);
  paint_cell_face(painter, {at(x0, y1, z0), at(x1, y1, z0), at(x1, y1, z1), at(x0, y1, z1)}, atlas,
                  material, 0);
}

/// Each occupied cell of `mask`, farthest first, in the material `material_of(cell index)`.
template <class MaterialOf>
void paint_cells_with(ImDrawList& painter, Rect rect, const dialog::AtlasView& atlas,
                      std::uint32_t mask, MaterialOf material_of) {
  const shape_view::ScreenRect square = screen_rect(rect);
  for (const shape_view::Cell& c : shape_view::draw_order(mask)) {
    const auto x = static_cast<float>(c.x), y = static_cast<float>(c.y),
               z = static_cast<float>(c.z);
    // The index puts x fastest, then y, then z: cell (2, 1, 0) is 2 + 3 = 5. `paint_mixed` looks
    // materials up by this same index.
    paint_box(painter, square, atlas, material_of(c.x + 3 * c.y + 9 * c.z), {x, y, z},
              {x + 1, y + 1, z + 1});
  }
}

using Vec3 = std::array<float, 3>;

Vec3 minus(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

/// The grey of a triangle of normal `n`: the block faces' shades, up full, +x 0.78, the
/// rest 0.6, blended by the normal's direction.
std::uint8_t shade_of(const Vec3& n) {
  // In doubles the squares of float components can neither overflow nor vanish, so the length is
  // zero only for a zero normal. Straight up gives 1.0 and so 255, straight +x gives 0.78 and so
  // 198 after truncation; a normal halfway between them sums to about 1.01, which the minimum
  // caps.
  const double x = n[0], y = n[1], z = n[2];
  const double length = std::sqrt(x * x + y * y + z * z);
  if (length == 0) return 255;
  const double g =
      std::min(1.0, 0.6 + 0.18 * std::max(0.0, x / length) + 0.4 * std::max(0.0, y / length)) * 255;
  // NaN (an infinite normal) gives 0 rather than an undefined conversion.
  if (!(g > 0)) return 0;
  return g >= 255 ? 255 : static_cast<std::uint8_t>(g);
}

// A triangle kept for the icon; its corners still index the model's vertices, not the icon's.
struct Face {
  std::array<std::uint32_t, 3> corners;
  float depth;  // x + y + z summed over the corners: smaller is farther
  std::uint8_t shade;
};

}  // namespace

dialog::AtlasView Icons::atlas_view() const {
  if (tiles == nullptr) return {.texture = atlas, .tiles = {}, .columns = 1};
  return {.texture = atlas, .tiles = tiles->tiles, .columns = tiles->per_row};
}

// The first form that applies wins: per-cell materials, then flat, then model, then the mask. A
// flat material is thus painted flat even when it has a model or a cut mask.
void Icons::paint_stack(ImDrawList& painter, Rect rect, std::uint16_t material, std::uint32_t mask,
                        std::span<const std::uint16_t> cells) const {
  // Any other length, empty included, means a single material; the exact size also keeps the copy
  // below within the array.
  if (cells.size() == orrvik_core::kCellsPerBlock) {
    orrvik_core::CellMaterials all{};
    std::copy(cells.begin(), cells.end(), all.begin());
    return paint_mixed(painter, rect, all);
  }
  if (holds(flat, material) || holds(flat_extra, material)) {
    return paint_flat(painter, rect, material);
  }
  if (models != nullptr) {
    const auto model = models->find(material);
    // A null or wholly empty model icon falls through to the block forms instead of leaving the
    // slot blank.
    if (model != models->end() && model->second != nullptr &&
        (!model->second->indices.empty() || !model->second->vertices.empty())) {
      return paint_model(painter, rect, *model->second);
    }
  }
  // An empty mask counts as uncut. Whole blocks take the path of one box with three faces rather
  // than one box for each cell.
  if (mask != 0 && mask != kWholeMask) return paint_cells(painter, rect, material, mask);
  paint_block(painter, rect, material);
}

void Icons::paint_flat(ImDrawList& painter, Rect rect, std::uint16_t material) const {
  const dialog::AtlasView view = atlas_view();
  const ImVec2 min(rect.x0, rect.y0);
  const ImVec2 max(rect.x1, rect.y1);
  // Has to come before the texture is dereferenced below; without a usable atlas the tile becomes
  // a plain coloured rectangle.
  if (!view.usable()) {
    painter.AddRectFilled(min, max, dialog::flat_colour(material, 0), 2.0f);
    return;
  }
  const auto [uv_min, uv_max] = view.uv_of(material);
  painter.AddImage(gui::to_imgui(*view.texture), min, max, uv_min, uv_max,
                   IM_COL32(255, 255, 255, 255));
}

void Icons::paint_block(ImDrawList& painter, Rect rect, std::uint16_t material) const {
  paint_box(painter, screen_rect(rect), atlas_view(), material, {0, 0, 0}, {3, 3, 3});
}

void Icons::paint_cells(ImDrawList& painter, Rect rect, std::uint16_t material,
                        std::uint32_t mask) const {
  paint_cells_with(painter, rect, atlas_view(), mask, [&](int) { return material; });
}

void Icons::paint_mixed(ImDrawList& painter, Rect rect,
                        const orrvik_core::CellMaterials& cells) const {
  paint_cells_with(painter, rect, atlas_view(), orrvik_core::inventory::cut::occupancy_of(cells),
                   [&](int index) { return cells[static_cast<std::size_t>(index)]; });
}

void Icons::paint_model(ImDrawList& painter, Rect rect, const ModelIcon& icon) {
  const float width = rect.x1 - rect.x0;
  const float height = rect.y1 - rect.y0;
  // The unit square is fitted to the shorter side and centred, so the model is not stretched: a
  // 60×40 rectangle gives a side of 40, moved 10 to the right.
  const float side = std::fmin(width, height);
  const float left = rect.x0 + (width - side) / 2;
  const float top = rect.y0 + (height - side) / 2;
  painter.PushTextureID(gui::to_imgui(icon.texture));
  for (std::size_t t = 0; t + 2 < icon.indices.size(); t += 3) {
    const std::uint32_t* corners = &icon.indices[t];
    // A triangle with a corner past the vertices is left out rather than read past them.
    if (corners[0] >= icon.vertices.size() || corners[1] >= icon.vertices.size() ||
        corners[2] >= icon.vertices.size()) {
      // Skipping has to happen before `PrimReserve`, as reserved vertices and indices left
      // unwritten would still be drawn.
      continue;
    }
    // Each triangle its own three vertices: the draw list's indices may be 16-bit.
    painter.PrimReserve(3, 3);
    // Read after `PrimReserve`, which may restart the numbering for a new draw command, and before
    // the writes, since each `PrimWriteVtx` advances it.
    const auto base = static_cast<ImDrawIdx>(painter._VtxCurrentIdx);
    for (int k = 0; k < 3; ++k) {
      const IconVertex& v = icon.vertices[corners[k]];
      painter.PrimWriteVtx(ImVec2(left + v.position[0] * side, top + v.position[1] * side),
                           ImVec2(v.uv[0], v.uv[1]),
                           IM_COL32(v.colour[0], v.colour[1], v.colour[2], v.colour[3]));
      painter.PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
    }
  }
  painter.PopTextureID();
}

// Keeps the triangles that face the viewer, sorts them, then projects them onto the unit square.
// Corners are not shared between triangles, because each triangle carries its own shade.
ModelIcon model_icon(const orrvik_core::model::Model& model, TextureId texture) {
  ModelIcon icon{.indices = {}, .vertices = {}, .texture = texture};
  const auto& p = model.vertices;
  std::vector<Face> faces;
  faces.reserve(model.indices.size() / 3);
  for (std::size_t t = 0; t + 2 < model.indices.size(); t += 3) {
    const std::array<std::uint32_t, 3> c{model.indices[t], model.indices[t + 1],
                                         model.indices[t + 2]};
    if (c[0] >= p.size() || c[1] >= p.size() || c[2] >= p.size()) continue;
    const Vec3& a = p[c[0]].position;
    const Vec3& b = p[c[1]].position;
    const Vec3& d = p[c[2]].position;
    // The viewer looks from (1, 1, 1), so the sum of the normal's components tells the facing, and
    // winding matters: (0,0,0), (0,0,1), (1,0,0) has normal (0, 1, 0) and stays, while the reverse
    // order gives -1 and is dropped.
    const Vec3 n = cross(minus(b, a), minus(d, a));
    // Only triangles facing the viewer; a NaN normal faces nowhere.
    if (!(n[0] + n[1] + n[2] > 0)) continue;
    const float depth = (a[0] + a[1] + a[2]) + (b[0] + b[1] + b[2]) + (d[0] + d[1] + d[2]);
    faces.push_back(Face{c, depth, shade_of(n)});
  }
  // Farthest first, the order `paint_model` paints in and `bake` walks backwards.
  orrvik_core::sort_by_total_order(faces, [](const Face& f) { return f.depth; });

  constexpr std::size_t kMostVertices = std::numeric_limits<std::uint32_t>::max();
  // Keeps every index within 32 bits.
  const std::size_t kept = std::min(faces.size(), kMostVertices / 3);
  icon.vertices.reserve(kept * 3);
  icon.indices.reserve(kept * 3);
  for (std::size_t f = 0; f < kept; ++f) {
    const Face& face = faces[f];
    for (const std::uint32_t c : face.corners) {
      const auto [x, y, z] = p[c].position;
      icon.indices.push_back(static_cast<std::uint32_t>(icon.vertices.size()));
      // Points along (1, 1, 1) share one spot. The square is filled by x and z from -1.5 to 1.5
      // and y from 0 to 3: (-1.5, 3, -1.5) lands at (0.5, 0), the top, and (1.5, 0, 1.5) at (0.5,
      // 1), the bottom.
      icon.vertices.push_back(IconVertex{
          .position = {(x - z) / 6 + 0.5f, ((x + z) / 2 - y + 1.5f) / 6 + 0.5f},
          .uv = p[c].uv,
          .colour = {face.shade, face.shade, face.shade, 255},
      });
    }
  }
  return icon;
}

// Answers a copy scaled about the origin, unchanged when the factor is not finite or is
// practically 1. Zero does pass: it collapses finite positions to one point, `model_icon` then
// keeps no triangle, and `paint_stack` passes over the empty icon.
orrvik_core::model::Model scaled(const orrvik_core::model::Model& model, float factor) {
  orrvik_core::model::Model out = model;
  // A factor from the wire that is not finite would turn every position into NaN or ∞.
  if (!std::isfinite(factor) || std::fabs(factor - 1.0f) <= std::numeric_limits<float>::epsilon() ||
      out.vertices.empty()) {
    return out;
  }
  for (auto& v : out.vertices) {
    for (float& c : v.position) c *= factor;
  }
  return out;
}

}  // namespace client::icons
