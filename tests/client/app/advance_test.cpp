#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/camera/camera.h"
#include "client/platform/window.h"
#include "client/render/place_fog.h"
#include "client/shell/handler.h"
#include "core/fluid/fluid.h"
#include "core/fluid/layer.h"
#include "core/proto/client.h"
#include "tests/client/app/event_session.h"

namespace client::app::advance_tests {
namespace {

using camera::Controls;
using camera::Position;
using AppSession = ::client::app::event_test::EventSession;
using net::Command;
namespace proto = orrvik_core::proto;

constexpr float kTurn = 6.2831855f;
constexpr float kMaxPitch = 1.5697963f;
constexpr std::uint64_t kJoinTick = 1000;

std::uint32_t bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

// Joins the player as the server does: spawn block (0, 64, 0) at tick `tick`.
void join(AppSession& session, std::uint64_t tick = kJoinTick) {
  ASSERT_TRUE(session.pump(net::Event::Joined{
      proto::server_message::Joined{.player = {}, .spawn = {0, 64, 0}, .tick = tick, .seed = 5}}));
  ASSERT_TRUE(session.app->joined);
  ASSERT_TRUE(session.app->predictor.has_value());
  ASSERT_EQ(session.app->input_seq, tick);
  (void)session.sent();  // the view distance asked on joining
}

// A joined session that advances frames of `dt` with `controls`.
struct Driver {
  Driver() { join(session); }

  // Runs `frames` frames of `dt`; the movement inputs each frame sent.
  std::vector<std::size_t> run(int frames, float dt, Controls controls = {}) {
    std::vector<std::size_t> per_frame;
    for (int i = 0; i < frames; ++i) {
      Controls c = controls;
      app().advance(c, dt);
      per_frame.push_back(session.sent_of<Command::Input>().size());
    }
    return per_frame;
  }
  std::vector<Command::Input> inputs_of(int frames, float dt, Controls controls = {}) {
    std::vector<Command::Input> out;
    for (int i = 0; i < frames; ++i) {
      Controls c = controls;
      app().advance(c, dt);
      for (auto& input : session.sent_of<Command::Input>()) out.push_back(input);
    }
    return out;
  }
  App& app() { return *session.app; }

