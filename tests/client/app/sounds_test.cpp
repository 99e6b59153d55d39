// World sounds and footsteps: the listener at the camera, the placing of positioned sounds,
// the deferred sound events played through a mixer rendered into buffers (one-shots, loops
// and their fades, sounds of mirrored entities), cues, footsteps paced by the stride, and
// the material under the feet.
#include "client/app/sounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "client/app/app.h"
#include "client/net/connection.h"
#include "client/net/events.h"
#include "client/render/null_renderer.h"
#include "core/script/hud_vm/hud_vm.h"

// A namespace of its own: the test binary builds in unity batches with the session's other
// tests.
namespace client::app::sounds_test {
namespace {

using namespace std::chrono_literals;
using audio::mixer::amplitude_of;
using audio::mixer::Bus;
using audio::mixer::decibels;
using audio::mixer::Hearing;
using audio::mixer::Mixer;
using audio::mixer::VoiceView;
using audio::mixer::Volumes;
using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
namespace block = orrvik_core::block;
namespace proto = orrvik_core::proto;

constexpr std::uint32_t kHertz = 48'000;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaND = std::numeric_limits<double>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr MaterialId kStone = 1;
constexpr MaterialId kGrass = 2;
constexpr MaterialId kSand = 3;

// Effects at 1 and every other bus at its own volume, so the bus a sound went to shows.
Volumes bus_volumes() {
  Volumes v;
  v.master = 1.0f;
  v.buses = {{"effects", 1.0f}, {"ambient", 0.5f}, {"music", 0.125f}, {"ui", 0.25f}};
  return v;
}

// A constant signal of 1.0: the first rendered frame of a sound through the clarity filter
// is the clarity itself, times the gain and the pan's balance.
audio::ingest::Decoded ones(std::size_t frames) {
  return {std::vector<float>(frames, 1.0f), kHertz, 1};
}

App new_session() {
  auto link = net::Connection::in_process();
  Seams seams;
  seams.hud_vm = [](const auto&) -> std::expected<std::unique_ptr<HudVm>, std::string> {
    return std::unexpected("no runtime here");
  };
  return App::with_seams({}, std::move(link.connection), std::make_unique<render::NullRenderer>(),
                         input::Bindings{}, std::move(seams));
}

net::Event one_shot(std::string sound, std::array<double, 3> pos, float radius, float gain,
                    std::optional<std::uint64_t> entity = std::nullopt) {
  return net::Event::PlaySound{proto::server_message::PlaySound{
      .sound = std::move(sound), .pos = pos, .radius = radius, .gain = gain, .entity = entity}};
}

net::Event loop_start(std::string id, std::string sound, std::array<double, 3> pos, float radius,
                      float gain, bool everywhere, std::uint32_t fade_ticks) {
  return net::Event::LoopStarted{proto::server_message::StartLoop{.id = std::move(id),
                                                                  .sound = std::move(sound),
                                                                  .pos = pos,
                                                                  .radius = radius,
                                                                  .gain = gain,
                                                                  .everywhere = everywhere,
                                                                  .fade_ticks = fade_ticks}};
}

net::Event loop_stop(std::string id, std::uint32_t fade_ticks) {
  return net::Event::LoopStopped{std::move(id), fade_ticks};
}

std::array<double, 3> plus(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}

// How one voice is heard, read back from the mixer: its gain and pan as the output holds
// them, and its clarity from the first frame it rendered.
struct Heard {
  float gain = 0;
  float pan = 0;
  float clarity = 0;
};

// A session whose mixer is rendered into buffers, with a constant tone of 0.25 s under "tone",
// the camera at blocks (8, 72, 8) looking along +z: "right" is -x there.
struct Sounds : ::testing::Test {
  Sounds() : app(new_session()) {
    app.mixer = Mixer::rendered(bus_volumes(), kHertz);
    app.mixer.insert("tone", ones(kHertz / 4), 1.0f, 0.0f);
    app.camera = {.chunk = {0, 4, 0}, .offset = {8, 8, 8}};
  }

  std::array<double, 3> ear() const { return {8, 72, 8}; }

  std::vector<float> render(std::size_t frames) {
    std::vector<float> out(2 * frames);
    app.mixer.render(out);
    return out;
  }

