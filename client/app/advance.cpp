// The frame advance: statistics, sky and fog into the renderer, the camera turned, free
// flight or the movement inputs at a fixed 20 a second, and the debug teleport.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client/app/app.h"
#include "client/app/motion.h"
#include "client/net/connection.h"
#include "client/render/place_fog.h"
#include "client/render/renderer.h"
#include "core/base/saturating.h"
#include "core/phys/swim.h"
#include "core/proto/client.h"

namespace client::app {

// Named inside the file's own namespace: the library is compiled in unity batches.
namespace frame_advance {
namespace {

namespace phys = orrvik_core::phys;

/// One movement input's share of time: 20 a second, as the server ticks.
constexpr float kTick = 0.05f;
/// Most movement inputs one frame makes; the rest of a longer frame is dropped.
constexpr int kMaxTicksPerFrame = 4;
/// A full turn, as an f32: yaw wraps at it, and the wire carries angles as fractions of it.
constexpr float kTurn = 6.2831855f;
/// The pitch limit, π/2 less 0.001: the view never reaches straight up or down.
constexpr float kMaxPitch = 1.5697963f;
/// Blocks on a chunk side.
constexpr float kChunkBlocks = 16.0f;
/// The fog value the renderer's fog takes in every case.
constexpr float kFogValue = 2.0f;
/// The wrapping animation clock goes round once an hour.
constexpr float kClockWrap = 3600.0f;
/// The far edge of the debug teleport, in chunks (50,000 blocks).
constexpr std::int32_t kFarEdge = 3125;

float length(const phys::Vec3& v) {
  return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

/// `v` at unit length; zero when its length is 0 or not finite.
phys::Vec3 unit_or_zero(const phys::Vec3& v) {
  const float l = length(v);
  if (!(l > 0.0f) || !std::isfinite(l)) return {0, 0, 0};
  return {v[0] / l, v[1] / l, v[2] / l};
}

render::SkyValues sky_values(const sky::SkySample& s) {
  const sky::Moment& m = s.moment;
  return render::SkyValues{
      .grade = {.exposure = m.exposure,
                .tint = m.tint,
                .offset = m.offset,
                .contrast = m.contrast,
                .saturation = m.saturation,
                .gamma = m.gamma},
      .sky_colour = m.sky,
      .sun_colour = m.sun,
      .intensity = m.intensity,
      .sun_direction = m.sun_direction,
      .light_direction = m.light_direction,
      .sun_level = s.sun_level,
      .light_floor = s.light_floor,
      .sky_light_factor = s.sky_light,
      .stars = s.stars,
      .star_turn = {s.star_turn.first, s.star_turn.second},
      .rainbow = s.rainbow,
  };
}

std::uint32_t flags_of(const phys::Intent& intent) {
  namespace cm = orrvik_core::proto;
  std::uint32_t flags = 0;
  if (intent.jump) flags |= cm::kInputJump;
  if (intent.gait == phys::Gait::Sprint) flags |= cm::kInputSprint;
  if (intent.gait == phys::Gait::Sneak) flags |= cm::kInputSneak;
  if (intent.fly) flags |= cm::kInputFly;
  return flags;
}

/// The frame time given to the frame, and the smoothed frame rate and the second's
/// statistics from the time the frame really took (`dt` is capped, the overlay must not be).
void count_frame(App& app, float dt, float measured) {
  app.last_dt = dt;
  if (measured > 0.0f) {
    app.fps = app.fps == 0.0f ? 1.0f / measured : 0.1f * (1.0f / measured) + 0.9f * app.fps;
  }
  app.gather_second_stats(measured);
}

/// The fog at the eye: the fluid's when the eye is in one, else open air's (whose
/// distances the horizon builds out to as well).
void see_fog(App& app, const sky::SkySample& sampled) {
  render::Look& look = app.renderer->look;
  look.fog = kFogValue;

  std::uint8_t fluid = 0;
  if (app.predictor) {
    const predict::Predictor& body = *app.predictor;
    const phys::Voxels view = predict::view_of(physics_world(app), body.chunk);
    fluid = phys::swim::fluid_at(view, eye_of(body, app.yaw));
  }
  look.under_fluid = fluid != 0;
  app.renderer->place_fog().submerged = fluid != 0;

  if (fluid != 0) {
    const bool listed = fluid < world::kFluidIds;
    const float visibility = listed ? app.chunks.fluid_opacity[fluid] : 0.0f;
    const float distance = std::max(kChunkBlocks * std::clamp(1.0f - visibility, 0.0f, 1.0f), 0.5f);
    const render::Vec3 colour = listed ? app.chunks.fluid_colours[fluid] : render::Vec3{1, 1, 1};
    look.fog_colour = colour;
    look.cave_fog_colour = colour;
    look.fog_horizontal = std::max(distance, 1.0f);
    look.fog_vertical = std::max(distance, 1.0f);
    return;
  }

  look.fog_colour = sampled.moment.sky;
  look.cave_fog_colour = sampled.cave_fog;
  const float f = sampled.fog_distance;
  const float horizontal = kChunkBlocks * static_cast<float>(app.config.fog_chunks) * f;
  const float vertical = kChunkBlocks * static_cast<float>(app.vertical_view_distance) * f;
  look.fog_horizontal = std::max(horizontal, 1.0f);
  look.fog_vertical = std::max(vertical, 1.0f);
  app.fog_radii = {horizontal, vertical};
}

void turn_camera(App& app, const std::array<float, 2>& look) {
  const float s = app.config.mouse_sensitivity;
  // Motion that is not finite would make the angles so, and the server refuses such input.
  const float yaw = std::fmod(app.yaw + look[0] * s, kTurn);
  if (std::isfinite(yaw)) {
    app.yaw = yaw < 0.0f ? yaw + kTurn : yaw;
    // A tiny negative angle plus a turn rounds to a whole turn.
    if (app.yaw >= kTurn) app.yaw = 0.0f;
  }
  const float pitch = app.pitch - look[1] * s;
  if (!std::isnan(pitch)) app.pitch = std::clamp(pitch, -kMaxPitch, kMaxPitch);
}

/// The free camera without a body: along the view, sideways level, and up along world y.
void fly_free(App& app, const camera::Controls& controls, float dt) {
  const auto& [forward, right, up] = controls.movement;
  if (forward == 0.0f && right == 0.0f && up == 0.0f) return;
  const float k = dt * app.config.fly_speed * (controls.sprint ? 4.0f : 1.0f);
  const float cp = std::cos(app.pitch);
  const phys::Vec3 f =
      unit_or_zero({-cp * std::sin(app.yaw), std::sin(app.pitch), cp * std::cos(app.yaw)});
  const phys::Vec3 side = unit_or_zero({-f[2], 0.0f, f[0]});
  const phys::Vec3 lift{0.0f, up * k, 0.0f};
  for (std::size_t a = 0; a < 3; ++a) {
    app.camera.offset[a] += f[a] * (forward * k) + side[a] * (right * k) + lift[a];
  }
  app.camera.renormalise();
}

/// One movement tick: the intent predicted locally and sent as input `app.input_seq`.
void movement_tick(App& app, const predict::World& world, const camera::Controls& controls) {
  predict::Predictor& body = *app.predictor;
  phys::Intent intent = intent_of(controls, app.yaw);
  phys::MoveTuning tuning;
  if (body.riding) {
    // A rider never flies; the mount's pace decides, the sprint gait included.
    intent.fly = false;
    tuning = predict::Tuning::scaled(body.riding->speed, 1.0f);
  } else {
    if (intent.gait == phys::Gait::Sprint && !app.abilities.sprint) {
      intent.gait = phys::Gait::Walk;
    }
    intent.fly = intent.fly && app.abilities.fly;
    tuning = predict::Tuning::scaled(app.abilities.speed, app.abilities.gravity);
  }
  phys::Voxels view = predict::view_of(world, body.chunk);
  body.predict(view, app.input_seq, intent, tuning);

  Second& second = app.second_stats.current;
  if (view.touched_missing()) second.unloaded = true;
  if (body.on_ground != app.second_stats.last_footing) {
    ++second.footing_changes;
    app.second_stats.last_footing = body.on_ground;
  }

  if (!app.connection) return;
  app.connection->send(net::Command{net::Command::Input{
      .seq = app.input_seq,
      .movement = {intent.walk[0], 0.0f, intent.walk[1]},
      .yaw = app.yaw / kTurn,
      .pitch = app.pitch / kTurn,
      .flags = flags_of(intent),
  }});
}

/// The selected cells as box corners relative to the camera, in cells.
void show_selection(App& app) {
  const std::vector<orrvik_core::SubNodePos> cells = app.selection();
  const camera::Position& eye = app.camera;
  const double eye_block[3] = {kChunkBlocks * static_cast<double>(eye.chunk.x) + eye.offset[0],
                               kChunkBlocks * static_cast<double>(eye.chunk.y) + eye.offset[1],
                               kChunkBlocks * static_cast<double>(eye.chunk.z) + eye.offset[2]};
  std::vector<render::Vec3> corners;
  corners.reserve(cells.size());
  for (const orrvik_core::SubNodePos& cell : cells) {
    const double c[3] = {static_cast<double>(cell.x), static_cast<double>(cell.y),
                         static_cast<double>(cell.z)};
    render::Vec3 corner{};
    for (std::size_t a = 0; a < 3; ++a) {
      const double shift = kChunkBlocks * static_cast<double>(app.rebase_offset[a]);
      corner[a] = static_cast<float>((c[a] / 3.0 + shift - eye_block[a]) * 3.0);
    }
    corners.push_back(corner);
  }
  app.renderer->set_selection(corners);
}

/// With a body: the movement ticks this frame owes, the correction eased, the scene and
/// the selection.
void move_body(App& app, const camera::Controls& controls, float dt) {
  // A frame time that is not a number would stop the input clock for good.
  const float step = std::isnan(dt) ? 0.0f : dt;
  const predict::World world = physics_world(app);
  app.input_clock += step;
  int ticks = 0;
  while (app.input_clock >= kTick && ticks < kMaxTicksPerFrame) {
    app.input_clock -= kTick;
    app.input_seq += 1;
    ++ticks;
    app.last_controls = controls;
    movement_tick(app, world, controls);
  }
  // A long frame's backlog is dropped rather than sent late.
  if (ticks == kMaxTicksPerFrame) app.input_clock = 0;

  predict::Predictor& body = *app.predictor;
  const float decay = 1.0f - std::clamp(step / kTick * 0.5f, 0.0f, 1.0f);
  for (float& c : body.correction) c *= decay;
  const float l = length(body.correction);
  Second& second = app.second_stats.current;
  if (l > second.worst_correction) {
    second.worst_correction = l;
    second.vertical_share = l == 0.0f ? 0.0f : std::fabs(body.correction[1]) / l;
  }

  app.follow_body(app.input_clock / kTick, dt);
  show_selection(app);
}

}  // namespace
}  // namespace frame_advance

// The helpers are named in each body rather than by a directive at namespace scope, which
// would carry them into every later file of the same unity batch.

void App::advance(camera::Controls& controls, float dt, std::optional<float> measured) {
  using namespace frame_advance;
  controls.flying = flying;
  count_frame(*this, dt, measured.value_or(dt));

  render::Renderer& r = *renderer;
  if (std::isfinite(dt)) r.look.clock = std::fmod(r.look.clock + dt, kClockWrap);
  r.look.age += dt;

  // The sample runs the sky clock and every easing itself.
  const sky::SkySample sampled = sky::sample(sky, weather, dt);
  r.look.sky = sky_values(sampled);
  sky_light = sampled.sky_light;

  r.clouds().set_map(r.gpu(), sampled.cloud_map);
  r.look.clouds = render::CloudValues{
      .layer = cloud_layer, .deck = sampled.clouds, .seed = world_seed, .quality = config.clouds};

  see_fog(*this, sampled);
  turn_camera(*this, controls.look);

  if (!predictor) {
    fly_free(*this, controls, dt);
  } else if (paused) {
    // Nothing piles up while the world stands still; the scene and selection stay.
    input_clock = 0;
  } else {
    move_body(*this, controls, dt);
  }

  if (controls.teleport) teleport(*controls.teleport);
}

void App::teleport(bool home) {
  using namespace frame_advance;
  const std::int32_t t = home ? 0 : kFarEdge;
  const std::array<std::int32_t, 3> shift{
      orrvik_core::saturating_add(t, -std::int64_t{rebase_offset[0]}),
      orrvik_core::saturating_add(0, -std::int64_t{rebase_offset[1]}),
      orrvik_core::saturating_add(t, -std::int64_t{rebase_offset[2]})};
  camera.chunk.x = orrvik_core::saturating_add(camera.chunk.x, shift[0]);
  camera.chunk.y = orrvik_core::saturating_add(camera.chunk.y, shift[1]);
  camera.chunk.z = orrvik_core::saturating_add(camera.chunk.z, shift[2]);
  renderer->rebase(shift);
  rebase_offset = {t, 0, t};
  if (home) {
    warn("back at the origin");
    return;
  }
  warn(fmt::format(
      "teleported to chunk {}, {}, {} \u2014 the world came too, so this frame should be "
      "identical to the one at spawn. Any shimmer is a world coordinate that survived {} "
      "blocks out",
      camera.chunk.x, camera.chunk.y, camera.chunk.z, kFarEdge * 16));
}

bool App::capture(const input::Input& input) {
  using namespace frame_advance;
  std::optional<std::string> pending = std::exchange(pending_capture, std::nullopt);
  if (!pending) return false;
  bindings.bound.insert_or_assign(std::move(*pending), input);
  bindings_changed = true;
  return true;
}

}  // namespace client::app
