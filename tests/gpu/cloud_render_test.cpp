// The cloud deck drawn by the GPU renderer on llvmpipe at 128 × 72: the sky against its
// colour worked out here, the fog inside a cloud, the occupancy's skipping against a march
// that asks every cell, and clouds and terrain hiding each other by depth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/math.h"
#include "client/mesher/mesh.h"
#include "client/render/cloud_deck.h"
#include "client/render/gpu_renderer.h"
#include "client/render/uniforms.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace cloud_render_test {

namespace render = client::render;
namespace mesher = client::mesher;
namespace math = client::math;
using render::Camera;
using render::GpuRenderer;
using render::clouds::Quality;
using Rgb = std::array<float, 3>;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr float kDeckBase = 40;

float cloud_srgb(float linear) {
  const float c = std::clamp(linear, 0.0f, 1.0f);
  return 255.0f * (c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f);
}

float cloud_ease(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// The sky along `d` from the block's values, as the deck shader paints it.
Rgb sky_on_cpu(const render::clouds::Block& b, const math::Vec3& d) {
  const Rgb horizon{b.sky[0], b.sky[1], b.sky[2]};
  const float up = std::pow(std::clamp(d[1], 0.0f, 1.0f), 0.55f);
  const float headroom = b.quality[3] > 1.5f ? 2.6f : 1.0f;
  const float align = std::clamp(
      -(d[0] * b.sun_direction[0] + d[1] * b.sun_direction[1] + d[2] * b.sun_direction[2]), 0.0f,
      1.0f);
  const float glow = std::pow(align, 8.0f) * 0.17f * headroom + std::pow(align, 128.0f) * 0.42f * headroom;
  const float disc = cloud_ease(0.9994f, 0.9997f, align);
  constexpr Rgb kZenith{0.52f, 0.66f, 0.96f};
  Rgb out{};
  for (int i = 0; i < 3; ++i) {
    float c = horizon[i] + (horizon[i] * kZenith[i] - horizon[i]) * up;
    c += b.sun[i] * glow;
    out[i] = c + (b.disc[i] - c) * disc;
  }
  return out;
}

// The ray through the centre of pixel (x, y).
math::Vec3 ray_of(const math::Mat4& inverse, std::uint32_t x, std::uint32_t y) {
  const float nx = (float(x) + 0.5f) / kWidth * 2 - 1;
  const float ny = 1 - (float(y) + 0.5f) / kHeight * 2;
  const auto near = math::mul(inverse, math::Vec4{nx, ny, 0, 1});
  const auto far = math::mul(inverse, math::Vec4{nx, ny, 1, 1});
  math::Vec3 d{far[0] / far[3] - near[0] / near[3], far[1] / far[3] - near[1] / near[3],
               far[2] / far[3] - near[2] / near[3]};
  const float n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  return {d[0] / n, d[1] / n, d[2] / n};
}

// A camera at world height `y` over (x, z), looking up at `pitch`.
Camera camera_at(float x, float y, float z, float pitch) {
  const auto cell = [](float v) { return std::int32_t(std::floor(v / 16)); };
  return {.chunk = {cell(x), cell(y), cell(z)},
          .offset = {x - 16 * float(cell(x)), y - 16 * float(cell(y)), z - 16 * float(cell(z))},
          .yaw = 0.3f,
          .pitch = pitch,
          .fov_y = 1.2f,
          .near = 0.05f,
          .far = 1000};
}

// A ceiling facing down at the bottom of chunk row `chunk_y`, over 3 × 3 chunks.
void ceiling(GpuRenderer& r, std::int32_t chunk_y) {
  mesher::Quad q;
  q.axis = 1;
  q.positive = 0;
  q.slice = 0;
  q.u_size = 48;
  q.v_size = 48;
  q.light = {0xF000, 0xF000, 0xF000, 0xF000};
  q.occlusion = {3, 3, 3, 3};
  mesher::Mesh m;
  m.opaque.push_back(q);
  for (std::int32_t x = -1; x <= 1; ++x)
    for (std::int32_t z = -1; z <= 1; ++z) r.set_chunk({x, chunk_y, z}, m);
}

class CloudScene : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    if (HasFatalFailure()) return;
    frame_ = target(kWidth, kHeight);
  }

  // The deck of `layer` and `state` at `quality`, seed 7.
  static void set_deck(GpuRenderer& r, const orrvik_core::atmosphere::CloudLayer& layer,
                       const orrvik_core::atmosphere::Clouds& state, Quality quality) {
    r.look.clouds.layer = layer;
    r.look.clouds.deck = state;
    r.look.clouds.seed = 7;
    r.look.clouds.quality = quality;
  }

  // A deck of stratocumulus nearly everywhere, thickness 8, cell 4.
  static void overcast(GpuRenderer& r, Quality quality) {
    orrvik_core::atmosphere::CloudLayer layer;
    layer.base = kDeckBase;
    layer.thickness = 8;
    layer.cell = 4;
    layer.frequency = 0.05f;
    orrvik_core::atmosphere::Clouds state;
    state.stratocumulus = 1;
    set_deck(r, layer, state, quality);
  }

  std::vector<std::uint8_t> draw(GpuRenderer& r, const Camera& camera) {
    r.render_into(gpu_.device->create_view(frame_), camera, kWidth, kHeight);
    return read(*frame_);
  }

  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }

  std::shared_ptr<gpu::Texture> frame_;
};

