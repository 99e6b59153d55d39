// Scene assembly on a recording renderer: the camera on the predicted body, and the lists
// handed over each frame for a small fixture scene and for hostile ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "client/app/app.h"
#include "tests/client/support/joined_session.h"

namespace client::app::scene_lists {
namespace {

using namespace std::chrono_literals;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::proto::EntityDef;
using orrvik_core::proto::StackDef;

constexpr MaterialId kGround = 5;
constexpr MaterialId kLamp = 6;  // flickers
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr std::int32_t kMaxI32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMinI32 = std::numeric_limits<std::int32_t>::min();

/// A body standing on a stone floor: feet at (24.5, 9, 24.5) cells of chunk (0, 0, 0),
/// the floor's top at cell height 9 (cells 6 to 8 filled under a 5 × 5 block patch).
class Scene : public ::testing::Test {
 protected:
  Scene() {
    s.place_body({0, 0, 0}, {24.5f, 9.0f, 24.5f});
    for (int bx = 6; bx <= 10; ++bx) {
      for (int bz = 6; bz <= 10; ++bz) s.fill_block({bx * 3, 6, bz * 3}, kGround);
    }
  }

  App& app() { return *s.app; }
  ::client::test::RecordingRenderer& renderer() { return *s.renderer; }

  /// An entity at cells `local` of `chunk`, received at the session's start.
  void spawn(std::uint64_t id, std::optional<std::string> model, ChunkPos chunk = {0, 0, 0},
             std::array<float, 3> local = {30.5f, 9.0f, 30.5f}) {
    EntityDef def;
    def.id = id;
    def.chunk = chunk;
    def.local = local;
    def.model = std::move(model);
    def.collider = std::array<float, 2>{1.8f, 5.4f};
    app().entities.spawned(std::span(&def, 1), Duration::zero());
  }

  /// The world position of the camera, in blocks.
  std::array<double, 3> camera_blocks() {
    const auto& c = app().camera;
    return {c.chunk.x * 16.0 + c.offset[0], c.chunk.y * 16.0 + c.offset[1],
            c.chunk.z * 16.0 + c.offset[2]};
  }

  /// `n` particles that live long, a block above the body.
  void fill_particles(std::size_t n) {
    particles::Particle p;
    p.position = {8.0, 20.0, 8.0};
    p.colour = {1, 1, 1, 1};
    p.lifetime = 30;
    p.size = 0.1f;
    app().particles.particles.assign(n, p);
  }