  AppSession session;
};

std::size_t total(const std::vector<std::size_t>& counts) {
  std::size_t sum = 0;
  for (std::size_t c : counts) sum += c;
  return sum;
}

TEST(AdvanceInputs, TwentyASecondWhateverTheFrameRate) {
  {
    Driver at60;
    const auto counts = at60.run(60, 1.0f / 60);
    EXPECT_NEAR(static_cast<double>(total(counts)), 20.0, 1.0);
    for (std::size_t c : counts) EXPECT_LE(c, 1u);
    // About every third frame: never two sending frames in a row.
    for (std::size_t i = 1; i < counts.size(); ++i)
      EXPECT_FALSE(counts[i] == 1 && counts[i - 1] == 1);
  }
  {
    Driver at10;
    EXPECT_EQ(at10.run(5, 0.1f), (std::vector<std::size_t>{2, 2, 2, 2, 2}));
  }
  {
    Driver long_frame;
    EXPECT_EQ(long_frame.run(1, 0.25f), std::vector<std::size_t>{4});
    // The fifth tick's 0.05 s was dropped, not kept for the next frame.
    EXPECT_EQ(long_frame.app().input_clock, 0.0f);
    EXPECT_EQ(long_frame.run(1, 0.01f), std::vector<std::size_t>{0});
  }
}

TEST(AdvanceInputs, PausedSendsNothingAndKeepsNoBacklog) {
  Driver driver;
  driver.app().paused = true;
  EXPECT_EQ(total(driver.run(30, 0.1f)), 0u);
  EXPECT_EQ(driver.app().input_clock, 0.0f);
  EXPECT_EQ(driver.app().input_seq, kJoinTick);
  driver.app().paused = false;
  EXPECT_EQ(driver.run(1, 0.04f), std::vector<std::size_t>{0});
}

TEST(AdvanceInputs, WithoutABodyNothingIsSent) {
  AppSession session;
  Controls controls;
  controls.movement = {1, 0, 0};
  session.app->advance(controls, 0.1f);
  EXPECT_TRUE(session.sent().empty());
  EXPECT_EQ(session.app->input_seq, 0u);
}

TEST(AdvanceInputs, SequenceRunsOnFromTheJoinTick) {
  Driver driver;
  const auto inputs = driver.inputs_of(10, 0.1f);
  ASSERT_EQ(inputs.size(), 20u);
  for (std::size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(inputs[i].seq, kJoinTick + 1 + i);
  EXPECT_EQ(driver.app().input_seq, kJoinTick + 20);
  EXPECT_EQ(driver.app().predictor->last_input, kJoinTick + 20);
}

TEST(AdvanceInputs, AnglesInTurnsAndMovementLevel) {
  Driver driver;
  App& app = driver.app();
  app.yaw = 1.25f;
  app.pitch = -0.5f;
  Controls controls;
  controls.movement = {1, -1, 1};  // forward, left, up
  const auto inputs = driver.inputs_of(1, 0.05f, controls);
  ASSERT_EQ(inputs.size(), 1u);
  const Command::Input& input = inputs[0];
  EXPECT_EQ(bits(input.yaw), bits(1.25f / kTurn));
  EXPECT_EQ(bits(input.pitch), bits(-0.5f / kTurn));
  // (−sin(yaw)·forward − cos(yaw)·right, 0, cos(yaw)·forward − sin(yaw)·right).
  const float s = std::sin(1.25f);
  const float c = std::cos(1.25f);
  EXPECT_EQ(bits(input.movement[0]), bits(-s * 1.0f - c * -1.0f));
  EXPECT_EQ(input.movement[1], 0.0f);
  EXPECT_EQ(bits(input.movement[2]), bits(c * 1.0f - s * -1.0f));
  // The up axis is no horizontal movement; only the jump key jumps.
  EXPECT_EQ(input.flags, 0u);
  EXPECT_EQ(app.last_controls.movement, controls.movement);
}

TEST(AdvanceInputs, FlagBitsFollowTheGaitAndTheAbilities) {
  struct Case {
    const char* name;
    bool jump, sprint, sneak, flying, fly_ability, sprint_ability;
    std::uint32_t flags;
  };
  const Case cases[] = {
      {"still", false, false, false, false, false, true, 0},
      {"jump", true, false, false, false, false, true, proto::kInputJump},
      {"sprint", false, true, false, false, false, true, proto::kInputSprint},
      {"sneak", false, false, true, false, false, true, proto::kInputSneak},
      {"sneak wins over sprint", false, true, true, false, false, true, proto::kInputSneak},
      {"sprint without the ability walks", false, true, false, false, false, false, 0},
      {"fly", false, false, false, true, true, true, proto::kInputFly},
      {"flying without the ability", false, false, false, true, false, true, 0},
      {"everything", true, true, false, true, true, true,
       proto::kInputJump | proto::kInputSprint | proto::kInputFly},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Driver driver;
    driver.app().flying = k.flying;
    driver.app().abilities.fly = k.fly_ability;
    driver.app().abilities.sprint = k.sprint_ability;
    Controls controls;
    controls.jump = k.jump;
    controls.sprint = k.sprint;
    controls.sneak = k.sneak;
    const auto inputs = driver.inputs_of(1, 0.05f, controls);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].flags, k.flags);
  }
}

TEST(AdvanceInputs, RidingKeepsTheSprintAndNeverFlies) {
  Driver driver;
  App& app = driver.app();
  app.predictor->riding = proto::Riding{.mount = 7,
                                        .chunk = {},
                                        .pos = {},
                                        .vel = {},
                                        .on_ground = false,
                                        .cooldown = 0,
                                        .shape = {3, 3},
                                        .speed = 2,
                                        .seat = {}};
  app.abilities.sprint = false;
  app.abilities.fly = true;
  app.flying = true;
  Controls controls;
  controls.sprint = true;
  const auto inputs = driver.inputs_of(1, 0.05f, controls);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].flags, proto::kInputSprint);
}

