// The blob, line, lightning and particle passes drawn by the GPU renderer on llvmpipe at
// 128 × 72 over a white floor: each frame is compared with the same frame without them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "client/math.h"
#include "client/mesher/mesh.h"
#include "client/render/gpu_renderer.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace fx_render_test {

using client::render::Camera;
using client::render::GpuRenderer;
namespace render = client::render;
namespace math = client::math;
using render::Vec3;
using Bytes = std::array<std::uint8_t, 4>;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
constexpr float kFloorY = 1.0f / 3.0f;  // the floor's top, one cell above the chunk's bottom

/// Camera `height` blocks above the floor of chunk 0 at its middle, looking down (or up).
Camera over_floor(float height, float pitch = -1.5f) {
  return {.chunk = {0, 0, 0},
          .offset = {8, kFloorY + height, 8},
          .yaw = 0,
          .pitch = pitch,
          .fov_y = 1.2f,
          .near = 0.05f,
          .far = 1000};
}

class FxRender : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    renderer_.emplace(gpu_, 0, kWidth, kHeight);
    const std::array<std::optional<client::texture::Image>, 1> white{
        client::texture::Image::solid(16, 16, {255, 255, 255, 255})};
    renderer_->set_atlas(client::texture::Atlas::build(white));
    // A floor over the whole of chunk 0, in full sun.
    client::mesher::Mesh m;
    client::mesher::Quad q;
    q.axis = 1;
    q.positive = 1;
    q.u_size = 48;
    q.v_size = 48;
    q.light = {0xF000, 0xF000, 0xF000, 0xF000};
    q.occlusion = {3, 3, 3, 3};
    m.opaque.push_back(q);
    renderer_->set_chunk({0, 0, 0}, m);
    frame_ = target(kWidth, kHeight);
  }

  std::vector<std::uint8_t> draw(const Camera& camera) {
    renderer_->render_into(gpu_.device->create_view(frame_), camera, kWidth, kHeight);
    return read(*frame_);
  }

  Bytes at(const std::vector<std::uint8_t>& texels, std::uint32_t x, std::uint32_t y) const {
    return texel(texels, kWidth, x, y);
  }

  void expect_quiet() {
    for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
  }

  std::optional<GpuRenderer> renderer_;
  std::shared_ptr<gpu::Texture> frame_;
};

/// Where the ray through the middle of pixel (x, y) meets the plane y = `plane`
/// (camera-relative); none when it runs parallel or away.
std::optional<Vec3> on_plane(const Camera& camera, std::uint32_t x, std::uint32_t y,
                             float plane) {
  const auto inverse = math::inverse(render::view_projection(camera, kWidth, kHeight));
  if (!inverse) return std::nullopt;
  const float nx = (float(x) + 0.5f) / kWidth * 2 - 1;
  const float ny = 1 - (float(y) + 0.5f) / kHeight * 2;
  const auto point = [&](float z) {
    const math::Vec4 p = math::mul(*inverse, math::Vec4{nx, ny, z, 1});
    return Vec3{p[0] / p[3], p[1] / p[3], p[2] / p[3]};
  };
  const Vec3 a = point(0), b = point(1);
  const float dy = b[1] - a[1];
  if (std::fabs(dy) < 1e-9f) return std::nullopt;
  const float t = (plane - a[1]) / dy;
  if (t < 0) return std::nullopt;
  return Vec3{a[0] + t * (b[0] - a[0]), plane, a[2] + t * (b[2] - a[2])};
}