  ::client::test::JoinedSession s;
};

TEST_F(Scene, WithoutABodyNothingChanges) {
  app().predictor.reset();
  fill_particles(3);
  renderer().calls.clear();
  const auto before = app().particles.particles;
  const auto camera = app().camera;
  app().follow_body(0.5f, 0.016f);
  EXPECT_TRUE(renderer().calls.empty());
  EXPECT_EQ(app().camera, camera);
  EXPECT_EQ(app().particles.particles, before);
}

TEST_F(Scene, TheBodyIsDrawnBetweenItsLastTwoStepsWithTheFractionClamped) {
  app().predictor->displacement = {3.0f, 0.0f, 0.0f};
  app().predictor->correction = {0.0f, 0.0f, 0.3f};
  struct Case {
    float fraction;
    double x;  // blocks
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case c : {Case{1.0f, 24.5 / 3}, Case{0.0f, 21.5 / 3}, Case{2.0f, 24.5 / 3},
                       Case{-1.0f, 21.5 / 3}, Case{nan, 21.5 / 3}, Case{0.5f, 23.0 / 3}}) {
    SCOPED_TRACE(c.fraction);
    app().follow_body(c.fraction, 0.0f);
    const auto at = camera_blocks();
    EXPECT_NEAR(at[0], c.x, 1e-5);
    EXPECT_NEAR(at[1], 3.0 + 1.62, 1e-5);  // feet at 9 cells plus the eye
    EXPECT_NEAR(at[2], 24.8 / 3, 1e-5);    // the correction is drawn
  }
}

TEST_F(Scene, AStepOffsetGlidesAwayInATenthOfASecond) {
  app().predictor->step_offset = 3.0f;
  app().follow_body(1.0f, 0.05f);
  EXPECT_EQ(app().predictor->step_rate, 30.0f);
  EXPECT_NEAR(app().predictor->step_offset, 1.5f, 1e-6f);
  EXPECT_NEAR(camera_blocks()[1], (9.0 - 1.5) / 3 + 1.62, 1e-5);
  app().follow_body(1.0f, 0.05f);
  EXPECT_EQ(app().predictor->step_offset, 0.0f);
  EXPECT_EQ(app().predictor->step_rate, 0.0f);
}

TEST_F(Scene, TheCameraIsSavedFromTheEdgesOfTheWorld) {
  struct Case {
    std::int32_t chunk;
    float x;  // cells
    std::int32_t want_chunk;
    float want_offset;
  };
  for (const Case c :
       {Case{kMaxI32, 24.0f, kMaxI32, 8.0f}, Case{kMaxI32, 60.0f, kMaxI32, 15.999999f},
        Case{kMinI32, -3.0f, kMinI32, 0.0f}, Case{-1, 47.9999f, -1, 15.999967f}}) {
    SCOPED_TRACE(c.chunk);
    app().predictor->chunk = {c.chunk, 0, 0};
    app().predictor->position = {c.x, 9.0f, 24.5f};
    app().follow_body(1.0f, 0.016f);
    EXPECT_EQ(app().camera.chunk.x, c.want_chunk);
    EXPECT_NEAR(app().camera.offset[0], c.want_offset, 1e-5f);
    EXPECT_LE(app().camera.offset[0], 15.999999f);
  }
  // A body at NaN leaves the camera at a chunk corner rather than at NaN.
  app().predictor->chunk = {0, 0, 0};
  app().predictor->position = {std::nanf(""), 9.0f, 24.5f};
  app().follow_body(1.0f, 0.016f);
  EXPECT_EQ(app().camera.offset[0], 0.0f);
}

TEST_F(Scene, ThirdPersonPullsTheCameraBackFourBlocks) {
  app().follow_body(1.0f, 0.016f);
  const auto eye = camera_blocks();
  EXPECT_EQ(renderer().viewmodel.size(), 1u);  // the bare right arm
  app().third_person = true;
  app().follow_body(1.0f, 0.016f);
  const auto back = camera_blocks();
  EXPECT_NEAR(back[2], eye[2] - 4.0, 1e-5);
  EXPECT_NEAR(back[1], eye[1], 1e-5);
  EXPECT_TRUE(renderer().look.third_person);
  EXPECT_TRUE(renderer().viewmodel.empty());
  // The viewer marker stays at the feet: 4 blocks ahead of the camera and 1.62 below.
  ASSERT_TRUE(renderer().look.viewer.has_value());
  EXPECT_NEAR((*renderer().look.viewer)[2], 4.0f, 1e-5f);
  EXPECT_NEAR((*renderer().look.viewer)[1], -1.62f, 1e-5f);
}

TEST_F(Scene, SprintingWidensTheFieldOfViewAndStoppingNarrowsIt) {
  const float base = app().config.fov_degrees * kRadiansPerDegree;
  EXPECT_EQ(app().fov, base);
  app().predictor->velocity = {0.84f, 0.0f, 0.0f};
  app().follow_body(1.0f, 0.1f);
  EXPECT_NEAR(app().fov, base + 0.209f * (1.0f - std::exp(-0.9f)), 1e-5f);
  for (int i = 0; i < 30; ++i) app().follow_body(1.0f, 0.1f);
  EXPECT_NEAR(app().fov, base + 0.209f, 1e-4f);
  app().predictor->velocity = {0.0f, 0.0f, 0.0f};
  app().follow_body(1.0f, 0.1f);
  EXPECT_NEAR(app().fov, base + 0.209f * std::exp(-0.5f), 1e-4f);
}

TEST_F(Scene, FiguresComeInIdOrderWithThePlayersOwnLast) {
  renderer().models = {"mod:cow"};
  spawn(5, "engine:humanoid");
  spawn(2, "engine:humanoid");
  spawn(9, "mod:cow");
  spawn(4, "mod:ghost");  // a model the renderer does not hold
  spawn(3, std::nullopt);
  s.wait(2s);
  app().follow_body(1.0f, 0.016f);
  const auto& humanoids = renderer().figures.humanoids;
  ASSERT_EQ(humanoids.size(), 3u);
  EXPECT_FLOAT_EQ(humanoids[0].clock, 2 * 0.037f + 2.0f);
  EXPECT_FLOAT_EQ(humanoids[1].clock, 5 * 0.037f + 2.0f);
  EXPECT_FLOAT_EQ(humanoids[2].clock, 2.0f);  // the player's own
  EXPECT_EQ(humanoids[2].position, *renderer().look.viewer);
  EXPECT_TRUE(renderer().look.own_figure_last);
  EXPECT_EQ(humanoids[0].half_height, 2.7f);
  // Entity 2 stands 2 blocks right and ahead of the body's feet.
  EXPECT_NEAR(humanoids[0].position[0] - humanoids[2].position[0], 2.0f, 1e-5f);
  ASSERT_EQ(renderer().figures.by_model.size(), 1u);
  ASSERT_EQ(renderer().figures.by_model.at("mod:cow").size(), 1u);
  EXPECT_FLOAT_EQ(renderer().figures.by_model.at("mod:cow")[0].clock, 9 * 0.037f + 2.0f);
}

TEST_F(Scene, TheSixteenNearestFlickeringLightsReachTheRenderer) {
  app().predictor->position[0] = 25.5f;  // over the middle of block 8
  app().block_models.flickers[kLamp] = {.rate = 4, .depth = 128};
  // Twenty lamps along +x from the body's block, then one of another material.
  std::vector<render::CellEntry> entries;
  for (std::uint8_t i = 20; i-- > 0;) entries.push_back({kLamp, i, 3, 8});
  entries.push_back({kGround, 8, 3, 8});
  renderer().flickering_cells[{0, 0, 0}] = entries;
  app().follow_body(1.0f, 0.016f);
  const auto& lights = renderer().flickering;
  ASSERT_EQ(lights.count, 16u);
  const std::array<double, 3> cam = camera_blocks();
  // Nearest first: the block under the eye, then one step off each side, and so on.
  std::vector<float> distances;
  for (std::size_t i = 0; i < 16; ++i) {
    const auto& p = lights.slots[i].position;
    distances.push_back(std::hypot(p[0], p[1], p[2]));
    EXPECT_EQ(lights.slots[i].radius, 8.0f);
    EXPECT_EQ(lights.slots[i].depth, 128 / 255.0f);
    EXPECT_EQ(lights.slots[i].rate, 4.0f);
  }
  EXPECT_TRUE(std::is_sorted(distances.begin(), distances.end()));
  EXPECT_NEAR(lights.slots[0].position[0], 8.5 - cam[0], 1e-5);
  // Blocks 7 and 9 lie equally far: the one listed first (9, listed from 19 down) wins.
  EXPECT_NEAR(lights.slots[1].position[0], 9.5 - cam[0], 1e-5);
  EXPECT_NEAR(lights.slots[2].position[0], 7.5 - cam[0], 1e-5);
  // A block's phase comes from its world coordinates: (3·19349663 + 8·83492791 +
  // 8·73856093) mod 1000 = 61, over 10.
  EXPECT_FLOAT_EQ(lights.slots[0].phase, 6.1f);

  app().block_models.flickers.clear();
  app().follow_body(1.0f, 0.016f);
  EXPECT_EQ(renderer().flickering, render::Flickering{});
}

TEST_F(Scene, ABodyOnTheGroundCastsAFullShadowAndOneFourBlocksUpNone) {
  app().follow_body(1.0f, 0.016f);
  const auto& tiles = renderer().blobs;
  ASSERT_EQ(tiles.size(), 25u);  // every column within 2.4 + 0.5 cells of the centre
  for (const auto& t : tiles) {
    EXPECT_FLOAT_EQ(t.alpha, 0.45f);
    EXPECT_FLOAT_EQ(t.falloff, 0.5f / 2.4f);
    EXPECT_EQ(t.half_size, 0.16666667f);
  }
  EXPECT_FLOAT_EQ(tiles[0].offset[0], -2 / 2.4f);
  // Lifted 0.02 above the floor's top (3 blocks), relative to the eye at 4.62.
  EXPECT_NEAR(tiles[0].position[1], 3.02 - 4.62, 1e-5);

  app().predictor->position[1] = 21.0f;  // 12 cells, 4 blocks, above the floor
  app().follow_body(1.0f, 0.016f);
  EXPECT_TRUE(renderer().blobs.empty());
  app().predictor->position[1] = 15.0f;  // 2 blocks up: half faded
  app().follow_body(1.0f, 0.016f);
  ASSERT_FALSE(renderer().blobs.empty());
  EXPECT_FLOAT_EQ(renderer().blobs[0].alpha, 0.5f * 0.45f);
}

TEST_F(Scene, FarAndBrokenEntitiesCastNothingAndBreakNothing) {
  spawn(1, "engine:humanoid", {kMaxI32, kMaxI32, kMaxI32});
  spawn(2, "engine:humanoid", {kMinI32, kMinI32, kMinI32});
  spawn(3, "engine:humanoid", {0, 0, 0}, {std::nanf(""), 9.0f, 30.5f});
  spawn(4, "engine:humanoid", {0, 0, 0}, {30.5f, std::numeric_limits<float>::infinity(), 30.5f});
  app().follow_body(1.0f, 0.016f);
  EXPECT_EQ(renderer().blobs.size(), 25u);  // the body's own only
  // Far and broken positions are out of sight: only the player's own figure is drawn.
  EXPECT_EQ(renderer().figures.humanoids.size(), 1u);
  EXPECT_EQ(renderer().count("set_blobs"), 1u);
}

TEST_F(Scene, PrecipitationStopsAt6144LiveParticles) {
  orrvik_core::atmosphere::Precipitation rain;
  rain.rate = 4000;
  rain.burst.lifetime = 30;
  rain.burst.size = 0.1f;
  rain.burst.colour = {200, 200, 255, 255};
  app().weather.precipitation.set(rain);

  fill_particles(6000);
  app().follow_body(1.0f, 0.1f);  // 400 due, 144 fit
  EXPECT_EQ(app().particles.particles.size(), 6144u);
  app().follow_body(1.0f, 0.1f);
  EXPECT_EQ(app().particles.particles.size(), 6144u);
  EXPECT_EQ(renderer().sprites.size(), 6144u);

  // With every slot full (bursts may use the rest) nothing spawns and nothing wraps.
  fill_particles(8192);
  app().follow_body(1.0f, 0.1f);
  EXPECT_EQ(app().particles.particles.size(), 8192u);
  EXPECT_EQ(renderer().sprites.size(), 8192u);
}

TEST_F(Scene, APlaceSwingShowsInTheFirstPersonHand) {
  app().swing_started = Duration::zero();
  s.wait(100ms);
  app().follow_body(1.0f, 0.016f);
  ASSERT_EQ(renderer().viewmodel.size(), 1u);
  const float c = std::sin(0.4f * std::numbers::pi_v<float>);
  EXPECT_NEAR(renderer().viewmodel[0].placement[1], -0.06f * c - 0.33f, 1e-6f);
  // A whole block in hand: arm and one cube; an off-hand stack adds the left arm and cube.
  app().hotbar.assign(9, std::nullopt);
  app().hotbar[0] =
      StackDef{.material = kGround, .units = 1, .shape = 0, .detail = {}, .cells = {}};
  app().views["player:main"].slots.resize(28);
  app().views["player:main"].slots[27] = app().hotbar[0];
  app().follow_body(1.0f, 0.016f);
  EXPECT_EQ(renderer().viewmodel.size(), 4u);
  EXPECT_EQ(renderer().figures.humanoids.back().main_hand, true);
  EXPECT_EQ(renderer().figures.humanoids.back().off_hand, true);
}

TEST_F(Scene, BadgesFollowTheParticlesAndFadeAtTheEnd) {
  spawn(8, "engine:humanoid");
  orrvik_core::particle::Badge badge;
  badge.entity = 8;
  badge.count = 3;
  badge.seconds = 10;
  badge.size = 0.5f;
  badge.colour = {255, 0, 0, 255};
  app().badges[8] = LiveBadge{badge, 10s};
  app().badges[9] = LiveBadge{badge, 1s};  // expires first
  fill_particles(2);
  s.wait(9s);
  app().follow_body(1.0f, 0.016f);
  EXPECT_FALSE(app().badges.contains(9));
  ASSERT_EQ(renderer().sprites.size(), 5u);
  const auto& first = renderer().sprites[2];
  const auto& last = renderer().sprites[4];
  EXPECT_NEAR(first.alpha, 0.5f, 1e-5f);  // 1 s left of 10: half way through the fade
  EXPECT_EQ(first.colour, (render::Vec3{1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(first.picture, badge.picture);
  // Three icons 0.525 apart, centred over the entity, 1.8 + 0.375 blocks above its feet.
  EXPECT_NEAR(
      std::hypot(last.position[0] - first.position[0], last.position[2] - first.position[2]), 1.05f,
      1e-5f);
  EXPECT_NEAR(renderer().sprites[3].position[1], 3.0f + 2.175f - 4.62f, 1e-5f);
}

TEST_F(Scene, LightningStrokesStartAtTheBoltRelativeToTheCamera) {
  orrvik_core::lightning::Lightning bolt;
  bolt.from = {8.0, 40.0, 8.0};
  bolt.to = {8.0, 3.0, 8.0};
  bolt.seed = 42;
  bolt.colour = {1, 1, 1};
  bolt.width = 1;
  bolt.ticks = 20;
  ASSERT_TRUE(app().weather.bolts.add(bolt));
  app().follow_body(1.0f, 0.016f);
  const auto& strokes = renderer().strokes;
  ASSERT_FALSE(strokes.empty());
  const auto cam = camera_blocks();
  EXPECT_NEAR(strokes[0].from[1], 40.0 - cam[1], 1e-3);
  EXPECT_EQ(renderer().count("lightning::set"), 1u);
}

TEST_F(Scene, ARiddenMountIsDrawnWhereThePredictionPutsIt) {
  renderer().models = {"mod:horse"};
  spawn(20, "mod:horse", {0, 0, 0}, {40.5f, 9.0f, 40.5f});
  app().predictor->riding.emplace();
  app().predictor->riding->mount = 20;
  app().predictor->riding->seat = {0.0f, 6.0f, 0.0f};
  app().predictor->velocity = {0.8f, 0.0f, 0.0f};
  app().yaw = 0.5f;
  app().follow_body(1.0f, 0.016f);
  EXPECT_NEAR(camera_blocks()[1], (9.0 + 6.0) / 3 + 1.62, 1e-5);
  const auto& horse = renderer().figures.by_model.at("mod:horse").at(0);
  // At the body without its seat: 2 + 1.62 blocks below the eye, straight under it.
  EXPECT_NEAR(horse.position[1], -(2.0f + 1.62f), 1e-5f);
  EXPECT_NEAR(horse.position[0], 0.0f, 1e-5f);
  EXPECT_EQ(horse.yaw, -0.5f);
  EXPECT_EQ(horse.tilt, 0.0f);
  EXPECT_EQ(renderer().figures.humanoids.back().gait, 0);  // riding: no walking gait
}

TEST_F(Scene, CellTilesFollowTheAtlasGrid) {
  std::vector<std::uint16_t> ids(27, 3);
  ids[1] = 99;  // beyond the tile list: tile 0
  app().tile_map.tiles = {0, 1, 2, 5};
  app().tile_map.per_row = 4;
  const auto tiles = app().cell_tiles(ids);
  ASSERT_TRUE(tiles.has_value());
  // Tile 5 of a 4-wide grid: column 1, row 1; 16 texels inside a 32-texel cell.
  EXPECT_EQ((*tiles)[0],
            (std::array<float, 4>{40 / 128.0f, 40 / 128.0f, 56 / 128.0f, 56 / 128.0f}));
  EXPECT_EQ((*tiles)[1], (std::array<float, 4>{8 / 128.0f, 8 / 128.0f, 24 / 128.0f, 24 / 128.0f}));
  ids.pop_back();
  EXPECT_EQ(app().cell_tiles(ids), std::nullopt);
  app().tile_map.tiles.clear();
  ids.push_back(3);
  EXPECT_EQ((*app().cell_tiles(ids))[0], (std::array<float, 4>{0, 0, 1, 1}));
}

TEST_F(Scene, PropsForLyingItemsAndHeldStacks) {
  const StackDef stack{.material = kGround, .units = 1, .shape = 0, .detail = {}, .cells = {}};
  EntityDef lying;
  lying.id = 11;
  lying.local = {30.5f, 9.0f, 30.5f};
  lying.item = stack;
  EntityDef holder;
  holder.id = 12;
  holder.local = {27.5f, 9.0f, 30.5f};
  holder.model = "engine:humanoid";
  holder.hands = {stack, stack};
  const EntityDef both[] = {lying, holder};
  app().entities.spawned(both, Duration::zero());
  app().follow_body(1.0f, 0.016f);
  // No joints in the humanoid: only the lying item's single box.
  ASSERT_EQ(renderer().props.size(), 1u);
  EXPECT_NEAR(renderer().props[0].matrix[13], 3.0f + 0.22f - 4.62f, 1e-5f);
  EXPECT_NEAR(renderer().props[0].matrix[12], 2.0f, 1e-5f);

  renderer().joints["hand.r"] = render::Mat4{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  app().follow_body(1.0f, 0.016f);
  EXPECT_EQ(renderer().props.size(), 2u);  // and the holder's right hand
  app().hotbar.assign(9, stack);
  app().third_person = true;
  app().follow_body(1.0f, 0.016f);
  EXPECT_EQ(renderer().props.size(), 3u);  // and the player's own right hand, before it
}

TEST_F(Scene, ModelledBlocksBreatheWithTheirFlicker) {
  renderer().models = {"mod:lantern"};
  app().block_models.models[kLamp] = "mod:lantern";
  app().block_models.flickers[kLamp] = {.rate = 0, .depth = 255};
  renderer().modelled_cells[{0, 0, 0}] = {{kLamp, 8, 3, 8}, {kGround, 9, 3, 8}};
  app().follow_body(1.0f, 0.016f);
  const auto& figures = renderer().figures.by_model.at("mod:lantern");
  ASSERT_EQ(figures.size(), 1u);
  const auto cam = camera_blocks();
  EXPECT_NEAR(figures[0].position[0], 8.5 - cam[0], 1e-5);
  EXPECT_NEAR(figures[0].position[1], 3.0 - cam[1], 1e-5);
  EXPECT_EQ(figures[0].tint, (render::Vec3{1, 1, 1}));
  // Under full light the sun channel stays and the three lamp channels dip by the noise at
  // the block's phase 6.1 (the clock is 0): 1 − noise, the noise worked out here.
  const auto hash = [](std::uint32_t k) {
    std::uint32_t a = k * 0x9E3779B1u;
    a = (a ^ (a >> 15)) * 0x85EBCA6Bu;
    a ^= a >> 13;
    return static_cast<float>(a & 0xFFFF) / 65535.0f;
  };
  const float g = 6.1f - 6.0f;
  const float noise = hash(6) + (hash(7) - hash(6)) * g * g * (3 - 2 * g);
  app().chunks.set_light({0, 0, 0}, orrvik_core::light::layer::LightLayer(
                                        orrvik_core::light::layer::LightLayer::Uniform{0xFFFF}));
  app().follow_body(1.0f, 0.016f);
  const auto& lit = renderer().figures.by_model.at("mod:lantern")[0].light;
  EXPECT_EQ(lit[0], 1.0f);
  for (std::size_t c = 1; c < 4; ++c) EXPECT_NEAR(lit[c], 1.0f - noise, 1e-6f);
  EXPECT_GT(noise, 0.0f);
}

}  // namespace
}  // namespace client::app::scene_lists