TEST(AdvanceInputs, FlyingFlagIsHandedBackInTheControls) {
  Driver driver;
  driver.app().flying = true;
  Controls controls;
  driver.app().advance(controls, 0.01f);
  EXPECT_TRUE(controls.flying);
}

TEST(AdvanceInputs, ANonNumberFrameTimeDoesNotStopTheInputs) {
  Driver driver;
  driver.run(1, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(driver.app().input_clock, 0.0f);
  EXPECT_EQ(total(driver.run(5, 0.1f)), 10u);
}

TEST(AdvanceStats, FootingChangesAndUnloadedChunks) {
  Driver driver;
  App& app = driver.app();
  // No chunks are held: the body is held up by the unloaded world and flags the second.
  driver.run(1, 0.05f);
  EXPECT_TRUE(app.second_stats.current.unloaded);
  EXPECT_EQ(app.second_stats.last_footing, app.predictor->on_ground);
  EXPECT_EQ(app.second_stats.current.footing_changes, app.predictor->on_ground ? 1u : 0u);
}

TEST(AdvanceStats, FrameRateIsSmoothed) {
  Driver driver;
  App& app = driver.app();
  driver.run(1, 0.02f);
  EXPECT_EQ(app.fps, 1.0f / 0.02f);
  EXPECT_EQ(app.last_dt, 0.02f);
  driver.run(1, 0.04f);
  EXPECT_EQ(app.fps, 0.1f * (1.0f / 0.04f) + 0.9f * 50.0f);
  driver.run(1, 0.0f);  // a zero frame leaves the rate
  EXPECT_EQ(app.fps, 0.1f * (1.0f / 0.04f) + 0.9f * 50.0f);
  EXPECT_EQ(app.last_dt, 0.0f);
}

TEST(AdvanceStats, CorrectionDecaysAndTheWorstIsKept) {
  Driver driver;
  App& app = driver.app();
  app.predictor->correction = {3.0f, 4.0f, 0.0f};
  driver.run(1, 0.025f);  // factor 1 − 0.25
  EXPECT_FLOAT_EQ(app.predictor->correction[0], 2.25f);
  EXPECT_FLOAT_EQ(app.predictor->correction[1], 3.0f);
  EXPECT_FLOAT_EQ(app.second_stats.current.worst_correction, 3.75f);
  EXPECT_FLOAT_EQ(app.second_stats.current.vertical_share, 0.8f);
  driver.run(1, 0.1f);  // a whole tick or more clears it
  EXPECT_EQ(app.predictor->correction, (orrvik_core::phys::Vec3{0, 0, 0}));
  EXPECT_FLOAT_EQ(app.second_stats.current.worst_correction, 3.75f);
}

TEST(AdvanceCamera, PitchStopsShortOfStraightUpAndDown) {
  AppSession session;
  App& app = *session.app;
  Controls up;
  up.look = {0, -1e9f};
  app.advance(up, 0.01f);
  EXPECT_EQ(bits(app.pitch), bits(kMaxPitch));
  app.advance(up, 0.01f);
  EXPECT_EQ(bits(app.pitch), bits(kMaxPitch));
  Controls down;
  down.look = {0, 1e9f};
  app.advance(down, 0.01f);
  EXPECT_EQ(bits(app.pitch), bits(-kMaxPitch));
}

TEST(AdvanceCamera, YawWrapsIntoOneTurn) {
  AppSession session;
  App& app = *session.app;
  app.yaw = 6.28f;
  Controls right;
  right.look = {10, 0};  // 0.02 rad at the default sensitivity
  app.advance(right, 0.01f);
  EXPECT_GE(app.yaw, 0.0f);
  EXPECT_NEAR(app.yaw, 6.28f + 0.02f - kTurn, 1e-5);
  Controls left;
  left.look = {-20, 0};
  app.advance(left, 0.01f);
  EXPECT_LT(app.yaw, kTurn);
  EXPECT_NEAR(app.yaw, 6.28f + 0.02f - 0.04f, 1e-5);

  // Just below 0 wraps to just below a turn, never to a whole turn.
  app.yaw = 0.0f;
  Controls tiny;
  tiny.look = {-1e-6f, 0};
  app.advance(tiny, 0.01f);
  EXPECT_GE(app.yaw, 0.0f);
  EXPECT_LT(app.yaw, kTurn);
}

TEST(AdvanceCamera, MotionThatIsNotFiniteLeavesTheView) {
  AppSession session;
  App& app = *session.app;
  app.yaw = 1.0f;
  app.pitch = 0.5f;
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    Controls controls;
    controls.look = {bad, std::isnan(bad) ? bad : 0.0f};
    app.advance(controls, 0.01f);
    EXPECT_EQ(app.yaw, 1.0f);
    EXPECT_EQ(app.pitch, 0.5f);
  }
  // An infinite vertical motion is only a very large one: the pitch stops at its limit.
  Controls up;
  up.look = {0, -std::numeric_limits<float>::infinity()};
  app.advance(up, 0.01f);
  EXPECT_EQ(bits(app.pitch), bits(kMaxPitch));
}

