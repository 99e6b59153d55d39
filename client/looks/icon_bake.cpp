#include "client/looks/icon_bake.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <memory>

namespace client::icons {

namespace {

constexpr int kSide = static_cast<int>(kBakedIconPixels);
constexpr std::size_t kPixels = std::size_t{kBakedIconPixels} * kBakedIconPixels;
// One row of open pixels is one 64-bit mask.
static_assert(kBakedIconPixels == 64);

/// A pixel that lets less light than this through is opaque and closes.
constexpr float kClosedBelow = 1.0f / 512;

struct Point {
  double x;
  double y;
};

/// The texel of `skin` nearest to (u, v), clamped to its edges; white without pixels.
std::array<std::uint8_t, 4> texel(const texture::Image& skin, double u, double v) {
  const bool whole = skin.width > 0 && skin.height > 0 &&
                     skin.pixels.size() == std::uint64_t{skin.width} * skin.height * 4;
  if (!whole) return {255, 255, 255, 255};
  const auto index = [](double t, std::uint32_t size) {
    // NaN and the infinities land on an edge instead of an undefined conversion.
    const double scaled = std::floor(t * size);
    if (!(scaled > 0)) return std::uint32_t{0};
    return scaled >= size - 1 ? size - 1 : static_cast<std::uint32_t>(scaled);
  };
  const std::size_t at =
      (std::size_t{index(v, skin.height)} * skin.width + index(u, skin.width)) * 4;
  return {skin.pixels[at], skin.pixels[at + 1], skin.pixels[at + 2], skin.pixels[at + 3]};
}

/// Twice the signed area of (a, b, p): positive inside a triangle of positive area.
double edge(Point a, Point b, double x, double y) {
  return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
}

/// The columns of the row through `y` whose centres lie in triangle `p` (of twice the
/// signed area `area`), as a mask.
std::uint64_t span_mask(const std::array<Point, 3>& p, double area, double y) {
  double lo = 0.5;
  double hi = kSide - 0.5;
  const double sign = area > 0 ? 1 : -1;
  for (std::size_t i = 0; i < 3; ++i) {
    const Point a = p[i];
    const Point b = p[(i + 1) % 3];
    // sign × edge(a, b, x, y) = slope × x + offset: inside where that is at least 0.
    const double slope = -sign * (b.y - a.y);
    const double offset = sign * ((b.x - a.x) * (y - a.y) + (b.y - a.y) * a.x);
    if (slope == 0) {
      if (!(offset >= 0)) return 0;
      continue;
    }
    const double bound = -offset / slope;
    if (slope > 0) {
      lo = std::max(lo, bound);
    } else {
      hi = std::min(hi, bound);
    }
  }
  if (!(lo <= hi)) return 0;
  const int from = static_cast<int>(std::ceil(lo - 0.5));
  const int to = static_cast<int>(std::floor(hi - 0.5));
  if (from > to) return 0;
  const std::uint64_t upto = to >= 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << to) - 1;
  return upto & ~((std::uint64_t{1} << from) - 1);
}

std::uint8_t byte(float unit) {
  const float scaled = std::round(unit * 255);
  if (!(scaled > 0)) return 0;
  return scaled >= 255 ? 255 : static_cast<std::uint8_t>(scaled);
}

/// The painter's algorithm run backwards: triangles arrive nearest first and each is
/// drawn under what is there. A pixel keeps the light still passing through it and the
/// colour gathered so far (premultiplied), and closes once opaque or after
/// `kMostLayersPerPixel` triangles, so that no model makes a pixel cost more.
class Canvas {
 public:
  Canvas() {
    open_.fill(~std::uint64_t{0});
    light_.fill(1.0f);
  }