TEST_F(CloudScene, OffPaintsTheSkyAlongEveryRayAtDepthOne) {
  for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{2}}) {
    GpuRenderer r(gpu_, 0, kWidth, kHeight);
    overcast(r, Quality::Off);
    r.look.lighting_mode = mode;
    r.look.sky.light_direction = {0.2f, -0.6f, 0.775f};  // the sun ahead and above
    const Camera camera = camera_at(8, 20, 8, 0.4f);
    const auto texels = draw(r, camera);
    const auto& block = r.deck().block();
    const auto inverse = math::inverse(block.view_projection);
    ASSERT_TRUE(inverse);
    // The beautiful mode's deck paints into the post chain's float scene, unexposed.
    const bool chain = r.has_post();
    ASSERT_EQ(chain, mode == 2);
    const auto scene = chain ? read(*r.post()->scene().texture) : std::vector<std::uint8_t>{};
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const Rgb want = sky_on_cpu(block, ray_of(*inverse, x, y));
        const auto got = texel(texels, kWidth, x, y);
        for (int i = 0; i < 3; ++i) {
          if (chain) {
            std::uint16_t h = 0;
            std::memcpy(&h, scene.data() + (std::size_t{y} * kWidth + x) * 8 + 2 * i, 2);
            ASSERT_NEAR(half_to_float(h), want[i], 0.004f + 0.01f * want[i])
                << "pixel " << x << "," << y << " channel " << i;
            continue;
          }
          ASSERT_NEAR(float(got[i]), cloud_srgb(want[i]), 2.0f)
              << "mode " << int(mode) << " pixel " << x << "," << y << " channel " << i;
        }
      }
    }
    auto depth = gpu_.queue->read_texture(chain ? *r.post()->depth_texture() : *r.depth().texture);
    ASSERT_TRUE(depth) << depth.error();
    std::vector<float> values(depth->size() / 4);
    std::memcpy(values.data(), depth->data(), values.size() * 4);
    EXPECT_TRUE(std::ranges::all_of(values, [](float v) { return v == 1.0f; }));
    EXPECT_EQ(r.deck().shade().strength, 0);
  }
  expect_quiet();
}

TEST_F(CloudScene, InsideACloudEverythingIsOneFog) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  overcast(r, Quality::High);
  bool inside = false;
  // The deck covers most columns; walk along x until the camera stands in one.
  for (int step = 0; step < 16 && !inside; ++step) {
    const auto texels = draw(r, camera_at(2 + 9.7f * float(step), kDeckBase + 1.5f, 5, 0.2f));
    auto flag = gpu_.queue->read_texture(*r.deck().occupancy().texture);
    ASSERT_TRUE(flag) << flag.error();
    float in_cloud = 0;
    std::memcpy(&in_cloud, flag->data(), 4);
    if (in_cloud < 0.5f) continue;
    inside = true;
    const auto& b = r.deck().block();
    Rgb want{};
    for (int i = 0; i < 3; ++i) {
      const float lit = b.colour[i] * b.sun[i];
      const float fog = lit + (b.shade[i] - lit) * 0.5f;
      want[i] = fog + (b.sky[i] - fog) * 0.4f;
    }
    const auto first = texel(texels, kWidth, 0, 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(float(first[i]), cloud_srgb(want[i]), 2.0f) << i;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x)
        ASSERT_EQ(texel(texels, kWidth, x, y), first) << x << "," << y;
  }
  EXPECT_TRUE(inside);
  expect_quiet();
}