  // Renders a few frames; the single voice playing, as heard.
  Heard heard_alone() {
    const std::vector<float> first = render(4);
    const std::vector<VoiceView> voices = app.mixer.playing();
    EXPECT_EQ(voices.size(), 1u);
    if (voices.size() != 1) return {};
    const VoiceView& v = voices.front();
    const float gain = amplitude_of(v.decibels);
    const float balance = std::min(1.0f, 1.0f - v.pan) + std::min(1.0f, 1.0f + v.pan);
    return {gain, v.pan, (first[0] + first[1]) / (gain * balance)};
  }

  void hear(net::Event event) {
    app.deferred_events.push_back(std::move(event));
    app.play_heard();
  }

  App app;
};

// The placing vector of a sound straight to the right, and the other directions around it.
TEST(Placing, GainPanAndClarityFollowTheRule) {
  const Listener listener = listener_of({.chunk = {-1, 4, 1}, .offset = {15.5f, 2.0f, 1.5f}}, 0, 0);
  ASSERT_EQ(listener.position, (std::array<double, 3>{-0.5, 66.0, 17.5}));
  const double diagonal = 8.0 / std::numbers::sqrt2;
  const float half = std::numbers::sqrt2_v<float> / 2;
  struct Case {
    const char* what;
    std::array<double, 3> offset;
    float radius, gain;
    Hearing want;
    float tolerance;
  };
  const Case cases[] = {
      {"8 blocks right", {-8, 0, 0}, 16, 1, {0.5f, 1.0f, 0.625f}, 0},
      {"8 blocks left", {8, 0, 0}, 16, 1, {0.5f, -1.0f, 0.625f}, 0},
      {"straight ahead", {0, 0, 8}, 16, 1, {0.5f, 0.0f, 0.625f}, 0},
      {"straight behind", {0, 0, -4}, 16, 1, {0.75f, 0.0f, 0.8125f}, 0},
      {"overhead", {0, 8, 0}, 16, 1, {0.5f, 0.0f, 0.625f}, 0},
      {"45 degrees right and ahead",
       {-diagonal, 0, diagonal},
       16,
       1,
       {0.5f, half * (1 - 0.3f * half), 0.625f},
       1e-5f},
      {"at the ear", {-0.3, 0, 0}, 16, 1, {1 - 0.3f / 16, 0.0f, 1.0f}, 1e-6f},
      {"at the ear, gain 2", {0, 0.3, 0}, 16, 2, {2 * (1 - 0.3f / 16), 0.0f, 1.0f}, 1e-6f},
      {"at the hearing distance", {-16, 0, 0}, 16, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"beyond it", {-40, 0, 0}, 16, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"radius 0", {-1, 0, 0}, 0, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"negative radius", {-1, 0, 0}, -3, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"radius not a number", {-1, 0, 0}, kNaN, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"gain 8 at the ear is clamped", {0.2, 0, 0}, 16, 8, {4.0f, 0.0f, 1.0f}, 0},
      {"gain 8 further off", {0, 0, 12}, 16, 8, {2.0f, 0.0f, 0.4375f}, 0},
      {"gain not a number", {-8, 0, 0}, 16, kNaN, {0.0f, 1.0f, 0.625f}, 0},
      {"position not a number", {kNaND, 0, 0}, 16, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"position at infinity", {-1e300, 0, 0}, 16, 1, {0.0f, 0.0f, 1.0f}, 0},
      {"endless radius", {-8, 0, 0}, kInf, 1, {1.0f, 1.0f, 1.0f}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Hearing got = place(listener, plus(listener.position, c.offset), c.radius, c.gain);
    EXPECT_NEAR(got.gain, c.want.gain, c.tolerance);
    EXPECT_NEAR(got.pan, c.want.pan, c.tolerance);
    EXPECT_NEAR(got.clarity, c.want.clarity, c.tolerance);
  }
  // 45 degrees to the right and ahead: about 0.557.
  EXPECT_NEAR(place(listener, plus(listener.position, {-diagonal, 0, diagonal}), 16, 1).pan, 0.557,
              1e-3);
}

TEST(Placing, TheListenerFacesAlongTheCamera) {
  const Listener west =
      listener_of({.chunk = {2, 0, -3}, .offset = {1, 2, 3}}, std::numbers::pi_v<float> / 2, 0);
  EXPECT_EQ(west.position, (std::array<double, 3>{33, 2, -45}));
  EXPECT_NEAR(west.forward[0], -1, 1e-6);
  EXPECT_NEAR(west.forward[2], 0, 1e-6);
  EXPECT_NEAR(west.right[0], 0, 1e-6);
  EXPECT_NEAR(west.right[2], -1, 1e-6);
  // A sound to the west is ahead; one to the south (-z) is on the right.
  EXPECT_NEAR(place(west, plus(west.position, {-8, 0, 0}), 16, 1).pan, 0, 1e-6);
  EXPECT_NEAR(place(west, plus(west.position, {0, 0, -8}), 16, 1).pan, 1, 1e-6);

  // Looking steeply up, the right side still comes from the yaw, made unit length.
  const Listener up = listener_of({}, 0, 1.5f);
  EXPECT_NEAR(up.forward[1], std::sin(1.5f), 1e-6);
  EXPECT_NEAR(up.right[0], -1, 1e-6);
  EXPECT_EQ(up.right[1], 0.0f);

  // A camera whose angles are not numbers has no direction: everything is heard centred.
  for (const auto& [yaw, pitch] : {std::pair{kNaN, 0.0f}, {0.0f, kInf}}) {
    const Listener lost = listener_of({}, yaw, pitch);
    EXPECT_EQ(lost.forward, (std::array<float, 3>{}));
    EXPECT_EQ(lost.right, (std::array<float, 3>{}));
    const Hearing h = place(lost, plus(lost.position, {-8, 0, 0}), 16, 1);
    EXPECT_EQ(h.pan, 0.0f);
    EXPECT_EQ(h.gain, 0.5f);
  }
}

TEST_F(Sounds, AOneShotIsPlacedAtTheListenerOnTheEffectsBus) {
  hear(one_shot("tone", plus(ear(), {-8, 0, 0}), 16, 1));
  EXPECT_TRUE(app.deferred_events.empty());
  const Heard h = heard_alone();
  EXPECT_NEAR(h.gain, 0.5f, 1e-5);  // the effects bus is at 1
  EXPECT_EQ(h.pan, 1.0f);
  EXPECT_NEAR(h.clarity, 0.625f, 1e-5);
}

TEST_F(Sounds, AnEntitysSoundComesFromWhereItWasLastSeen) {
  // Entity 7 stands 8 blocks ahead (its newest sample); the message says 8 blocks right.
  proto::EntityDef entity;
  entity.id = 7;
  entity.chunk = ChunkPos{0, 4, 0};
  app.entities.spawned(std::span(&entity, 1), Duration{});
  proto::EntityDelta moved{};
  moved.id = 7;
  moved.chunk = ChunkPos{0, 4, 0};
  moved.local = {24, 24, 48};  // blocks (8, 72, 16)
  app.entities.moved(5, std::span(&moved, 1), Duration{1s});

  hear(one_shot("tone", plus(ear(), {-8, 0, 0}), 16, 1, 7));
  Heard h = heard_alone();
  EXPECT_EQ(h.pan, 0.0f);
  EXPECT_NEAR(h.gain, 0.5f, 1e-5);

  // An entity the client has never seen: the message's position.
  app.mixer = Mixer::rendered(bus_volumes(), kHertz);
  app.mixer.insert("tone", ones(kHertz / 4), 1.0f, 0.0f);
  hear(one_shot("tone", plus(ear(), {-8, 0, 0}), 16, 1, 99));
  h = heard_alone();
  EXPECT_EQ(h.pan, 1.0f);
}

TEST_F(Sounds, SoundsOutOfHearingAndUnknownIdsPlayNothing) {
  app.deferred_events.push_back(one_shot("tone", plus(ear(), {-16, 0, 0}), 16, 1));
  app.deferred_events.push_back(one_shot("tone", ear(), 0, 1));
  app.deferred_events.push_back(one_shot("tone", {kNaND, kNaND, kNaND}, 16, 8));
  app.deferred_events.push_back(one_shot("nothing:here", ear(), 16, 1));
  app.deferred_events.push_back(loop_start("mod:l", "nothing:here", ear(), 16, 1, false, 0));
  app.deferred_events.push_back(loop_start("mod:e", "nothing:here", ear(), 16, 1, true, 0));
  app.deferred_events.push_back(loop_stop("mod:never", 20));
  // Events of other kinds found among them are passed over.
  app.deferred_events.push_back(net::Event::Warning{"not a sound"});
  app.deferred_events.push_back(net::Event::Chat{std::nullopt, "hello"});
  app.play_heard();
  render(64);
  EXPECT_TRUE(app.mixer.playing().empty());
  EXPECT_EQ(app.mixer.loop("mod:l"), nullptr);
  EXPECT_EQ(app.mixer.loop("mod:e"), nullptr);
  EXPECT_TRUE(app.deferred_events.empty());
  EXPECT_TRUE(app.notices.empty());
}

TEST_F(Sounds, LoopsArePlacedOrHeardEverywhere) {
  hear(loop_start("mod:hum", "tone", plus(ear(), {0.2, 0, 0}), 16, 8, false, 0));
  hear(loop_start("mod:rain", "tone", plus(ear(), {500, 0, 0}), 1, 8, true, 0));

  const audio::mixer::Running* hum = app.mixer.loop("mod:hum");
  ASSERT_NE(hum, nullptr);
  EXPECT_EQ(hum->gain, 4.0f);  // 8 next to the listener, clamped
  EXPECT_EQ(hum->bus, Bus::Effects);
  ASSERT_TRUE(hum->placement.has_value());
  EXPECT_EQ(hum->placement->position, plus(ear(), {0.2, 0, 0}));
  EXPECT_EQ(hum->placement->radius, 16.0f);
  EXPECT_EQ(hum->placement->gain, 8.0f);

  const audio::mixer::Running* rain = app.mixer.loop("mod:rain");
  ASSERT_NE(rain, nullptr);
  EXPECT_EQ(rain->gain, 8.0f);  // as sent, however far its position
  EXPECT_EQ(rain->bus, Bus::Ambient);
  EXPECT_FALSE(rain->placement.has_value());

  // Without a fade both start at their volume at once: 4 on effects, 8 on ambient at 0.5.
  render(4);
  const std::vector<VoiceView> voices = app.mixer.playing();
  ASSERT_EQ(voices.size(), 2u);
  for (const VoiceView& v : voices) {
    EXPECT_TRUE(v.looping);
    EXPECT_NEAR(v.decibels, decibels(4.0f), 1e-4);
    EXPECT_EQ(v.pan, 0.0f);
  }
}

TEST_F(Sounds, LoopFadesLastTheirTicks) {
  // 30 ticks: a fade-in of 1.5 s from -60 dB.
  hear(loop_start("mod:wind", "tone", ear(), 16, 1, false, 30));
  const float target = decibels(1.0f);
  render(kHertz / 100);
  ASSERT_EQ(app.mixer.playing().size(), 1u);
  EXPECT_LT(app.mixer.playing()[0].decibels, -58.0f);
  render(kHertz * 3 / 4 - kHertz / 100);
  EXPECT_NEAR(app.mixer.playing()[0].decibels, (-60.0f + target) / 2, 0.1f);
  render(kHertz * 7 / 10);  // 1.45 s
  EXPECT_LT(app.mixer.playing()[0].decibels, target - 0.5f);
  render(kHertz / 20);  // 1.5 s
  EXPECT_EQ(app.mixer.playing()[0].decibels, target);

  // A stop of 30 ticks fades out over 1.5 s; the loop is gone from the mixer's list at once.
  hear(loop_stop("mod:wind", 30));
  EXPECT_EQ(app.mixer.loop("mod:wind"), nullptr);
  render(kHertz * 145 / 100);
  ASSERT_EQ(app.mixer.playing().size(), 1u);
  EXPECT_TRUE(app.mixer.playing()[0].stopping);
  render(kHertz / 10);
  EXPECT_TRUE(app.mixer.playing().empty());

  // No fade: the loop starts at its volume at once, and a stop hands the mixer no fade (its
  // own shortest stop, 250 ms, keeps the stop from clicking).
  hear(loop_start("mod:wind", "tone", ear(), 16, 1, false, 0));
  render(4);
  ASSERT_EQ(app.mixer.playing().size(), 1u);
  EXPECT_EQ(app.mixer.playing()[0].decibels, target);
  hear(loop_stop("mod:wind", 0));
  EXPECT_EQ(app.mixer.loop("mod:wind"), nullptr);
  render(kHertz / 4 + 64);
  EXPECT_TRUE(app.mixer.playing().empty());

  EXPECT_EQ(ticks_duration(30), 1500ms);
  EXPECT_EQ(ticks_duration(0), 0ms);
  EXPECT_EQ(ticks_duration(std::numeric_limits<std::uint32_t>::max()),
            std::chrono::milliseconds(std::int64_t{4'294'967'295} * 50));
}

TEST_F(Sounds, RunningLoopsFollowTheListenerEveryFrame) {
  // 8 blocks ahead: centred.
  hear(loop_start("mod:brook", "tone", plus(ear(), {0, 0, 8}), 16, 1, false, 0));
  render(4);
  ASSERT_EQ(app.mixer.playing().size(), 1u);
  EXPECT_EQ(app.mixer.playing()[0].pan, 0.0f);

  // Turning a quarter to the left puts it on the right; no new event is needed.
  app.yaw = -std::numbers::pi_v<float> / 2;
  app.play_heard();
  render(kHertz / 10);
  EXPECT_NEAR(app.mixer.playing()[0].pan, 1.0f, 1e-5);

  // Walking away until it is out of hearing silences it; the loop keeps running.
  app.camera.chunk.z = -2;
  app.play_heard();
  render(kHertz / 10);
  ASSERT_EQ(app.mixer.playing().size(), 1u);
  EXPECT_EQ(app.mixer.playing()[0].decibels, audio::mixer::kSilenceDecibels);
  EXPECT_EQ(app.mixer.playing()[0].pan, 0.0f);
}

TEST_F(Sounds, TenThousandDeferredEventsArePlayedInOneFrame) {
  // A short sound: each muffled play filters a copy of it.
  app.mixer.insert("tone", ones(kHertz / 100), 1.0f, 0.0f);
  // Starts and stops of one loop between one-shots; the last word is a start.
  for (int i = 0; i < 10'000; ++i) {
    switch (i % 4) {
      case 0:
        app.deferred_events.push_back(one_shot("tone", plus(ear(), {0, 0, 1}), 16, 1));
        break;
      case 1:
        app.deferred_events.push_back(loop_start("mod:a", "tone", ear(), 16, 1, false, i % 40));
        break;
      case 2:
        app.deferred_events.push_back(loop_stop("mod:a", i % 40));
        break;
      default:
        app.deferred_events.push_back(one_shot("tone", {kNaND, 0, 0}, kNaN, kInf));
        break;
    }
  }
  app.deferred_events.push_back(loop_start("mod:a", "tone", ear(), 16, 1, true, 0));
  app.play_heard();
  EXPECT_TRUE(app.deferred_events.empty());
  render(256);
  EXPECT_LE(app.mixer.playing().size(), audio::mixer::Voices::kMaxVoices);

  // The same stream on a mixer without a device: the last start is the loop that runs.
  app.mixer = Mixer::silent(bus_volumes());
  app.mixer.insert("tone", ones(16), 1.0f, 0.0f);
  for (int i = 0; i < 5'000; ++i) {
    app.deferred_events.push_back(loop_start("mod:a", "tone", ear(), 16, 1, false, 1));
    app.deferred_events.push_back(loop_stop("mod:a", 1));
  }
  app.deferred_events.push_back(loop_start("mod:a", "tone", ear(), 16, 1, true, 0));
  app.play_heard();
  EXPECT_TRUE(app.deferred_events.empty());
  ASSERT_NE(app.mixer.loop("mod:a"), nullptr);
  EXPECT_EQ(app.mixer.loop("mod:a")->bus, Bus::Ambient);
}

TEST_F(Sounds, CuesPlayTheirBindingOnTheGivenBus) {
  app.cue_sounds = {{"engine:jump", "tone"}, {"mod:chime", "mod:missing"}};

  EXPECT_EQ(app.play_cue("engine:jump", 0), "tone");
  Heard h = heard_alone();
  EXPECT_EQ(h.gain, 1.0f);
  EXPECT_EQ(h.pan, 0.0f);
  EXPECT_EQ(h.clarity, 1.0f);

  app.mixer = Mixer::rendered(bus_volumes(), kHertz);
  app.mixer.insert("tone", ones(kHertz / 4), 1.0f, 0.0f);
  EXPECT_EQ(app.play_cue("engine:jump", 3), "tone");
  h = heard_alone();
  EXPECT_NEAR(h.gain, 0.25f, 1e-6);  // the ui bus

  // No binding: silent, and no answer. A binding to a sound never received: its id answers,
  // nothing plays. A bus number that names no bus: nothing.
  app.mixer = Mixer::rendered(bus_volumes(), kHertz);
  app.mixer.insert("tone", ones(kHertz / 4), 1.0f, 0.0f);
  EXPECT_EQ(app.play_cue("engine:ui_click", 3), std::nullopt);
  EXPECT_EQ(app.play_cue("", 0), std::nullopt);
  EXPECT_EQ(app.play_cue("mod:chime", 1), "mod:missing");
  EXPECT_EQ(app.play_cue("engine:jump", 4), std::nullopt);
  EXPECT_EQ(app.play_cue("engine:jump", 255), std::nullopt);
  render(16);
  EXPECT_TRUE(app.mixer.playing().empty());
}

// A world of stone in chunk (0, 0, 0) and grass in chunk (1, 0, 0), with a step sound for
// each, and a body on the ground in chunk (0, 0, 0).
struct Footsteps : ::testing::Test {
  Footsteps() : app(new_session()) {
    app.mixer = Mixer::silent(bus_volumes());
    app.chunks.insert({0, 0, 0}, orrvik_core::Chunk::filled({0, 0, 0}, kStone));
    app.chunks.insert({1, 0, 0}, orrvik_core::Chunk::filled({1, 0, 0}, kGrass));
    app.step_sounds = {{kStone, "mod:step_stone"}, {kGrass, "mod:step_grass"}};
    app.predictor = predict::Predictor::joining({8, 4, 8}, 0);
    app.predictor->on_ground = true;
  }

  // Moves the body by `dx`, `dz` cells and runs one frame's footsteps.
  std::optional<std::string> walk(float dx, float dz = 0) {
    app.predictor->position[0] += dx;
    app.predictor->position[2] += dz;
    return app.play_footsteps();
  }

  App app;
};

TEST_F(Footsteps, AStepEveryStrideOfWalking) {
  // 4 blocks a second at 240 frames a second: a step every 0.7333 / 4 s.
  const float v = 4.0f;
  const float across = 1.0f / std::numbers::sqrt2_v<float>;
  const float dt = 1.0f / 240;
  EXPECT_EQ(app.play_footsteps(), std::nullopt);  // the first frame: far from last frame's 0
  EXPECT_EQ(app.stride, 0.0f);
  std::vector<int> steps;
  for (int frame = 1; frame <= 480; ++frame) {
    if (const auto sound = walk(v * 3 * dt * across, v * 3 * dt * across)) {
      EXPECT_EQ(*sound, "mod:step_stone");
      steps.push_back(frame);
    }
  }
  ASSERT_EQ(steps.size(), 10u);
  // The first step after joining comes after 2.2 cells, and so does each after it: the
  // per-frame rounding can add at most one frame.
  const float period = 0.7333f / v;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const int frames = steps[i] - (i == 0 ? 0 : steps[i - 1]);
    EXPECT_GE(frames * dt, period - dt / 2) << i;
    EXPECT_LE(frames * dt, period + dt * 1.5f) << i;
  }

  // Standing still, and moving only up and down: no step.
  for (int frame = 0; frame < 600; ++frame) {
    app.predictor->position[1] += frame % 2 == 0 ? 2.0f : -2.0f;
    EXPECT_EQ(app.play_footsteps(), std::nullopt);
  }
}

TEST_F(Footsteps, LeavingTheGroundRestartsTheStride) {
  app.play_footsteps();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(walk(0.5f), std::nullopt);
  EXPECT_EQ(app.stride, 2.0f);
  app.predictor->on_ground = false;  // a jump
  EXPECT_EQ(walk(0.0f), std::nullopt);
  EXPECT_EQ(app.stride, 0.0f);
  app.predictor->on_ground = true;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(walk(0.5f), std::nullopt);  // 2.5 without the jump
  EXPECT_EQ(walk(0.25f), "mod:step_stone");
  EXPECT_EQ(app.stride, 0.0f);

  // No body at all: nothing, and nothing changes.
  app.stride = 1.0f;
  app.predictor.reset();
  EXPECT_EQ(app.play_footsteps(), std::nullopt);
  EXPECT_EQ(app.stride, 1.0f);
}

TEST_F(Footsteps, CrossingTheReferenceChunkRestartsTheStride) {
  app.predictor->position[0] = 44.0f;
  app.play_footsteps();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(walk(0.5f), std::nullopt);  // x 46, stride 2
  // The body's reference chunk moves on: its position jumps back by 48 cells.
  app.predictor->chunk.x = 1;
  EXPECT_EQ(walk(0.5f - 48.0f), std::nullopt);  // x 46.5 - 48 = -1.5 cells of chunk 1
  EXPECT_EQ(app.stride, 0.0f);
  EXPECT_EQ(app.material_under_feet(), kStone);  // block 15 of chunk 0 still
  EXPECT_EQ(walk(0.5f), std::nullopt);           // would have been the step
  EXPECT_EQ(walk(1.5f), std::nullopt);           // 2.0
  EXPECT_EQ(walk(0.25f), "mod:step_grass");      // x 0.75 cells of chunk 1: its first block

  // A position that is not a number starts the stride over and never sticks.
  app.predictor->position[0] = kNaN;
  EXPECT_EQ(app.play_footsteps(), std::nullopt);
  EXPECT_EQ(app.stride, 0.0f);
  app.predictor->position[0] = 10.0f;
  EXPECT_EQ(app.play_footsteps(), std::nullopt);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(walk(0.5f), std::nullopt);
  EXPECT_EQ(walk(0.5f), "mod:step_grass");
}

TEST_F(Footsteps, AStepOverAMaterialWithoutASoundIsSilent) {
  app.step_sounds.erase(kStone);
  app.play_footsteps();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(walk(0.5f), std::nullopt);
  EXPECT_EQ(walk(0.5f), std::nullopt);
  EXPECT_EQ(app.stride, 0.0f);  // the step was due all the same
}

TEST_F(Footsteps, AStepPlaysOnTheEffectsBus) {
  app.mixer = Mixer::rendered(bus_volumes(), kHertz);
  app.mixer.insert("mod:step_stone", ones(kHertz), 0.5f, 0.0f);
  app.play_footsteps();
  for (int i = 0; i < 4; ++i) walk(0.5f);
  EXPECT_EQ(walk(0.5f), "mod:step_stone");
  std::vector<float> out(8);
  app.mixer.render(out);
  const auto voices = app.mixer.playing();
  ASSERT_EQ(voices.size(), 1u);
  EXPECT_NEAR(voices[0].decibels, decibels(0.5f), 1e-4);  // its own volume, effects at 1
  EXPECT_EQ(voices[0].pan, 0.0f);
  EXPECT_NEAR(out[0], 0.5f, 1e-5);  // unmuffled
}

// What the body stands on: the top cell layer of the block under its feet.
struct Footing : ::testing::Test {
  Footing() : app(new_session()) {}

  // Puts the body's feet at `cells` within `chunk`.
  void stand(ChunkPos chunk, std::array<float, 3> cells) {
    predict::Predictor p;
    p.chunk = chunk;
    p.position = cells;
    app.predictor = p;
  }

  // Writes one block of a held chunk (an air chunk is added when needed).
  void put(BlockPos block, const orrvik_core::BlockValue& value) {
    if (app.chunks.chunk(block.chunk()) == nullptr) {
      app.chunks.insert(block.chunk(), orrvik_core::Chunk::filled(block.chunk(), 0));
    }
    ASSERT_TRUE(app.chunks.write_block(block, value));
  }

  App app;
};

// The cells of the top layer of a block (y = 2), by column x and z.
constexpr std::uint32_t top_cell(std::uint32_t x, std::uint32_t z) {
  return x + 3 * 2 + 9 * z;
}

TEST_F(Footing, NoBodyOrNoChunksGiveNothing) {
  EXPECT_EQ(app.material_under_feet(), std::nullopt);
  stand({0, 0, 0}, {1.5f, 3, 1.5f});
  EXPECT_EQ(app.material_under_feet(), std::nullopt);  // the store holds nothing
  put({5, 5, 5}, block::Full{kStone});
  EXPECT_EQ(app.material_under_feet(), std::nullopt);  // block (0, 0, 0) is air
  stand({3, 0, 0}, {1.5f, 3, 1.5f});
  EXPECT_EQ(app.material_under_feet(), std::nullopt);  // a chunk not arrived
  stand({0, 0, 0}, {16.5f, 18, 16.5f});
  EXPECT_EQ(app.material_under_feet(), kStone);  // on block (5, 5, 5)
}

TEST_F(Footing, OnlyTheTopLayerOfCellsUnderTheBodyCounts) {
  const std::uint32_t middle_column = 1u << top_cell(1, 1);
  std::uint32_t bottom_layer = 0;
  for (std::uint32_t i = 0; i < 9; ++i) bottom_layer |= 1u << (i % 3 + 9 * (i / 3));
  orrvik_core::CellMaterials row{};
  row.fill(kSand);
  row[top_cell(2, 1)] = kGrass;
  row[top_cell(0, 0)] = 0;
  put({1, 0, 1}, block::Partial{kStone, middle_column | bottom_layer});
  put({2, 0, 1}, block::Partial{kStone, bottom_layer});
  put({3, 0, 1}, block::MixedCells{row});
  put({4, 0, 1}, block::Full{kGrass});

  struct Case {
    const char* what;
    std::array<float, 3> cells;
    std::optional<MaterialId> want;
  };
  // Feet on the blocks' tops (y 3 cells): the point looked at is 0.25 blocks lower.
  const Case cases[] = {
      {"partial, its top cell set", {4.5f, 3, 4.5f}, kStone},
      {"partial, beside that cell", {3.5f, 3, 4.5f}, std::nullopt},
      {"partial, empty on top", {7.5f, 3, 4.5f}, std::nullopt},
      {"mixed, the grass cell", {11.5f, 3, 4.5f}, kGrass},
      {"mixed, the sand cell", {10.5f, 3, 5.5f}, kSand},
      {"mixed, the air cell", {9.5f, 3, 3.5f}, std::nullopt},
      {"full", {13.0f, 3, 4.0f}, kGrass},
      {"a quarter block up: the block itself", {13.0f, 3.7f, 4.0f}, kGrass},
      {"just over a quarter block up: the air above", {13.0f, 3.76f, 4.0f}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stand({0, 0, 0}, c.cells);
    EXPECT_EQ(app.material_under_feet(), c.want);
  }
}

TEST_F(Footing, NegativeCoordinatesAndHostileNumbers) {
  // Block (-16, 0, -1): local (0, 0, 15) of chunk (-1, 0, -1). The body 0.1 blocks short of
  // block -15 stands over cell column x 2; 0.5 into block -1 over column z 1.
  orrvik_core::CellMaterials row{};
  row.fill(kSand);
  row[top_cell(2, 1)] = kGrass;
  put({-16, 0, -1}, block::MixedCells{row});
  stand({-1, 0, -1}, {2.7f, 3, 46.5f});
  EXPECT_EQ(app.material_under_feet(), kGrass);
  stand({-1, 0, -1}, {1.5f, 3, 46.5f});
  EXPECT_EQ(app.material_under_feet(), kSand);

  // Not a number counts as 0 (block 0, cell column 0); beyond the integers saturates.
  put({0, 0, 0}, block::Full{kStone});
  stand({0, 0, 0}, {kNaN, 3, kNaN});
  EXPECT_EQ(app.material_under_feet(), kStone);
  stand({0, 0, 0}, {kNaN, kNaN, kNaN});
  EXPECT_EQ(app.material_under_feet(), kStone);
  stand({0, 0, 0}, {1e30f, 3, -kInf});
  EXPECT_EQ(app.material_under_feet(), std::nullopt);
  stand({std::numeric_limits<std::int32_t>::max(), 0, 0}, {47.9f, 3, 1});
  EXPECT_EQ(app.material_under_feet(), std::nullopt);
}

}  // namespace
}  // namespace client::app::sounds_test