  void under(const std::array<Point, 3>& p, const std::array<std::array<float, 2>, 3>& uv,
             const std::array<std::uint8_t, 4>& tint, const texture::Image& skin) {
    const double area = edge(p[0], p[1], p[2].x, p[2].y);
    if (!std::isfinite(area) || area == 0) return;
    const double top = std::min({p[0].y, p[1].y, p[2].y});
    const double bottom = std::max({p[0].y, p[1].y, p[2].y});
    const int first = static_cast<int>(std::clamp(std::ceil(top - 0.5), 0.0, double{kSide}));
    const int last = static_cast<int>(std::clamp(std::floor(bottom - 0.5), -1.0, kSide - 1.0));
    for (int row = first; row <= last; ++row) {
      const double y = row + 0.5;
      std::uint64_t span = span_mask(p, area, y) & open_[static_cast<std::size_t>(row)];
      while (span != 0) {
        const int column = std::countr_zero(span);
        span &= span - 1;
        const double x = column + 0.5;
        const double w0 = edge(p[1], p[2], x, y) / area;
        const double w1 = edge(p[2], p[0], x, y) / area;
        const double w2 = 1 - w0 - w1;
        const double u = w0 * uv[0][0] + w1 * uv[1][0] + w2 * uv[2][0];
        const double v = w0 * uv[0][1] + w1 * uv[1][1] + w2 * uv[2][1];
        blend(row, column, texel(skin, u, v), tint);
      }
    }
  }

  texture::Image image() const {
    texture::Image out{.width = kBakedIconPixels, .height = kBakedIconPixels, .pixels = {}};
    out.pixels.resize(kPixels * 4);
    for (std::size_t i = 0; i < kPixels; ++i) {
      const float alpha = 1 - light_[i];
      if (alpha <= 0) continue;
      for (std::size_t c = 0; c < 3; ++c) out.pixels[i * 4 + c] = byte(colour_[i][c] / alpha);
      out.pixels[i * 4 + 3] = byte(alpha);
    }
    return out;
  }

 private:
  void blend(int row, int column, const std::array<std::uint8_t, 4>& texel,
             const std::array<std::uint8_t, 4>& tint) {
    const std::size_t i = static_cast<std::size_t>(row * kSide + column);
    const float alpha = static_cast<float>(texel[3] * tint[3]) / (255.0f * 255.0f);
    for (std::size_t c = 0; c < 3; ++c) {
      colour_[i][c] +=
          light_[i] * alpha * static_cast<float>(texel[c] * tint[c]) / (255.0f * 255.0f);
    }
    light_[i] *= 1 - alpha;
    if (++layers_[i] >= kMostLayersPerPixel || light_[i] < kClosedBelow) {
      open_[static_cast<std::size_t>(row)] &= ~(std::uint64_t{1} << column);
    }
  }

  std::array<std::uint64_t, kBakedIconPixels> open_{};  // per row, a bit per open column
  std::array<float, kPixels> light_{};                  // light still passing, 1 at first
  std::array<std::array<float, 3>, kPixels> colour_{};  // premultiplied, gathered so far
  std::array<std::uint8_t, kPixels> layers_{};          // triangles drawn into each pixel
};

}  // namespace

texture::Image bake(const ModelIcon& icon, const texture::Image& skin) {
  // About 80 KiB of accumulators: on the heap, not on the thread's stack.
  auto canvas = std::make_unique<Canvas>();
  const auto& vertices = icon.vertices;
  // Nearest first: the icon lists its triangles farthest first.
  for (std::size_t t = icon.indices.size() / 3; t-- > 0;) {
    const std::uint32_t* corners = &icon.indices[t * 3];
    if (corners[0] >= vertices.size() || corners[1] >= vertices.size() ||
        corners[2] >= vertices.size()) {
      continue;
    }
    std::array<Point, 3> points{};
    std::array<std::array<float, 2>, 3> uv{};
    for (std::size_t k = 0; k < 3; ++k) {
      const IconVertex& corner = vertices[corners[k]];
      points[k] = {double{corner.position[0]} * kSide, double{corner.position[1]} * kSide};
      uv[k] = corner.uv;
    }
    canvas->under(points, uv, vertices[corners[0]].colour, skin);
  }
  return canvas->image();
}

ModelIcon picture_icon(TextureId picture) {
  constexpr std::array<std::uint8_t, 4> kWhite{255, 255, 255, 255};
  ModelIcon icon{.indices = {0, 1, 2, 0, 2, 3}, .vertices = {}, .texture = picture};
  for (const auto& corner : std::array<std::array<float, 2>, 4>{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}}) {
    icon.vertices.push_back(IconVertex{.position = corner, .uv = corner, .colour = kWhite});
  }
  return icon;
}

}  // namespace client::icons