TEST_F(CloudScene, SkippingClearCellsChangesNoPixel) {
  for (Quality quality : {Quality::High, Quality::Low}) {
    GpuRenderer r(gpu_, 0, kWidth, kHeight);
    overcast(r, quality);
    // Patchy heaps as well as the sheet, seen at a slant so far cells are crossed too.
    r.look.clouds.deck->cover = 0.5f;
    r.look.clouds.deck->stratocumulus = 0.4f;
    const Camera camera = camera_at(3, 12, -7, 0.25f);
    const auto skipping = draw(r, camera);
    // The occupancy calls some cells clear and decides most, or skipping is never tried.
    const auto& deck = r.deck();
    auto texels = gpu_.queue->read_texture(*deck.occupancy().texture);
    ASSERT_TRUE(texels) << texels.error();
    std::vector<float> occupied(texels->size() / 4);
    std::memcpy(occupied.data(), texels->data(), texels->size());
    const std::uint32_t stride = deck.occupancy().width;
    const auto& place = deck.placement();
    std::size_t clear = 0, undecided = 0, cells = 0;
    for (std::size_t k = 0; k < place.sides.size(); ++k) {
      for (std::uint32_t b = 0; b < place.sides[k]; ++b) {
        for (std::uint32_t a = 0; a < place.sides[k]; ++a) {
          const float* o = &occupied[(std::size_t{b} * stride + place.columns[k] + a) * 4];
          ++cells;
          if (o[1] <= o[0] && o[3] <= o[2]) ++clear;
          if (o[0] < -1e29f) ++undecided;
        }
      }
    }
    EXPECT_GT(clear, 0u);
    EXPECT_LT(undecided * 10, cells);
    // The shade map darkens somewhere under this deck and leaves some columns in the sun.
    auto shade = gpu_.queue->read_texture(*deck.shade_texture());
    ASSERT_TRUE(shade) << shade.error();
    EXPECT_TRUE(std::ranges::any_of(*shade, [](std::uint8_t v) { return v >= 114; }));
    EXPECT_TRUE(std::ranges::any_of(*shade, [](std::uint8_t v) { return v == 0; }));
    r.deck().ask_every_cell = true;
    const auto asking = draw(r, camera);
    EXPECT_EQ(skipping, asking) << int(quality);
    // Something other than sky is on screen, or the comparison proves nothing.
    r.look.clouds.quality = Quality::Off;
    EXPECT_NE(draw(r, camera), asking);
  }
  expect_quiet();
}

TEST_F(CloudScene, CloudsAndTerrainHideEachOtherByDepth) {
  const Camera camera = camera_at(8, -8, 8, 1.5f);
  // A wall below the deck hides it: the picture is the wall's with or without clouds.
  {
    GpuRenderer r(gpu_, 0, kWidth, kHeight);
    ceiling(r, 0);
    overcast(r, Quality::High);
    const auto with_clouds = draw(r, camera);
    r.look.clouds.quality = Quality::Off;
    EXPECT_EQ(draw(r, camera), with_clouds);
  }
  // A wall above the deck is hidden wherever the deck is in front of it.
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  overcast(r, Quality::High);
  r.look.clouds.quality = Quality::Off;
  const auto sky = draw(r, camera);
  r.look.clouds.quality = Quality::High;
  const auto deck = draw(r, camera);
  ceiling(r, 8);
  const auto both = draw(r, camera);
  r.look.clouds.quality = Quality::Off;
  const auto wall = draw(r, camera);
  std::size_t clouded = 0, hidden_wall = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const bool cloud = texel(deck, kWidth, x, y) != texel(sky, kWidth, x, y);
      const bool walled = texel(wall, kWidth, x, y) != texel(sky, kWidth, x, y);
      if (cloud) {
        ++clouded;
        if (walled) ++hidden_wall;
        ASSERT_EQ(texel(both, kWidth, x, y), texel(deck, kWidth, x, y)) << x << "," << y;
      } else {
        ASSERT_EQ(texel(both, kWidth, x, y), texel(wall, kWidth, x, y)) << x << "," << y;
      }
    }
  }
  EXPECT_GT(clouded, 0u);
  EXPECT_GT(hidden_wall, 0u);
  expect_quiet();
}

TEST_F(CloudScene, AMapOfAnyShapeIsWrittenAndDrawnWithoutAFault) {
  GpuRenderer r(gpu_, 0, kWidth, kHeight);
  overcast(r, Quality::Medium);
  const Camera camera = camera_at(3, 12, -7, 0.25f);
  const auto plain = draw(r, camera);
  // Wider than the textures and with lists short or missing: the missing cells read 0.
  struct Case {
    std::uint8_t size;
    std::size_t cover;
    std::size_t storm;
  };
  for (const Case& c : {Case{200, 3, 0}, Case{0, 0, 0}, Case{16, 256, 5}}) {
    auto map = std::make_shared<orrvik_core::atmosphere::CloudMap>();
    map->origin_x = -100;
    map->origin_z = -100;
    map->cell = 16;
    map->size = c.size;
    map->cover.assign(c.cover, 255);
    map->cumulonimbus.assign(c.storm, 255);
    r.clouds().set_map(gpu_, map);
    EXPECT_EQ(r.deck().map(), map);
    (void)draw(r, camera);
  }
  // No map again: the deck is as it was without one.
  r.clouds().set_map(gpu_, nullptr);
  EXPECT_EQ(draw(r, camera), plain);
  expect_quiet();
}

