// The debug origin jump on llvmpipe: a `GpuRenderer` holding meshed terrain (several
// materials, a grass card, leaves, water, tinted and swaying materials, column tints and a
// place fog column) draws the same 128 × 72 image after the floating origin moves 50,000
// blocks out as the session's jump moves it, after a remesh handed over at the moved key,
// and after jumping back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "client/mesher/mesh.h"
#include "client/mesher/shade.h"
#include "client/render/gpu_renderer.h"
#include "client/render/place_fog.h"
#include "client/texture/atlas.h"
#include "client/texture/image.h"
#include "core/proto/records.h"
#include "tests/client/mesher/terrain.h"
#include "tests/gpu/support.h"

namespace gpu_test {
namespace origin_jump_test {

namespace render = client::render;
namespace terrain = client::mesher::terrain;
using orrvik_core::ChunkPos;

constexpr std::uint32_t kWidth = 128;
constexpr std::uint32_t kHeight = 72;
// The session's far jump: 3,125 chunks (50,000 blocks) along x and z.
constexpr std::array<std::int32_t, 3> kJump{3125, 0, 3125};
constexpr std::array<ChunkPos, 5> kColumns{
    {{0, 0, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}}};

ChunkPos moved(ChunkPos p, std::array<std::int32_t, 3> d) {
  return {p.x + d[0], p.y + d[1], p.z + d[2]};
}

class OriginJump : public Offscreen {
 protected:
  void SetUp() override {
    Offscreen::SetUp();
    if (HasFatalFailure()) return;
    renderer_.emplace(gpu_, 0, kWidth, kHeight);
    render::GpuRenderer& r = *renderer_;
    // One plain tile per material, each its own colour.
    std::vector<std::optional<client::texture::Image>> slots;
    for (std::uint8_t m = 0; m < 8; ++m) {
      slots.push_back(client::texture::Image::solid(
          16, 16,
          {std::uint8_t(40 + 25 * m), std::uint8_t(200 - 20 * m), std::uint8_t(90 + 15 * m), 255}));
    }
    r.set_atlas(client::texture::Atlas::build(slots));
    // Turf and grass tinted by the noise field, grass and leaves swaying in the wind.
    std::vector<orrvik_core::proto::MaterialDef> materials(8);
    for (std::uint16_t id = 0; id < 8; ++id) materials[id].id = id;
    for (const auto id : {terrain::kTurf, terrain::kGrass}) {
      materials[id].tint = orrvik_core::proto::MaterialTint{
          .strength = 200, .scale = 6, .low = {90, 200, 40}, .high = {230, 160, 60}};
    }
    materials[terrain::kGrass].sway = true;
    materials[terrain::kLeaves].sway = true;
    materials[terrain::kLeaves].cutout = true;
    r.set_tints(materials);
    const std::array<std::pair<std::uint16_t, float>, 1> opacity{{{terrain::kWater, 0.6f}}};
    r.set_fluid_opacity(opacity);

    for (const ChunkPos& p : kColumns) {
      meshes_.push_back(client::mesher::mesh_chunk(
          terrain_.grid(p), client::world::ChunkLight(terrain_.store, p)));
      r.set_chunk(p, meshes_.back());
      r.set_chunk_tint(p, {std::uint8_t(120 + 30 * p.x), 180, std::uint8_t(100 + 40 * p.z)});
    }
    // A fog over one column, thinning above block 10.
    r.place_fog().set({0, 1}, orrvik_core::proto::ChunkFog{
                                  .colour = {230, 200, 240}, .visibility = 24, .top = 10, .bottom = {}});
    r.look.lighting_mode = render::kLightingClassic;
    r.look.clock = 70;  // the wind well under way
    r.look.fog_horizontal = 60;
    r.look.fog_vertical = 60;
  }

  /// A frame from above the middle column's south edge, looking north and down over the
  /// tree, the pond and the grass cards.
  std::vector<std::uint8_t> frame(std::array<std::int32_t, 3> chunk) {
    const render::Camera camera{.chunk = chunk,
                                .offset = {6.5f, 17.25f, -5.75f},
                                .yaw = 0.15f,
                                .pitch = -0.62f,
                                .fov_y = 1.2f,
                                .near = 0.05f,
                                .far = 1000};
    auto colour = target(kWidth, kHeight);
    renderer_->render_into(gpu_.device->create_view(colour), camera, kWidth, kHeight);
    return read(*colour);
  }

  terrain::Terrain terrain_;
  std::vector<client::mesher::Mesh> meshes_;
  std::optional<render::GpuRenderer> renderer_;
};

/// The largest difference of any channel of any pixel.
int worst_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  EXPECT_EQ(a.size(), b.size());
  int worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
    worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

TEST_F(OriginJump, TheSameSceneDrawsTheSameImageAfterTheJumpAndBack) {
  render::GpuRenderer& r = *renderer_;
  const auto home = frame({0, 0, 0});
  ASSERT_EQ(r.stats().drawn, kColumns.size());
  // The scene shows what the jump could move: more than a handful of distinct colours
  // (tints, cards, water, fog), and not only the clear.
  std::vector<std::array<std::uint8_t, 4>> seen;
  for (std::uint32_t i = 0; i < kWidth * kHeight; ++i) {
    const auto t = texel(home, kWidth, i % kWidth, i / kWidth);
    if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
  }
  EXPECT_GT(seen.size(), 200u);
  const std::uint64_t fog_builds = r.place_fog().builds();
  EXPECT_GE(fog_builds, 1u);

  // What the session's jump does: the camera chunk and every chunk-keyed state move alike.
  r.rebase(kJump);
  const std::array<std::int32_t, 3> far{kJump[0], kJump[1], kJump[2]};
  const auto out = frame(far);
  EXPECT_EQ(r.stats().drawn, kColumns.size());
  EXPECT_GT(r.place_fog().builds(), fog_builds);  // the fog grid was laid anew
  EXPECT_LE(worst_difference(home, out), 1);

  // A chunk remeshed out there is handed over at its moved key: its cards and record still
  // carry its place in the world.
  r.set_chunk(moved(kColumns[0], kJump), meshes_[0]);
  EXPECT_LE(worst_difference(home, frame(far)), 1);

  // And back.
  r.rebase({-kJump[0], -kJump[1], -kJump[2]});
  EXPECT_LE(worst_difference(home, frame({0, 0, 0})), 1);
  for (const auto& h : heard_) ADD_FAILURE() << h.operation << ": " << h.message;
}

}  // namespace origin_jump_test
}  // namespace gpu_test