TEST(AdvanceCamera, FreeFlightAlongTheViewAndUpAlongWorldY) {
  AppSession session;
  App& app = *session.app;
  app.pitch = 0;
  Controls idle;
  app.advance(idle, 0.1f);  // nothing held: nothing moves
  EXPECT_EQ(app.camera, (Position{.chunk = {0, 0, 0}, .offset = {8, 8, 8}}));

  // Looking straight up (at the limit) and moving forward climbs almost vertically.
  Controls forward;
  forward.look = {0, -1e9f};
  forward.movement = {1, 0, 0};
  app.advance(forward, 0.5f);  // 6 blocks at fly speed 12
  EXPECT_NEAR(app.camera.offset[1] + 16.0f * app.camera.chunk.y - 8.0f, 6.0f, 1e-3);
  EXPECT_NEAR(app.camera.offset[0], 8.0f, 1e-2);
  EXPECT_NEAR(app.camera.offset[2], 8.0f, 1e-2);

  // The up axis moves along world y whatever the view; sprint is four times as fast.
  app.camera = Position{.chunk = {0, 0, 0}, .offset = {8, 8, 8}};
  app.pitch = 0.7f;
  Controls rise;
  rise.movement = {0, 0, 1};
  rise.sprint = true;
  app.advance(rise, 0.25f);  // 12 blocks
  EXPECT_EQ(app.camera.chunk, (orrvik_core::ChunkPos{0, 1, 0}));
  EXPECT_FLOAT_EQ(app.camera.offset[1], 4.0f);
  EXPECT_EQ(app.camera.offset[0], 8.0f);
  EXPECT_EQ(app.camera.offset[2], 8.0f);
  EXPECT_TRUE(session.sent().empty());
}