TEST_F(FxRender, ABlobIsOpaqueNearItsMiddleAndGoneBeyondItsRadius) {
  const Camera camera = over_floor(3);
  const auto plain = draw(camera);
  ASSERT_GT(at(plain, 64, 36)[0], 100);  // the floor is bright where the blob will lie

  // One tile 2 blocks across lying on the floor below the camera: the whole disc.
  constexpr float kHalf = 1.0f;
  const float lift = -3.0f + 0.02f;
  const render::BlobTile tile{
      .offset = {0, 0}, .position = {0, lift, 0}, .half_size = kHalf, .alpha = 1, .falloff = 1};
  renderer_->set_blobs(std::span(&tile, 1));
  const auto shadowed = draw(camera);
  int dark = 0, kept = 0;
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      const auto p = on_plane(camera, x, y, lift);
      ASSERT_TRUE(p);
      const float d = std::hypot((*p)[0], (*p)[2]) / kHalf;
      const Bytes got = at(shadowed, x, y);
      if (d <= 0.33f) {
        EXPECT_LE(got[0], 2) << x << ", " << y;
        ++dark;
      } else if (d >= 1.02f) {
        EXPECT_EQ(got, at(plain, x, y)) << x << ", " << y;
        ++kept;
      } else {
        EXPECT_LE(got[0], at(plain, x, y)[0]) << x << ", " << y;
      }
    }
  }
  EXPECT_GT(dark, 50);
  EXPECT_GT(kept, 50);
  // An empty list the next frame: the floor as it was.
  renderer_->set_blobs({});
  EXPECT_EQ(draw(camera), plain);

  // In the beautiful mode its float variant darkens the chain's scene.
  renderer_->look.lighting_mode = 2;
  renderer_->look.shadow_quality = 0;
  const Bytes lit = at(draw(camera), 64, 36);
  renderer_->set_blobs(std::span(&tile, 1));
  const Bytes darkened = at(draw(camera), 64, 36);
  EXPECT_LT(darkened[0] + 100, lit[0]) << int(darkened[0]) << " " << int(lit[0]);
  expect_quiet();
}

TEST_F(FxRender, TheOutlineOfACellLyingOnTheFloorShows) {
  // In classic onto the frame, in beautiful with the chain's own pipeline into its scene.
  for (const std::uint8_t mode : {std::uint8_t{1}, std::uint8_t{2}}) {
    renderer_->look.lighting_mode = mode;
    renderer_->look.shadow_quality = 0;
    renderer_->set_selection({});
    const Camera camera = over_floor(1.2f);
    const auto plain = draw(camera);
    // The cell under the camera whose bottom face lies on the floor, and the cell in the
    // floor whose top face does: only that top face's edges can show of it.
    const auto darkened = [&](Vec3 cell) {
      const std::array<Vec3, 1> cells{cell};
      renderer_->set_selection(cells);
      const auto outlined = draw(camera);
      int n = 0;
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          if (at(outlined, x, y)[0] + 60 < at(plain, x, y)[0]) ++n;
        }
      }
      return n;
    };
    const float up = -1.2f * 3;  // the floor, in cells below the camera
    EXPECT_GT(darkened({-0.5f, up, -0.5f}), 20) << int(mode);
    EXPECT_GT(darkened({-0.5f, up - 1, -0.5f}), 10) << int(mode);
    renderer_->set_selection({});
    EXPECT_EQ(draw(camera), plain) << int(mode);
  }
  expect_quiet();
}

/// A bolt's horizontal stroke across the view, `distance` blocks away along the camera's
/// axis (below it for a negative distance).
render::lightning::Stroke stroke_at(float distance) {
  return {.from = {-distance, distance, 0},
          .to = {distance, distance, 0},
          .width = 1,
          .colour = {2, 2, 2}};
}

TEST_F(FxRender, ABoltFarBeyondTheFarPlaneShowsAndOneBehindTheFloorDoesNot) {
  // Looking up: nothing but sky, and a bolt 2,000 blocks up, twice the far plane.
  const Camera up = over_floor(3, 1.5f);
  const auto sky = draw(up);
  const auto bolt = stroke_at(2000);
  renderer_->lightning().set(std::span(&bolt, 1));
  const auto lit = draw(up);
  const float span = renderer_->lightning_pass().view().right[3];
  EXPECT_NEAR(span, 2 * std::tan(0.6f) / kHeight, 1e-6f);
  // Each column crossing the bolt: a core that saturates and a glow wider than it.
  std::uint32_t columns = 0;
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    int core = 0, glow = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      const Bytes a = at(lit, x, y), b = at(sky, x, y);
      if (a[0] >= 250 && b[0] < 250) ++core;
      if (a[0] > b[0] + 8) ++glow;
    }
    if (core >= 1 && glow >= core + 2) ++columns;
  }
  EXPECT_GT(columns, kWidth / 2);

  // Looking down at the floor, the same bolt 2,000 blocks below: hidden by its depth.
  const Camera down = over_floor(3);
  renderer_->lightning().set({});
  const auto floor = draw(down);
  const auto below = stroke_at(-2000);
  renderer_->lightning().set(std::span(&below, 1));
  EXPECT_EQ(draw(down), floor);
  EXPECT_EQ(renderer_->lightning_pass().count(), 1u);
  expect_quiet();
}

