/*
 * Turns a model into a flat list of shaded triangles that can be painted in order without a depth
 * buffer. `model_icon` rotates the vertices into view space, keeps the triangles facing the
 * viewer, shades and sorts them, then fits what is left into the unit square. `scaled` is
 * independent of it and resizes a model together with its skeleton and animation.
 */
#include "client/icons.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/model/model.h"

namespace client::icons {

namespace {

using Vec3 = std::array<float, 3>;

// A cube in a slot is seen turned 45 degrees about the vertical and tilted 30 degrees down.
constexpr float kYawCos = 0.70710678f;
constexpr float kYawSin = 0.70710678f;
constexpr float kPitchCos = 0.8660254f;
constexpr float kPitchSin = 0.5f;
// Faces lit from above and a little from the front: the top brightest, the sides darker.
constexpr Vec3 kLight{0.3f, 0.9f, 0.3f};
// The floor for faces turned from the light: 0.55 gives shade 140 of 255, while a face pointing
// straight up gets 0.55 + 0.45 * 0.9 = 0.955, shade 244.
constexpr float kAmbient = 0.55f;

// Yaw first, then pitch. The point (0, 1, 0) lands at (0, 0.866, 0.5): larger z is nearer to the
// viewer, so the top leans forward.
Vec3 to_view(const Vec3& p) {
  const float x = kYawCos * p[0] + kYawSin * p[2];
  const float z = -kYawSin * p[0] + kYawCos * p[2];
  return {x, kPitchCos * p[1] - kPitchSin * z, kPitchSin * p[1] + kPitchCos * z};
}

Vec3 minus(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

struct Face {
  std::array<std::uint32_t, 3> corners;
  float depth;  // mean view-space z: smaller is farther
  std::uint8_t shade;
  std::size_t order;  // the triangle's place in the model: ties keep it
};

}  // namespace

ModelIcon model_icon(const orrvik_core::model::Model& model, TextureId texture) {
  ModelIcon icon{.indices = {}, .vertices = {}, .texture = texture};
  const std::size_t count = model.vertices.size();
  std::vector<Vec3> view(count);
  for (std::size_t i = 0; i < count; ++i) view[i] = to_view(model.vertices[i].position);

  std::vector<Face> faces;
  for (std::size_t t = 0; t + 2 < model.indices.size(); t += 3) {
    const std::array<std::uint32_t, 3> corners{model.indices[t], model.indices[t + 1],
                                               model.indices[t + 2]};
    // Checked before the corners are used to index `view` and the model's vertices.
    if (std::ranges::any_of(corners, [&](std::uint32_t c) { return c >= count; })) continue;
    const Vec3 facing =
        cross(minus(view[corners[1]], view[corners[0]]), minus(view[corners[2]], view[corners[0]]));
    // Counter-clockwise on screen means a positive z here; the negated test also drops NaN.
    if (!(facing[2] > 0)) continue;  // turned away, or edge-on
    const auto& p = model.vertices;
    // Taken from the model's own positions, not the rotated ones, because `kLight` is given in
    // model axes.
    const Vec3 normal = cross(minus(p[corners[1]].position, p[corners[0]].position),
                              minus(p[corners[2]].position, p[corners[0]].position));
    const float length = std::hypot(normal[0], normal[1], normal[2]);
    const float lit = length > 0 ? std::max(0.0f, (normal[0] * kLight[0] + normal[1] * kLight[1] +
                                                   normal[2] * kLight[2]) /
                                                      length)
                                 : 0.0f;
    const float brightness = std::min(1.0f, kAmbient + (1 - kAmbient) * lit);
    faces.push_back({corners, (view[corners[0]][2] + view[corners[1]][2] + view[corners[2]][2]) / 3,
                     static_cast<std::uint8_t>(std::lround(brightness * 255)), faces.size()});
  }
  // Farthest first, so nearer faces paint over them. The sort is not stable by itself, hence the
  // tie on `order`.
  std::ranges::sort(faces, [](const Face& a, const Face& b) {
    return a.depth != b.depth ? a.depth < b.depth : a.order < b.order;
  });

  float min_x = std::numeric_limits<float>::infinity(), min_y = min_x;
  float max_x = -min_x, max_y = -min_x;
  for (const Face& face : faces) {
    for (std::uint32_t c : face.corners) {
      min_x = std::min(min_x, view[c][0]);
      max_x = std::max(max_x, view[c][0]);
      min_y = std::min(min_y, view[c][1]);
      max_y = std::max(max_y, view[c][1]);
    }
  }
  // One scale for both axes keeps the proportions. A unit cube appears about 1.414 wide and 1.573
  // high, so it fills the height and spans x from 0.05 to 0.95. With no faces the extent is minus
  // infinity, the scale falls back to 1 and the centre goes unused.
  const float extent = std::max(max_x - min_x, max_y - min_y);
  const float scale = extent > 0 && std::isfinite(extent) ? 1 / extent : 1;
  const float centre_x = (min_x + max_x) / 2;
  const float centre_y = (min_y + max_y) / 2;

  icon.vertices.reserve(faces.size() * 3);
  icon.indices.reserve(faces.size() * 3);
  // Corners are not shared between faces, since each face carries its own shade; the indices
  // therefore just count up.
  for (const Face& face : faces) {
    for (std::uint32_t c : face.corners) {
      icon.indices.push_back(static_cast<std::uint32_t>(icon.vertices.size()));
      icon.vertices.push_back(IconVertex{
          .position = {0.5f + (view[c][0] - centre_x) * scale,
                       0.5f - (view[c][1] - centre_y) * scale},
          .uv = model.vertices[c].uv,
          .colour = {face.shade, face.shade, face.shade, 255},
      });
    }
  }
  return icon;
}

orrvik_core::model::Model scaled(const orrvik_core::model::Model& model, float scale) {
  using orrvik_core::model::ChannelPath;
  orrvik_core::model::Model out = model;
  // Only NaN and infinities stop here; zero and negative factors are applied as given.
  if (!std::isfinite(scale)) return out;
  for (auto& v : out.vertices) {
    for (float& c : v.position) c *= scale;
  }
  // The two must change together: at scale 2 a rest offset of 3 becomes 6 and an inverse offset of
  // -3 becomes -6, so they still cancel.
  for (auto& joint : out.skin.joints) {
    for (float& c : joint.rest.translation) c *= scale;
    // Column-major: the translation is the last column.
    for (int i = 12; i < 15; ++i) joint.inverse_bind[i] *= scale;
  }
  for (auto& clip : out.clips) {
    for (auto& channel : clip.channels) {
      // Only translations are lengths; the other channels do not depend on the model's size.
      if (channel.path != ChannelPath::Translation) continue;
      for (float& c : channel.values) c *= scale;
    }
  }
  return out;
}

}  // namespace client::icons