TEST(CameraPosition, RenormaliseMovesWholeChunks) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr float kLast = 15.999999f;
  struct Case {
    std::int32_t chunk;
    float offset;
    std::int32_t want_chunk;
    float want_offset;
  };
  const Case cases[] = {
      {0, -0.5f, -1, 15.5f},       {0, 16.0f, 1, 0.0f},
      {0, -0.0000001f, -1, kLast},  // not 16
      {0, kLast, 0, kLast},         // the largest offset below 16 stays
      {0, 8.0f, 0, 8.0f},          {0, 0.0f, 0, 0.0f},
      {5, 40.0f, 7, 8.0f},         {5, -40.0f, 2, 8.0f},
      {kMax, 20.0f, kMax, 4.0f},    // saturates at the i32 limit
      {kMin, -20.0f, kMin, 12.0f},  // and at the other one
      {0, 1e30f, kMax, kLast},      // more chunks than i32 holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.chunk << " + " << c.offset);
    Position p{.chunk = {c.chunk, c.chunk, c.chunk}, .offset = {c.offset, c.offset, c.offset}};
    p.renormalise();
    EXPECT_EQ(p.chunk, (orrvik_core::ChunkPos{c.want_chunk, c.want_chunk, c.want_chunk}));
    for (float o : p.offset) {
      EXPECT_EQ(bits(o), bits(c.want_offset));
      EXPECT_LT(o, 16.0f);
    }
  }
  // Each axis on its own; a NaN offset is left as it is.
  Position p{.chunk = {0, 0, 0}, .offset = {-0.5f, std::nanf(""), 16.0f}};
  p.renormalise();
  EXPECT_EQ(p.chunk, (orrvik_core::ChunkPos{-1, 0, 1}));
  EXPECT_EQ(p.offset[0], 15.5f);
  EXPECT_TRUE(std::isnan(p.offset[1]));
  EXPECT_EQ(p.offset[2], 0.0f);
}

TEST(AdvanceTeleport, FarThenHome) {
  AppSession session;
  App& app = *session.app;
  app.camera.chunk = {2, 3, -4};
  Controls far;
  far.teleport = false;
  app.advance(far, 0.01f);
  EXPECT_EQ(app.camera.chunk, (orrvik_core::ChunkPos{3127, 3, 3121}));
  EXPECT_EQ(app.rebase_offset, (std::array<std::int32_t, 3>{3125, 0, 3125}));
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0],
            "teleported to chunk 3127, 3, 3121 \u2014 the world came too, so this frame should be "
            "identical to the one at spawn. Any shimmer is a world coordinate that survived "
            "50000 blocks out");

  // Far again moves nothing further.
  app.teleport(false);
  EXPECT_EQ(app.camera.chunk, (orrvik_core::ChunkPos{3127, 3, 3121}));

  Controls home;
  home.teleport = true;
  app.advance(home, 0.01f);
  EXPECT_EQ(app.camera.chunk, (orrvik_core::ChunkPos{2, 3, -4}));
  EXPECT_EQ(app.rebase_offset, (std::array<std::int32_t, 3>{0, 0, 0}));
  EXPECT_EQ(app.notices.back(), "back at the origin");
  EXPECT_EQ(session.renderer->rebases, (std::vector<std::array<std::int32_t, 3>>{
                                           {3125, 0, 3125}, {0, 0, 0}, {-3125, 0, -3125}}));
}

TEST(AdvanceSky, TheSampleReachesTheRendererOnce) {
  AppSession session;
  App& app = *session.app;
  // A day of 100 s with a dim and a bright keyframe.
  std::vector<proto::SkyFrame> frames(2);
  frames[0].time = 0.0f;
  frames[0].intensity = 0.2f;
  frames[0].stars = 1.0f;
  frames[1].time = 0.5f;
  frames[1].intensity = 1.0f;
  app.sky = sky::Sky::new_(2000, frames, {});
  app.world_seed = 99;
  Controls controls;
  app.advance(controls, 10.0f);

  // The clock ran once: 10 s of a 100 s day.
  EXPECT_FLOAT_EQ(app.sky.time(), 0.1f);
  // The same sample again, from the state before the frame, gives what the renderer got.
  sky::Sky sky_before = sky::Sky::new_(2000, frames, {});
  sky::Weather weather_before;
  const sky::SkySample want = sky::sample(sky_before, weather_before, 10.0f);
  const render::SkyValues& got = session.renderer->look.sky;
  EXPECT_EQ(got.grade.exposure, want.moment.exposure);
  EXPECT_EQ(got.sky_colour, want.moment.sky);
  EXPECT_EQ(got.intensity, want.moment.intensity);
  EXPECT_EQ(got.sun_direction, want.moment.sun_direction);
  EXPECT_EQ(got.light_direction, want.moment.light_direction);
  EXPECT_EQ(got.sun_level, want.sun_level);
  EXPECT_EQ(got.stars, want.stars);
  EXPECT_EQ(got.star_turn, (std::array<float, 2>{want.star_turn.first, want.star_turn.second}));
  EXPECT_EQ(got.sky_light_factor, want.sky_light);
  EXPECT_EQ(app.sky_light, want.sky_light);
  EXPECT_EQ(session.renderer->look.clouds.seed, std::optional<std::uint64_t>{99});
  EXPECT_EQ(session.renderer->look.clouds.quality, app.config.clouds);
  EXPECT_EQ(session.renderer->count("clouds::set_map"), 1u);

  // Open air: the fog from the settings' fog radius, handed to the horizon too.
  EXPECT_EQ(session.renderer->look.fog_colour, want.moment.sky);
  EXPECT_EQ(session.renderer->look.fog_horizontal, 16.0f * app.config.fog_chunks);
  EXPECT_EQ(session.renderer->look.fog_vertical, 16.0f * app.vertical_view_distance);
  EXPECT_EQ(app.fog_radii, (std::array<float, 2>{16.0f * app.config.fog_chunks,
                                                 16.0f * app.vertical_view_distance}));
  EXPECT_FALSE(session.renderer->look.under_fluid);
}

