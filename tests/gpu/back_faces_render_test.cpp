// The world pass leaving out the face directions that can only be back faces, and those
// whose faces all lie outside the view: the renderer on llvmpipe draws boxes of opaque,
// cutout and glass faces in a block of chunks from eyes inside a chunk's span, on each side
// of the block and exactly on face planes, and the image with each skipping must be the one
// without it, texel for texel.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "core/proto/records.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace back_faces_render_test {

namespace mesher = client::mesher;
namespace render = client::render;
using client::render::GpuRenderer;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr std::uint16_t kSun15 = 0xF000;
constexpr orrvik_core::MaterialId kLeaves = 7;
constexpr orrvik_core::MaterialId kGlass = 8;

// A box of cells [lo, hi) on each axis.
struct Box {
  std::array<std::uint8_t, 3> lo;
  std::array<std::uint8_t, 3> hi;
};

// The faces of `boxes` in the mesher's order, direction by direction; opaque faces take the
// material of their direction (1 to 6), the others `material`.
std::vector<mesher::Quad> faces_of(std::span<const Box> boxes,
                                   std::optional<std::uint16_t> material) {
  std::vector<mesher::Quad> out;
  for (std::uint8_t d = 0; d < 6; ++d) {
    const std::uint8_t axis = d / 2;
    const bool positive = d % 2 == 1;
    // The face's (u, v) axes: x is (y, z), y is (x, z), z is (x, y).
    const std::uint8_t u = axis == 0 ? 1 : 0;
    const std::uint8_t v = axis == 2 ? 1 : 2;
    for (const Box& b : boxes) {
      mesher::Quad q;
      q.axis = axis;
      q.positive = positive ? 1 : 0;
      q.slice = positive ? std::uint8_t(b.hi[axis] - 1) : b.lo[axis];
      q.u_start = b.lo[u];
      q.v_start = b.lo[v];
      q.u_size = std::uint8_t(b.hi[u] - b.lo[u]);
      q.v_size = std::uint8_t(b.hi[v] - b.lo[v]);
      q.material = material.value_or(std::uint16_t(d + 1));
      q.light = {kSun15, kSun15, kSun15, kSun15};
      q.occlusion = {3, 3, 3, 3};
      out.push_back(q);
    }
  }
  return out;
}

mesher::Mesh boxes_mesh() {
  // Two boxes, and two slabs a cell thick against the chunk's low x and high y planes: their
  // faces a cell inside the chunk are the nearest any face can lie to the skipping's limits.
  const std::array<Box, 4> opaque{{{{6, 6, 6}, {18, 18, 18}},
                                   {{27, 3, 30}, {42, 12, 45}},
                                   {{0, 20, 20}, {1, 26, 26}},
                                   {{20, 47, 20}, {26, 48, 26}}}};
  const std::array<Box, 1> cutout{{{{30, 30, 6}, {42, 42, 18}}}};
  const std::array<Box, 1> glass{{{{6, 30, 30}, {18, 42, 42}}}};
  mesher::Mesh m;
  m.opaque = faces_of(opaque, std::nullopt);
  m.cutout = faces_of(cutout, kLeaves);
  m.see_through = faces_of(glass, kGlass);
  return m;
}

// One view: the eye in blocks from chunk (0, 0, 0)'s lowest corner and where it looks.
struct Eye {
  std::string what;
  std::array<float, 3> at;
  std::array<float, 3> toward;
};

render::Camera camera_at(const Eye& eye) {
  render::Camera c{.fov_y = 1.4f, .near = 0.05f, .far = 1000};
  std::array<float, 3> d{};
  float length = 0;
  for (int i = 0; i < 3; ++i) {
    d[i] = eye.toward[i] - eye.at[i];
    length += d[i] * d[i];
  }
  length = std::sqrt(length);
  for (int i = 0; i < 3; ++i) {
    const float chunk = std::floor(eye.at[i] / 16);
    c.chunk[i] = static_cast<std::int32_t>(chunk);
    c.offset[i] = eye.at[i] - chunk * 16;  // exact: the eyes lie on a coarse grid
    d[i] /= length;
  }
  c.pitch = std::asin(d[1]);
  c.yaw = std::atan2(-d[0], d[2]);
  return c;
}