TEST_F(CloudScene, StarsShowInTheSkyAtEveryQualityButOnlyInTheSimpleAndClassicModes) {
  for (Quality quality : {Quality::Off, Quality::Low, Quality::High}) {
    GpuRenderer r(gpu_, 0, kWidth, kHeight);
    overcast(r, quality);
    r.look.sky.intensity = 0.05f;  // night: a dark sky the stars stand out of
    r.look.fog_colour = {0.01f, 0.01f, 0.02f};
    r.clouds().set_catalog(gpu_, 42);
    r.stars().rebuild();
    // Looking up from under the deck: stars in its gaps.
    const Camera camera = camera_at(8, 20, 8, 0.9f);
    r.look.sky.stars = 0;
    const auto dark = draw(r, camera);
    r.look.sky.stars = 1;
    const auto starry = draw(r, camera);
    std::size_t brighter = 0;
    for (std::size_t i = 0; i < dark.size(); ++i) brighter += starry[i] > dark[i] ? 1 : 0;
    EXPECT_GT(brighter, 0u) << int(quality);
    // The beautiful mode leaves them to its post chain: the deck's float scene is the same
    // with and without them, and the chain's frame shows them.
    r.look.lighting_mode = 2;
    r.look.sky.stars = 0;
    const auto beautiful_dark = draw(r, camera);
    const auto scene_dark = read(*r.post()->scene().texture);
    r.look.sky.stars = 1;
    const auto beautiful_starry = draw(r, camera);
    EXPECT_EQ(read(*r.post()->scene().texture), scene_dark) << int(quality);
    brighter = 0;
    for (std::size_t i = 0; i < dark.size(); ++i) {
      brighter += beautiful_starry[i] > beautiful_dark[i] ? 1 : 0;
    }
    EXPECT_GT(brighter, 0u) << int(quality);
  }
  expect_quiet();
}

// Under a closed deck of heaps at High, looking up: neighbouring cells' undersides step by
// fractions of a block, and a wall that thin, caught here and there by a single ray, showed
// as dotted bright seams along the cell edges. No pixel stands out of all eight of its
// neighbours.
TEST_F(CloudScene, AClosedDeckSeenFromBelowShowsNoBrightSeams) {
  for (std::uint8_t mode : {std::uint8_t{1}, std::uint8_t{2}}) {
    for (float x : {80.0f, 160.0f}) {
      GpuRenderer r(gpu_, 0, kWidth, kHeight);
      // A deck of heaps at full cover, as a mod registers one with the defaults.
      orrvik_core::atmosphere::CloudLayer layer;
      layer.base = 150;
      layer.thickness = 48;
      layer.towers = 0.3f;
      orrvik_core::atmosphere::Clouds state;
      state.cover = 1;
      set_deck(r, layer, state, Quality::Off);
      r.look.lighting_mode = mode;
      r.look.sky.light_direction = {0.2f, -0.6f, 0.775f};
      // Narrow, so the cells near the camera span several pixels, as in a full-size window.
      Camera camera = camera_at(x, 130, 17.1f, 1.45f);
      camera.fov_y = 0.6f;
      const auto sky = draw(r, camera);
      r.look.clouds.quality = Quality::High;
      const auto deck = draw(r, camera);
      const auto brightness = [&](std::uint32_t px, std::uint32_t py) {
        const auto t = texel(deck, kWidth, px, py);
        return int(t[0]) + int(t[1]) + int(t[2]);
      };
      std::size_t standing_out = 0;
      for (std::uint32_t py = 0; py < kHeight; ++py) {
        for (std::uint32_t px = 0; px < kWidth; ++px) {
          // Closed: no sky anywhere in the frame.
          ASSERT_NE(texel(deck, kWidth, px, py), texel(sky, kWidth, px, py)) << px << "," << py;
          if (px == 0 || py == 0 || px + 1 == kWidth || py + 1 == kHeight) continue;
          int brightest = 0;
          for (int dy = -1; dy <= 1; ++dy) {
            for (int dx = -1; dx <= 1; ++dx) {
              if (dx != 0 || dy != 0) {
                brightest = std::max(brightest, brightness(px + dx, py + dy));
              }
            }
          }
          if (brightness(px, py) > brightest + 24) ++standing_out;
        }
      }
      EXPECT_EQ(standing_out, 0u) << "mode " << int(mode) << " camera x " << x;
    }
  }
  expect_quiet();
}

}  // namespace cloud_render_test
}  // namespace gpu_test