TEST(AdvanceFog, UnderAFluidTheFluidsColourAndVisibility) {
  struct Case {
    const char* name;
    orrvik_core::fluid::FluidId id;
    float opacity;
    render::Vec3 colour;
    float distance;
  };
  const Case cases[] = {
      {"listed fluid", 3, 0.75f, {0.1f, 0.2f, 0.3f}, 4.0f},   // 16 × (1 − 0.75)
      {"nearly opaque", 3, 0.99f, {0.1f, 0.2f, 0.3f}, 1.0f},  // 0.5, then at least 1
      {"beyond the table", 20, 0.75f, {1, 1, 1}, 16.0f},      // white, seen through
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Driver driver;
    App& app = driver.app();
    app.chunks.fluid_opacity[3] = c.opacity;
    app.chunks.fluid_colours[3] = {0.1f, 0.2f, 0.3f};
    // The eye (4.86 cells over the feet at block 0 of chunk y 4) is in block 1; the block
    // over it is wet too, so the fluid fills it to the top.
    orrvik_core::fluid::layer::FluidLayer wet;
    ASSERT_TRUE(wet.set(0, 1, 0, orrvik_core::fluid::make_word(c.id, 9)));
    ASSERT_TRUE(wet.set(0, 2, 0, orrvik_core::fluid::make_word(c.id, 9)));
    app.chunks.set_fluid({0, 4, 0}, wet);
    app.fog_radii = {7, 5};
    driver.run(1, 0.01f);
    const render::Look& look = driver.session.renderer->look;
    EXPECT_TRUE(look.under_fluid);
    EXPECT_TRUE(driver.session.renderer->place_fog().submerged);
    EXPECT_EQ(look.fog_colour, c.colour);
    EXPECT_EQ(look.cave_fog_colour, c.colour);
    EXPECT_EQ(look.fog, 2.0f);
    EXPECT_FLOAT_EQ(look.fog_horizontal, c.distance);
    EXPECT_FLOAT_EQ(look.fog_vertical, c.distance);
    EXPECT_EQ(app.fog_radii, (std::array<float, 2>{7, 5}));  // the horizon keeps open air's

    // Out of the fluid: open air's fog again.
    app.chunks.set_fluid({0, 4, 0}, {});
    driver.run(1, 0.01f);
    EXPECT_FALSE(look.under_fluid);
    EXPECT_FALSE(driver.session.renderer->place_fog().submerged);
    EXPECT_EQ(look.fog_horizontal, 16.0f * app.config.fog_chunks);
  }
}