class BackFaces : public Offscreen {
 protected:
  // A renderer holding the boxes in every chunk of (−1..1)³, with eight plain tiles (the
  // leaves' texels half transparent in a checker) and `materials` as the material table.
  std::unique_ptr<GpuRenderer> renderer(
      std::uint8_t render_mode, const std::vector<orrvik_core::proto::MaterialDef>& materials) {
    auto r = std::make_unique<GpuRenderer>(gpu_, render_mode, kWidth, kHeight);
    std::vector<std::optional<client::texture::Image>> slots(1);
    for (std::uint8_t m = 1; m <= 8; ++m) {
      auto tile = client::texture::Image::solid(
          16, 16,
          {std::uint8_t(30 * m), std::uint8_t(250 - 25 * m), std::uint8_t(90 + 15 * m), 160});
      if (m == kLeaves) {
        for (std::uint32_t y = 0; y < 16; ++y)
          for (std::uint32_t x = 0; x < 16; ++x)
            tile.pixels[(y * 16 + x) * 4 + 3] = (x / 4 + y / 4) % 2 == 0 ? 255 : 0;
      }
      slots.push_back(std::move(tile));
    }
    r->set_atlas(client::texture::Atlas::build(slots));
    r->set_tints(materials);
    const auto mesh = boxes_mesh();
    for (std::int32_t x = -1; x <= 1; ++x)
      for (std::int32_t y = -1; y <= 1; ++y)
        for (std::int32_t z = -1; z <= 1; ++z) r->set_chunk({x, y, z}, mesh);
    r->look.clock = 12.5f;
    r->look.age = 12.5f;
    return r;
  }

  struct Frame {
    std::vector<std::uint8_t> texels;
    GpuRenderer::WorldPassFigures figures;
  };

  // What the world pass leaves out.
  struct Skips {
    bool back = false;
    bool outside = false;
  };

  Frame draw(GpuRenderer& r, const Eye& eye, Skips skip) {
    r.skip_back_faces = skip.back;
    r.skip_outside_faces = skip.outside;
    auto colour = target(kWidth, kHeight, r.target_format());
    r.render_into(gpu_.device->create_view(colour), camera_at(eye), kWidth, kHeight);
    return {read(*colour), r.world_pass_figures()};
  }

