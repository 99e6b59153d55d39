/*
 * Works out the numbers and colours behind stacks, prompts and block icons, and draws icon faces
 * into an ImGui draw list. A face takes one of two paths: a textured quad whose coordinates come
 * from the atlas view, or a plain polygon in a colour computed from the material number. Both end
 * in the same outline. Apart from the draw list, nothing here is modified, so the helpers can be
 * called in any order.
 */
#include "client/looks/dialog_paint.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "client/gui/toolkit.h"
#include "core/base/saturating.h"

namespace client::dialog {

namespace {

constexpr std::uint32_t kCellsPerBlock = 27;
/// The outline of every face: black at alpha 90.
constexpr ImU32 kOutline = IM_COL32(0, 0, 0, 90);

/// `v` truncated toward zero into 0..255; NaN gives 0.
std::uint8_t channel(float v) {
  // Written as a negated comparison so that NaN, which fails every comparison, also lands here
  // instead of reaching the cast, where it would be undefined.
  if (!(v > 0)) return 0;
  return v >= 255.0f ? 255 : static_cast<std::uint8_t>(v);
}

/// `v` truncated toward zero as an i32, saturating; NaN gives 0.
std::int32_t truncated(float v) {
  // Truncating first makes -1.5 become -1; a floor alone would give -2.
  return orrvik_core::saturating_floor(std::trunc(v));
}

}  // namespace

std::uint32_t AtlasView::tile_of(std::uint16_t material) const {
  return material < tiles.size() ? tiles[material] : 0;
}

std::pair<ImVec2, ImVec2> AtlasView::uv_of(std::uint16_t material) const {
  // Keeps the modulo and divisions below from dividing by zero.
  const std::uint32_t cols = std::max(columns, 1u);
  const std::uint32_t tile = tile_of(material);
  const float n = 32.0f * static_cast<float>(cols);
  // The 16-pixel texture spans pixels 8 to 24 of its 32-pixel cell. With 4 columns, tile 6 sits in
  // column 2, row 1 of a 128-pixel atlas: left is 72 / 128 and top 40 / 128.
  const float left = (32.0f * static_cast<float>(tile % cols) + 8.0f) / n;
  const float top = (32.0f * static_cast<float>(tile / cols) + 8.0f) / n;
  const float right = (32.0f * static_cast<float>(tile % cols) + 24.0f) / n;
  const float bottom = (32.0f * static_cast<float>(tile / cols) + 24.0f) / n;
  return {ImVec2(left, top), ImVec2(right, bottom)};
}

std::string stack_label(std::uint32_t count, std::uint32_t mask) {
  // A mask of three set bits turns 7 cells into "2"; the odd cell is not shown. A nonzero mask has
  // at least one bit, so the divisor is never 0.
  if (mask != 0) return std::to_string(count / static_cast<std::uint32_t>(std::popcount(mask)));
  const std::uint32_t blocks = count / kCellsPerBlock;
  const std::uint32_t cells = count % kCellsPerBlock;
  // Without a mask, 54 gives "2", 60 gives "2+6", 6 gives "+6" and 0 gives "0".
  if (cells == 0) return std::to_string(blocks);
  std::string text = count >= kCellsPerBlock ? std::to_string(blocks) : std::string();
  text += '+';
  text += std::to_string(cells);
  return text;
}

std::pair<std::int32_t, std::int32_t> prompt_size(std::int32_t width, std::int32_t height,
                                                  float screen_width, float screen_height,
                                                  float reserve) {
  // NaN in, the smallest window out: every comparison below would otherwise pass it on.
  const float w_screen = std::isnan(screen_width) ? 0.0f : screen_width;
  const float h_screen = std::isnan(screen_height) ? 0.0f : std::max(screen_height, 0.0f);
  // The reserve can claim at most half the screen height. The height was made non-negative above
  // because clamp needs its lower bound not to exceed its upper one.
  const float kept = std::isnan(reserve) ? 0.0f : std::clamp(reserve, 0.0f, h_screen / 2);
  const float available = h_screen - kept;
  const float h_max = std::max(120.0f, std::min(0.75f * h_screen, available));
  const float four_thirds = 4.0f / 3.0f;
  const float w_max_f = std::max(160.0f, std::min(h_max * four_thirds, 0.9f * w_screen));
  const std::int32_t w_max = truncated(w_max_f);
  // The height limit is derived again from the final width to hold 4:3 on narrow screens: 600 ×
  // 1000 without a reserve allows 750 high at first, but the width stops at about 540, so the
  // height drops to about 405.
  const std::int32_t h_max2 = truncated(std::max(120.0f, std::min(w_max_f / four_thirds, h_max)));
  return {std::clamp(width, 160, std::max(w_max, 160)),
          std::clamp(height, 120, std::max(h_max2, 120))};
}

ImU32 flat_colour(std::uint16_t material, std::uint8_t face) {
  const float f = face == 0 ? 1.0f : face == 1 ? 0.78f : 0.6f;
  const std::uint32_t m = material;
  // The remainder wraps each channel, so material 10 on the top face gives (174, 168, 34).
  return IM_COL32(channel(static_cast<float>((37 * m + 60) % 256) * f),
                  channel(static_cast<float>((59 * m + 90) % 256) * f),
                  channel(static_cast<float>((17 * m + 120) % 256) * f), 255);
}

void paint_cell_face(ImDrawList& painter, const std::array<ImVec2, 4>& quad, const AtlasView& atlas,
                     std::uint16_t material, std::uint8_t face) {
  if (!atlas.usable()) {
    painter.AddConvexPolyFilled(quad.data(), 4, flat_colour(material, face));
    painter.AddPolyline(quad.data(), 4, kOutline, ImDrawFlags_Closed, 1.0f);
    return;
  }
  const auto [min, max] = atlas.uv_of(material);
  // The same 1, 0.78 and 0.6 shading as the flat colours, scaled to 255; the vertex colour
  // multiplies the texture.
  const std::uint8_t shade = face == 0 ? 255 : face == 1 ? 198 : 153;
  const ImU32 colour = IM_COL32(shade, shade, shade, 255);
  painter.PushTextureID(gui::to_imgui(*atlas.texture));
  // The reserved 6 indices and 4 vertices must match exactly what is written below.
  painter.PrimReserve(6, 4);
  // Read after the reserve, which may restart vertex numbering, and before the writes, which
  // advance the counter.
  const auto base = static_cast<ImDrawIdx>(painter._VtxCurrentIdx);
  painter.PrimWriteVtx(quad[0], ImVec2(min.x, min.y), colour);
  painter.PrimWriteVtx(quad[1], ImVec2(max.x, min.y), colour);
  painter.PrimWriteVtx(quad[2], ImVec2(max.x, max.y), colour);
  painter.PrimWriteVtx(quad[3], ImVec2(min.x, max.y), colour);
  // Two triangles sharing the diagonal from corner 0 to corner 2.
  for (const int k : {0, 1, 2, 0, 2, 3}) painter.PrimWriteIdx(static_cast<ImDrawIdx>(base + k));
  painter.PopTextureID();
  painter.AddPolyline(quad.data(), 4, kOutline, ImDrawFlags_Closed, 1.0f);
}

}  // namespace client::dialog