TEST(AdvanceSky, AnimationClocksWrapAndGrow) {
  AppSession session;
  render::Look& look = session.renderer->look;
  look.clock = 3599.5f;
  look.age = 3599.5f;
  Controls controls;
  session.app->advance(controls, 1.0f);
  EXPECT_FLOAT_EQ(look.clock, 0.5f);
  EXPECT_FLOAT_EQ(look.age, 3600.5f);
  session.app->advance(controls, std::numeric_limits<float>::infinity());
  EXPECT_FLOAT_EQ(look.clock, 0.5f);  // a non-finite frame skips the wrapping clock
}

TEST(AdvanceSelection, OutlineCornersAreCellsRelativeToTheCamera) {
  Driver driver;
  App& app = driver.app();
  // Air around the body, stone under its chunk; looking straight down aims at the block
  // under the feet.
  app.chunks.insert({0, 4, 0}, orrvik_core::Chunk::filled({0, 4, 0}, 0));
  app.chunks.insert({0, 3, 0}, orrvik_core::Chunk::filled({0, 3, 0}, 1));
  app.pitch = -kMaxPitch;
  for (const std::array<std::int32_t, 3> shift :
       {std::array<std::int32_t, 3>{0, 0, 0}, std::array<std::int32_t, 3>{3125, 0, 3125}}) {
    app.rebase_offset = shift;
    driver.run(1, 0.01f);
    const std::vector<orrvik_core::SubNodePos> cells = app.selection();
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells[0].y / 3, 63);  // the block under the feet
    const auto& corners = driver.session.renderer->selection;
    ASSERT_EQ(corners.size(), cells.size());
    const Position& eye = app.camera;
    const double eye_block[3] = {16.0 * eye.chunk.x + eye.offset[0],
                                 16.0 * eye.chunk.y + eye.offset[1],
                                 16.0 * eye.chunk.z + eye.offset[2]};
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const double cell[3] = {double(cells[i].x), double(cells[i].y), double(cells[i].z)};
      for (std::size_t a = 0; a < 3; ++a) {
        const double want = (cell[a] / 3.0 + 16.0 * shift[a] - eye_block[a]) * 3.0;
        EXPECT_EQ(corners[i][a], static_cast<float>(want)) << i << "/" << a;
      }
    }
  }
  // Nothing aimed at: an empty outline.
  app.chunks.insert({0, 3, 0}, orrvik_core::Chunk::filled({0, 3, 0}, 0));
  driver.run(1, 0.01f);
  EXPECT_TRUE(driver.session.renderer->selection.empty());
}