  // Every eye's image with and without the skipping; returns the quads (with, without)
  // summed over the eyes.
  std::array<std::uint64_t, 2> expect_same_images(GpuRenderer& r,
                                                  Skips skip = {.back = true, .outside = true}) {
    const std::array<float, 3> middle{8, 8, 8};
    const std::vector<Eye> eyes{
        {"inside chunk 0's span", {8, 8, 8}, {16, 2, 20}},
        {"inside, looking back", {8, 12, 8}, {-4, 0, -6}},
        {"beyond x−", {-40, 8, 8}, middle},
        {"beyond x+", {56, 8, 8}, middle},
        {"beyond y−", {8, -40, 9}, middle},
        {"beyond y+", {8, 56, 9}, middle},
        {"beyond z−", {8, 8, -40}, middle},
        {"beyond z+", {8, 8, 56}, middle},
        {"on the chunk plane x = 0", {0, 5, 3}, {12, 5, 10}},
        {"on three chunk planes", {16, 16, 16}, {-8, -4, -8}},
        {"on the box's x− face plane", {2, 4, 1}, {3, 4, 8}},
        {"on the box's y+ face plane", {4, 6, -4}, {4, 6, 8}},
        {"under a block inside the low x plane", {0.875f, 7.75f, 10.5f}, {0.25f, 7.75f, 7.75f}},
        {"under a block inside the high y plane", {7.75f, 15.125f, 10.5f}, {7.75f, 15.75f, 7.75f}},
        // Inside the span, past every face of a direction: the faces' planes decide.
        {"below every top face", {8, 3, 8}, {12, 5, 14}},
        {"past every z− face", {8, 8, 10.5f}, {4, 4, 4}},
        {"a quarter above the low box's top", {11.5f, 4.25f, 9}, {11.5f, 4, 12}},
        {"a quarter before the low box's z− face", {11.5f, 2.5f, 9.75f}, {11.5f, 2.5f, 12}},
    };
    std::array<std::uint64_t, 2> quads{};
    for (const Eye& eye : eyes) {
      const Frame whole = draw(r, eye, {});
      const Frame skipping = draw(r, eye, skip);
      for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
      heard_.clear();
      EXPECT_TRUE(whole.texels == skipping.texels) << eye.what;
      // The view shows some of the boxes, not only the clear.
      const auto corner = texel(whole.texels, kWidth, 0, 0);
      bool drawn = false;
      for (std::uint32_t y = 0; y < kHeight && !drawn; ++y)
        for (std::uint32_t x = 0; x < kWidth && !drawn; ++x)
          drawn = texel(whole.texels, kWidth, x, y) != corner;
      EXPECT_TRUE(drawn) << eye.what;
      EXPECT_LE(skipping.figures.quads, whole.figures.quads) << eye.what;
      quads[0] += skipping.figures.quads;
      quads[1] += whole.figures.quads;
    }
    return quads;
  }
};

orrvik_core::proto::MaterialDef material(orrvik_core::MaterialId id, bool sway) {
  orrvik_core::proto::MaterialDef def;
  def.id = id;
  def.name = "test:" + std::to_string(id);
  def.cutout = id == kLeaves;
  def.transparent = id == kGlass;
  def.sway = sway;
  return def;
}

TEST_F(BackFaces, TheImageIsTheSameWithAndWithoutSkipping) {
  std::vector<orrvik_core::proto::MaterialDef> materials;
  for (orrvik_core::MaterialId m = 1; m <= 8; ++m) materials.push_back(material(m, false));
  auto r = renderer(render::kRenderTextured, materials);
  const auto [with, without] = expect_same_images(*r);
  EXPECT_LT(with * 10, without * 8) << "fewer than a fifth of the quads left out";
}

TEST_F(BackFaces, TheImageIsTheSameWithoutTheFacesOutsideTheView) {
  std::vector<orrvik_core::proto::MaterialDef> materials;
  for (orrvik_core::MaterialId m = 1; m <= 8; ++m) materials.push_back(material(m, false));
  auto r = renderer(render::kRenderTextured, materials);
  const auto [with, without] = expect_same_images(*r, {.back = false, .outside = true});
  EXPECT_LT(with, without);
}

TEST_F(BackFaces, SwayingListsAndWireframesAreDrawnWhole) {
  // The leaves sway: their cutout lists are drawn whole, the rest still skips.
  std::vector<orrvik_core::proto::MaterialDef> materials;
  for (orrvik_core::MaterialId m = 1; m <= 8; ++m) materials.push_back(material(m, m == kLeaves));
  auto r = renderer(render::kRenderTextured, materials);
  const auto [with, without] = expect_same_images(*r);
  EXPECT_LT(with, without);
  // Everything sways: nothing is left out.
  for (auto& m : materials) m.sway = true;
  r->set_tints(materials);
  const auto [all_with, all_without] = expect_same_images(*r);
  EXPECT_EQ(all_with, all_without);
  r.reset();
  // A wireframe draws back faces.
  for (auto& m : materials) m.sway = false;
  auto lines = renderer(render::kRenderWireframe, materials);
  const auto [lines_with, lines_without] = expect_same_images(*lines);
  EXPECT_EQ(lines_with, lines_without);
}

}  // namespace back_faces_render_test
}  // namespace gpu_test