TEST_F(FxRender, ParticlesBehindTheFloorAreHiddenAndNeverHideEachOther) {
  const Camera camera = over_floor(3);
  const auto plain = draw(camera);
  render::particle::Sprite near{.position = {0, -1, 0}, .size = 1, .colour = {1, 0, 0},
                                .alpha = 1, .sky = 1, .picture = std::nullopt};
  render::particle::Sprite far = near;
  far.position = {0, -2, 0};
  far.colour = {0, 1, 0};
  render::particle::Sprite buried = near;
  buried.position = {0, -5, 0};
  buried.size = 4;

  // Under the floor: nothing shows.
  renderer_->particles().set(std::span(&buried, 1));
  EXPECT_EQ(draw(camera), plain);

  // The near one drawn first writes no depth: the far one, drawn after, covers it.
  const std::array<render::particle::Sprite, 2> both{near, far};
  renderer_->particles().set(both);
  const Bytes middle = at(draw(camera), 64, 36);
  EXPECT_GT(middle[1], 200);
  EXPECT_LT(middle[0], 30);

  // A picture that has not arrived draws the plain disc; once it has, the picture.
  render::Hash hash{};
  hash[0] = 7;
  near.picture = hash;
  renderer_->particles().set(std::span(&near, 1));
  const auto disc = draw(camera);
  EXPECT_GT(at(disc, 64, 36)[0], 200);
  EXPECT_LT(at(disc, 64, 36)[1], 30);
  near.colour = {1, 1, 1};
  renderer_->particles().set(std::span(&near, 1));
  renderer_->particles().set_picture(gpu_, hash,
                                     client::texture::Image::solid(2, 2, {0, 0, 255, 255}));
  const Bytes pictured = at(draw(camera), 64, 36);
  EXPECT_GT(pictured[2], 200);
  EXPECT_LT(pictured[0], 30);
  expect_quiet();
}

TEST_F(FxRender, InTheBeautifulModeParticlesAndLightningDrawOverTheFoggedImage) {
  renderer_->look.lighting_mode = 2;
  renderer_->look.shadow_quality = 0;
  // Fog total 10 blocks away: the sky behind everything is fog.
  renderer_->look.fog_horizontal = 10;
  renderer_->look.fog_vertical = 10;
  renderer_->look.fog_colour = {0.05f, 0.05f, 0.05f};  // a dark fog, with room for light
  const Camera up = over_floor(3, 1.5f);
  const auto fogged = draw(up);
  ASSERT_NE(renderer_->post(), nullptr);

  // A red sprite a block before the eye keeps its colour: its own reach is a tenth of the
  // fog's. Drawn before the fog step it would be painted over by the sky behind it.
  const render::particle::Sprite sprite{.position = {0, 1, 0},
                                        .size = 1,
                                        .colour = {1, 0, 0},
                                        .alpha = 1,
                                        .sky = 1,
                                        .picture = std::nullopt};
  renderer_->particles().set(std::span(&sprite, 1));
  const Bytes red = at(draw(up), 64, 36);
  EXPECT_GT(int(red[0]), int(red[1]) + 80) << int(red[0]) << " " << int(red[1]);
  const auto passes = gpu_.queue->last_submitted();
  EXPECT_NE(std::ranges::find(passes, "air-after-fog"), passes.end());

  // A bolt far up in the fogged sky: unfogged light over it.
  renderer_->particles().set({});
  const auto bolt = stroke_at(2000);
  renderer_->lightning().set(std::span(&bolt, 1));
  const auto lit = draw(up);
  int brighter = 0;
  for (std::uint32_t x = 0; x < kWidth; ++x) {
    int most = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y)
      most = std::max(most, int(at(lit, x, y)[0]) - int(at(fogged, x, y)[0]));
    if (most > 60) ++brighter;
  }
  EXPECT_GT(brighter, int(kWidth / 2));
  // Nothing to draw: no such pass.
  renderer_->lightning().set({});
  draw(up);
  const auto quiet = gpu_.queue->last_submitted();
  EXPECT_EQ(std::ranges::find(quiet, "air-after-fog"), quiet.end());
  expect_quiet();
}

}  // namespace fx_render_test
}  // namespace gpu_test