TEST(AdvanceSelection, TheRayThroughTheCrosshairFirstEntersTheOutlineAtTheLookedAtCell) {
  Driver driver;
  App& app = driver.app();
  // Flat stone under the feet and a stone pillar ahead and to the side, seen at a slant:
  // the drawn camera and the view ray must start from one eye for the crosshair (the
  // screen's centre, on the camera's axis) to rest on the cell the player aims at.
  app.chunks.insert({0, 4, 0}, orrvik_core::Chunk::filled({0, 4, 0}, 0));
  app.chunks.insert({0, 3, 0}, orrvik_core::Chunk::filled({0, 3, 0}, 1));
  orrvik_core::Chunk ground = *app.chunks.chunk({0, 4, 0});
  for (std::int32_t y = 192; y < 198; ++y) ASSERT_TRUE(ground.set_subnode({7, y, 7}, 1));
  app.chunks.insert({0, 4, 0}, std::move(ground));
  struct Case {
    float yaw, pitch;
    bool pillar;  // whether the view meets the pillar rather than the ground
  };
  for (const Case c :
       {Case{0.3f, -0.5f, false}, Case{-0.75f, -0.3f, true}, Case{-0.4f, -1.2f, false}}) {
    SCOPED_TRACE(c.yaw);
    app.yaw = c.yaw;
    app.pitch = c.pitch;
    driver.run(1, 0.01f);
    const std::optional<Hit> hit = app.looking_at();
    ASSERT_TRUE(hit.has_value());
    const orrvik_core::SubNodePos seen = world_cell(app.predictor->chunk, hit->cell);
    EXPECT_EQ(seen.x == 7 && seen.z == 7, c.pillar);
    const std::vector<orrvik_core::SubNodePos> cells = app.selection();
    const auto& corners = driver.session.renderer->selection;
    ASSERT_EQ(corners.size(), cells.size());
    // The corners are relative to the camera's eye, so the crosshair's ray starts at 0; it
    // must first enter the outline at the looked-at cell, as far along as the view ray
    // enters that cell from the body's eye.
    const orrvik_core::phys::Vec3 d = view_direction(app.yaw, app.pitch);
    const auto entry = [&](const std::array<float, 3>& from,
                           const std::array<float, 3>& lo) -> std::optional<float> {
      float t_min = 0;
      float t_max = std::numeric_limits<float>::infinity();
      for (std::size_t a = 0; a < 3; ++a) {
        const float t1 = (lo[a] - from[a]) / d[a];
        const float t2 = (lo[a] + 1.0f - from[a]) / d[a];
        t_min = std::max(t_min, std::min(t1, t2));
        t_max = std::min(t_max, std::max(t1, t2));
      }
      if (!(t_max >= t_min)) return std::nullopt;
      return t_min;
    };
    std::optional<std::size_t> first;
    float first_t = 0;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const std::optional<float> t = entry({0, 0, 0}, corners[i]);
      if (t && (!first || *t < first_t)) {
        first = i;
        first_t = *t;
      }
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(cells[*first], seen);
    const std::optional<float> from_eye =
        entry(eye_of(*app.predictor, app.yaw),
              {static_cast<float>(hit->cell[0]), static_cast<float>(hit->cell[1]),
               static_cast<float>(hit->cell[2])});
    ASSERT_TRUE(from_eye.has_value());
    EXPECT_NEAR(first_t, *from_eye, 1e-3f);
  }
}

TEST(AppCapture, BindsThePendingActionOnce) {
  AppSession session;
  App& app = *session.app;
  const input::Input q = input::Input::key("KeyQ");
  EXPECT_FALSE(app.capture(q));
  EXPECT_FALSE(app.bindings_changed);

  // Bound to the jump's key: both stay bound (conflicts are reported elsewhere).
  app.bindings.bound["engine:fly"] = q;
  app.pending_capture = "engine:fly";
  EXPECT_TRUE(app.capture(input::Input::key("Space")));
  EXPECT_EQ(app.bindings.bound.at("engine:fly"), input::Input::key("Space"));
  EXPECT_EQ(app.bindings.get(app.actions, "engine:jump"), input::Input::key("Space"));
  EXPECT_TRUE(app.bindings_changed);
  EXPECT_FALSE(app.pending_capture.has_value());
  EXPECT_FALSE(app.capture(q));
}

// A window whose cursor grants what the test says and records what it was asked.
struct FakeWindow final : platform::Window {
  bool lock_ok = true;
  bool confine_ok = true;
  std::vector<std::string> calls;
  platform::Size inner_size() const override { return {}; }
  float scale_factor() const override { return 1; }
  void request_redraw() override {}
  bool lock() override {
    calls.emplace_back("lock");
    return lock_ok;
  }
  bool confine() override {
    calls.emplace_back("confine");
    return confine_ok;
  }
  void release() override { calls.emplace_back("release"); }
  void show(bool visible) override { calls.emplace_back(visible ? "show" : "hide"); }
};

TEST(CursorGrab, LockedElseConfinedElseVisible) {
  struct Case {
    bool lock_ok, confine_ok, grab;
    bool grabbed;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, true, true, {"lock", "hide"}},
      {false, true, true, true, {"lock", "confine", "hide"}},
      {false, false, true, false, {"lock", "confine", "show"}},
      {true, true, false, false, {"release", "show"}},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    window.lock_ok = c.lock_ok;
    window.confine_ok = c.confine_ok;
    EXPECT_EQ(client::grab(window, c.grab), c.grabbed);
    EXPECT_EQ(window.calls, c.calls);
  }
}

}  // namespace
}  // namespace client::app::advance_tests
