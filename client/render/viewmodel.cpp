// The first-person hands: an arm per hand and the boxes of what it holds, built in view
// space (x right, y up, z towards the viewer) and rolled about the view axis as it swings.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "client/render/renderer.h"
#include "client/texture/image.h"

namespace client::render::viewmodel {
namespace {

constexpr std::uint32_t kAllCells = 0x7FFFFFF;
constexpr Rect kWhole{0, 0, 1, 1};
constexpr std::array<float, 4> kWhite{1, 1, 1, 1};
constexpr std::array<float, 4> kSkin{0.85f, 0.66f, 0.52f, 1.0f};

/// A held piece in hand space, before it is rolled and placed.
struct Held {
  Vec3 centre;
  Vec3 half;
  Rect sub;       // part of the rectangle it takes, 0..1
  bool own_cell;  // takes its cell's own rectangle
  int cell;       // its cell, when it does
};

Rect within(const Rect& rect, const Rect& sub) {
  const float w = rect[2] - rect[0];
  const float h = rect[3] - rect[1];
  return {rect[0] + sub[0] * w, rect[1] + sub[1] * h, rect[0] + sub[2] * w, rect[1] + sub[3] * h};
}

void cells(std::vector<Held>& out, std::uint32_t occupancy, bool own_cell) {
  constexpr float kStep = 0.0566667f;
  constexpr float kHalf = 0.0283333f;
  for (int z = 0; z < 3; ++z) {
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        const int cell = x + 3 * y + 9 * z;
        if ((occupancy >> cell & 1u) == 0) continue;
        out.push_back({{static_cast<float>(x - 1) * kStep, static_cast<float>(y - 1) * kStep,
                        static_cast<float>(z - 1) * kStep},
                       {kHalf, kHalf, kHalf},
                       kWhole,
                       own_cell,
                       cell});
      }
    }
  }
}

std::vector<Held> held_of(const ItemLook& look) {
  std::vector<Held> out;
  if (look.cell_tiles) {
    cells(out, look.occupancy, true);
    return out;
  }
  if (look.item && look.mask) {
    for (const texture::TexelBox& t : texture::texel_boxes(*look.mask)) {
      out.push_back({{t.centre[0] * 0.085f, t.centre[1] * 0.085f, 0},
                     {0.0053125f, 0.0053125f, 0.010625f},
                     t.uv,
                     false,
                     0});
    }
    if (!out.empty()) return out;
  }
  if (look.item) {
    out.push_back({{0, 0, 0}, {0.085f, 0.085f, 0.010625f}, kWhole, false, 0});
    return out;
  }
  const std::uint32_t occupied = look.occupancy & kAllCells;
  if (occupied == 0 || occupied == kAllCells) {
    out.push_back({{0, 0, 0}, {0.085f, 0.085f, 0.085f}, kWhole, false, 0});
    return out;
  }
  cells(out, occupied, false);
  return out;
}

}  // namespace

std::vector<Piece> pieces(int hand, const HandView& view) {
  std::vector<Piece> out;
  if (hand != 0 && !view.present) return out;
  const float m = hand == 0 ? 1.0f : -1.0f;
  const float t = std::clamp(view.swing, 0.0f, 1.0f);
  const float c = std::sin(t * std::numbers::pi_v<float>);
  const float depth = 0.12f * c - 0.55f;
  const float r = (0.9f * c + 0.45f) * m;
  out.push_back({{0.36f * m, -0.06f * c - 0.33f, depth, r}, {0.055f, 0.13f, 0.055f}, {}, kSkin});
  if (!view.present) return out;

  const std::array<float, 2> h{0.36f * m + 0.114f * m * std::sin(r),
                               -0.06f * c - 0.33f + 0.114f * std::cos(r)};
  const float d = 0.4f * r;
  const float cd = std::cos(d);
  const float sd = std::sin(d);
  for (const Held& p : held_of(view.look)) {
    const Rect& rect = p.own_cell && view.look.cell_tiles
                           ? (*view.look.cell_tiles)[static_cast<std::size_t>(p.cell)]
                           : view.look.tile;
    out.push_back({{h[0] + p.centre[0] * cd - p.centre[1] * sd,
                    h[1] + p.centre[0] * sd + p.centre[1] * cd, p.centre[2] + depth, d},
                   p.half,
                   within(rect, p.sub),
                   kWhite});
  }
  return out;
}

}  // namespace client::render::viewmodel
