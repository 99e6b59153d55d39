/*
 * Advances an upright box through the voxel grid by one tick. step_shaped gets a vertical velocity
 * and horizontal limits from fly_drive or walk_drive, blends the limits towards the fluid values,
 * and lets drive_horizontal set the x and z velocity. It then moves along x, y and z in that
 * order, each move starting where the previous one ended, and finally may snap the body down a
 * ledge. Collision goes through sweep, while standing_on_ground_shaped answers whether a spot has
 * support. The on_ground flag left by one tick decides control, stepping and jumping in the next.
 */
#include "core/phys/body.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/base/float_text.h"
#include "core/phys/swim.h"
#include "core/phys/voxels.h"
#include "core/base/saturating.h"

namespace orrvik_core::phys {
namespace {

std::string vec_text(const Vec3& v) {
  return fmt::format("[{}, {}, {}]", debug_float_text(v[0]), debug_float_text(v[1]),
                     debug_float_text(v[2]));
}

/// The two axes across `axis`, in the order the sweep visits them (outer, inner).
constexpr std::array<std::array<int, 2>, 3> kCrossAxes{{{1, 2}, {0, 2}, {0, 1}}};

/// Blocking test at a cell given by axis-indexed coordinates.
bool blocking_at(const Voxels& voxels, const std::array<std::int64_t, 3>& c) {
  // The narrowing loses nothing: a visited layer lies between the sweep's start and an end that
  // came from floor_cell, so it fits an i32.
  return voxels.blocking(static_cast<std::int32_t>(c[0]), static_cast<std::int32_t>(c[1]),
                         static_cast<std::int32_t>(c[2]));
}

float gait_speed(const MoveTuning& t, Gait gait) {
  switch (gait) {
    case Gait::Sprint:
      return t.sprint_speed;
    case Gait::Sneak:
      return t.sneak_speed;
    case Gait::Walk:
      break;
  }
  return t.walk_speed;
}

/// The friction of the ground under the centre of the feet: 1 unless a listed, present,
/// non-passable material is there.
float ground_friction(const Voxels& voxels, const Vec3& pos) {
  if (voxels.friction.empty()) return 1.0f;
  // Only the cell under the centre counts, so a body held up by just the rim of its box gets 1
  // even when the cell carrying it is slippery.
  const std::optional<MaterialId> m =
      voxels.material(floor_cell(pos[0]), floor_cell(pos[1] - kFootProbe), floor_cell(pos[2]));
  if (!m || voxels.passes(*m)) return 1.0f;
  return voxels.friction_of(*m);
}

}  // namespace

// Scales in place, so calls compound: a factor of 2 applied twice gives 4. Flying speeds up too,
// because fly_drive builds on these fields; the swimming values do not change.
void MoveTuning::scale_pace(float factor) {
  walk_speed *= factor;
  sprint_speed *= factor;
  sneak_speed *= factor;
  walk_accel *= factor;
  sprint_accel *= factor;
  air_accel *= factor;
}

std::int32_t floor_cell(float v) {
  return saturating_floor(v);
}

std::string debug_string(const Aabb& box) {
  return fmt::format("Aabb {{ min: {}, max: {} }}", vec_text(box.min), vec_text(box.max));
}

std::string debug_string(const Shape& shape) {
  return fmt::format("Shape {{ width: {}, height: {} }}", debug_float_text(shape.width),
                     debug_float_text(shape.height));
}

Aabb body_box(const Vec3& pos, float width, float height) {
  const float half = width / 2.0f;
  return {{pos[0] - half, pos[1], pos[2] - half}, {pos[0] + half, pos[1] + height, pos[2] + half}};
}

// Walks the cell layers ahead of the leading face and stops at the first that blocks. With a max x
// of 1.8 and d = 0.5, layer 2 is tested; if it blocks, the box may move 2 - 1.8 - 2^-10, about
// 0.199.
Sweep sweep(const Voxels& voxels, const Aabb& box, int axis, float d) {
  if (d == 0.0f) return {false, 0.0f};
  const int u = kCrossAxes[static_cast<std::size_t>(axis)][0];
  const int v = kCrossAxes[static_cast<std::size_t>(axis)][1];
  const std::int64_t u0 = floor_cell(box.min[u]), u1 = floor_cell(box.max[u] - kEdge);
  const std::int64_t v0 = floor_cell(box.min[v]), v1 = floor_cell(box.max[v] - kEdge);
  // A box without extent across the axis covers no cells, so nothing can block it.
  if (u1 < u0 || v1 < v0) return {false, d};

  const auto layer_blocks = [&](std::int64_t layer) {
    std::array<std::int64_t, 3> c{};
    c[static_cast<std::size_t>(axis)] = layer;
    for (std::int64_t a = u0; a <= u1; ++a) {
      c[static_cast<std::size_t>(u)] = a;
      for (std::int64_t b = v0; b <= v1; ++b) {
        c[static_cast<std::size_t>(v)] = b;
        if (blocking_at(voxels, c)) return true;
      }
    }
    return false;
  };

  const float lo = box.min[axis];
  const float hi = box.max[axis];
  if (d > 0.0f) {
    // Starts one layer beyond the cells the box already occupies, so a body stuck inside a
    // blocking cell can still move out. The sum is widened first because floor_cell may return the
    // largest i32.
    const std::int64_t first = static_cast<std::int64_t>(floor_cell(hi - kEdge)) + 1;
    const std::int64_t last = floor_cell(hi + d - kEdge);
    for (std::int64_t layer = first; layer <= last; ++layer) {
      if (layer_blocks(layer)) {
        // A face already closer than kEdge to the layer would give a negative distance; the clamp
        // keeps a blocked move from pushing the box backwards.
        return {true, std::max(0.0f, static_cast<float>(layer) - hi - kEdge)};
      }
    }
  } else {
    const std::int64_t first = static_cast<std::int64_t>(floor_cell(lo)) - 1;
    const std::int64_t last = floor_cell(lo + d);
    for (std::int64_t layer = first; layer >= last; --layer) {
      if (layer_blocks(layer)) {
        return {true, std::min(0.0f, static_cast<float>(layer + 1) - lo + kEdge)};
      }
    }
  }
  return {false, d};
}

bool standing_on_ground_shaped(const Voxels& voxels, const Vec3& pos, float width) {
  const float half = width / 2.0f;
  const std::int64_t x0 = floor_cell(pos[0] - half), x1 = floor_cell(pos[0] + half - kEdge);
  const std::int64_t z0 = floor_cell(pos[2] - half), z1 = floor_cell(pos[2] + half - kEdge);
  // A landed body rests kEdge above the surface, and the probe reaches twice that far. Feet at
  // 1.00098 probe 0.99902, which is cell 0, the one carrying them.
  const std::int32_t y = floor_cell(pos[1] - kFootProbe);
  for (std::int64_t z = z0; z <= z1; ++z) {
    for (std::int64_t x = x0; x <= x1; ++x) {
      if (voxels.blocking(static_cast<std::int32_t>(x), y, static_cast<std::int32_t>(z))) {
        return true;
      }
    }
  }
  return false;
}

void resolve_horizontal(const Voxels& voxels, Body& body, int axis, const StepRules& rules) {
  const auto a = static_cast<std::size_t>(axis);
  const float d = body.vel[a];
  if (d == 0.0f) return;
  const Aabb box = body_box(body.pos, rules.width, rules.height);
  const Sweep s = sweep(voxels, box, axis, d);

  if (rules.edge_guard) {
    // The probe is a player's width whatever the body's: sneaking is a player's move.
    constexpr float kProbeWidth = kPlayerShape.width;
    const auto stands_at = [&](float offset) {
      Vec3 probe = body.pos;
      probe[a] += offset;
      return standing_on_ground_shaped(voxels, probe, kProbeWidth);
    };
    // Only the end point of the allowed move is tested. If it has support, the normal rules below
    // apply.
    if (!stands_at(s.allowed)) {
      // Bisects for the farthest supported offset, to a sixteenth of the allowed move. With 0.16
      // allowed and support up to 0.105, it accepts 0.08, rejects 0.12, accepts 0.10 and rejects
      // 0.11, so the body moves 0.10.
      float step = s.allowed / 2.0f;
      float best = step;
      if (!stands_at(best)) best = 0.0f;
      for (int i = 0; i < 3; ++i) {
        step = step / 2.0f;
        const float candidate = best + step;
        if (stands_at(candidate)) best = candidate;
      }
      body.pos[a] += best;
      body.vel[a] = 0.0f;
      return;
    }
  }

  if (!s.hit) {
    body.pos[a] += d;
    return;
  }
  if (rules.can_step) {
    const float rise = rules.tuning.step_height;
    Aabb raised = box;
    raised.min[1] += rise;
    raised.max[1] += rise;
    // Both sweeps are needed: the upward one finds a ceiling over the body, which the raised
    // forward sweep would miss since it skips the layers the box already occupies.
    if (!sweep(voxels, box, 1, rise).hit && !sweep(voxels, raised, axis, d).hit) {
      body.pos[1] += rise;
      body.pos[a] += d;
      return;
    }
  }
  body.pos[a] += s.allowed;
  // When the velocity is kept, a body jumping against a ledge still pushes forward and can pass
  // once it is high enough.
  if (rules.stop_on_hit) body.vel[a] = 0.0f;
}

namespace {

/// How the horizontal velocity follows the walk intent this tick.
struct Drive {
  float keep = 0.0f;   // share of the velocity kept
  float accel = 0.0f;  // added towards the walk direction
  float cap = 0.0f;    // the horizontal speed limit
};

/// Flying: the vertical velocity follows jump and sneak directly.
Drive fly_drive(Body& body, const Intent& intent, const MoveTuning& t, float speed) {
  // Jump wins over sneak, and with neither the body hovers because gravity is not applied. At
  // walking pace the climb is 0.645 × 2.5 = 1.6125 cells per tick.
  if (intent.jump) {
    body.vel[1] = speed * t.fly_factor;
  } else if (intent.gait == Gait::Sneak) {
    body.vel[1] = -t.sneak_speed * t.fly_factor;
  } else {
    body.vel[1] = 0.0f;
  }
  Drive d;
  d.cap = speed * t.fly_factor;
  d.accel = (intent.gait == Gait::Sprint ? t.sprint_accel : t.walk_accel) * t.fly_factor;
  d.keep = t.ground_keep;
  return d;
}

/// The vertical velocity in a fluid `s` deep (0 to 1): buoyancy, swimming up or sinking.
float swim_vertical(const Voxels& voxels, const Body& body, const Intent& intent,
                    const MoveTuning& t, const Aabb& start_box, float s) {
  // With buoyancy 1.25 the pull vanishes at s = 0.8 and turns upward beyond it: fully submerged, g
  // is -0.25 × 0.24 = -0.06.
  const float g = (1.0f - t.buoyancy * s) * t.gravity;
  float v = body.vel[1] - g;
  if (intent.jump) {
    v = (v + t.swim_lift * s) * (1.0f + (t.fluid_keep - 1.0f) * s);
    const Vec3 head{(start_box.min[0] + start_box.max[0]) * 0.5f, start_box.max[1] - kEdge,
                    (start_box.min[2] + start_box.max[2]) * 0.5f};
    // Lifts a slower body to the surface jump speed once no fluid is found just under the top of
    // its box; a faster rise is left alone.
    if (swim::fluid_at(voxels, head) == 0 && v < t.surface_jump) v = t.surface_jump;
  } else {
    if (intent.gait == Gait::Sneak) v -= t.sneak_sink * s;
    v = v * (1.0f + (t.fluid_keep - 1.0f) * s);
  }
  // Limits sinking only, blending the two caps: half submerged gives 11.76 - 10.86 × 0.5 = 6.33.
  return std::max(v, -(t.max_fall + (t.fluid_max_fall - t.max_fall) * s));
}

/// Walking: jumping, swimming or falling, then ground or air control.
Drive walk_drive(const Voxels& voxels, Body& body, const Intent& intent, const MoveTuning& t,
                 float speed, const Aabb& start_box, float submerged, bool grounded,
                 std::uint8_t cooldown_before) {
  // Tests the count from before this tick's decrement. A jump that sets 20 leaves 1 to be read 20
  // ticks later, which is when the next jump is allowed. Gravity is skipped on the jump tick.
  if (intent.jump && grounded && cooldown_before < 2) {
    body.vel[1] = t.jump_speed;
    body.cooldown = t.jump_cooldown;
  } else if (submerged > 0.0f) {
    body.vel[1] = swim_vertical(voxels, body, intent, t, start_box, submerged);
  } else {
    body.vel[1] -= t.gravity;
    body.vel[1] = std::max(body.vel[1], -t.max_fall);
  }
  Drive d;
  d.cap = speed;
  if (grounded) {
    d.keep = t.ground_keep;
    d.accel = intent.gait == Gait::Sprint ? t.sprint_accel : t.walk_accel;
    const float f = ground_friction(voxels, body.pos);
    if (f != 1.0f) {
      d.accel *= f;
      // Friction scales the share lost, not the share kept: f = 0.1 turns a keep of 0.7 into 1 -
      // 0.3 × 0.1 = 0.97, so the body slides on.
      d.keep = 1.0f - (1.0f - t.ground_keep) * f;
    }
  } else {
    d.keep = t.air_keep;
    d.accel = t.air_accel;
  }
  return d;
}

/// Accelerates the horizontal velocity towards the walk direction, within the cap.
void drive_horizontal(Body& body, const Intent& intent, const Drive& d) {
  float dir_x = 0.0f;
  float dir_z = 0.0f;
  const float wish2 = intent.walk[0] * intent.walk[0] + intent.walk[1] * intent.walk[1];
  if (wish2 > 0.0f) {
    const float len = std::sqrt(wish2);
    dir_x = intent.walk[0] / len;
    dir_z = intent.walk[1] / len;
  }
  // The acceleration is added before the keep factor, so walking on plain ground settles at 0.7 ×
  // 0.27643 / 0.3 = 0.645, the walking cap itself.
  body.vel[0] = d.keep * (body.vel[0] + d.accel * dir_x);
  body.vel[2] = d.keep * (body.vel[2] + d.accel * dir_z);
  const float speed2 = body.vel[0] * body.vel[0] + body.vel[2] * body.vel[2];
  // Scaling both components preserves the direction. A lower cap takes effect at once, with no
  // gradual slowing.
  if (d.cap * d.cap < speed2) {
    const float scale = d.cap / std::sqrt(speed2);
    body.vel[0] *= scale;
    body.vel[2] *= scale;
  }
}

/// Moves along y as far as the voxels allow; lands or leaves the ground.
void move_vertical(const Voxels& voxels, Body& body, float width, float height) {
  // A zero sweep reports no hit, which would clear on_ground for a resting body, so support is
  // probed instead.
  if (body.vel[1] == 0.0f) {
    body.on_ground = standing_on_ground_shaped(voxels, body.pos, width);
    return;
  }
  const Sweep s = sweep(voxels, body_box(body.pos, width, height), 1, body.vel[1]);
  body.pos[1] += s.allowed;
  if (s.hit) {
    // Hitting a ceiling also stops the body, but only a downward hit counts as landing.
    body.on_ground = body.vel[1] < 0.0f;
    body.vel[1] = 0.0f;
  } else {
    body.on_ground = false;
  }
}

/// A grounded body that walked off a step down snaps onto it, unless the ground ahead
/// rises again, where it keeps its height.
void snap_down(const Voxels& voxels, Body& body, const MoveTuning& t, float width, float height,
               float start_y) {
  const Sweep down = sweep(voxels, body_box(body.pos, width, height), 1, -t.step_height);
  // Nothing within step_height below means a real drop, so the body goes on falling.
  if (!down.hit) return;
  const float horizontal = std::sqrt(body.vel[0] * body.vel[0] + body.vel[2] * body.vel[2]);
  if (horizontal == 0.0f) {
    body.pos[1] += down.allowed;
  } else {
    // Scales the velocity to one body width: (0.3, 0.4) with width 1.8 gives a probe (1.08, 1.44)
    // ahead.
    const float ahead = width / horizontal;
    const Vec3 probe{body.pos[0] + body.vel[0] * ahead, body.pos[1],
                     body.pos[2] + body.vel[2] * ahead};
    if (standing_on_ground_shaped(voxels, probe, width)) {
      // Undoes this tick's fall, as far as the space above allows, so a narrow dip is crossed
      // level. The body then counts as grounded even over the gap.
      const float back = start_y - body.pos[1];
      if (back > 0.0f) {
        body.pos[1] += sweep(voxels, body_box(body.pos, width, height), 1, back).allowed;
      }
    } else {
      body.pos[1] += down.allowed;
    }
  }
  body.on_ground = true;
  body.vel[1] = 0.0f;
}

}  // namespace

Body step_shaped(const Voxels& voxels, Body body, const Intent& intent, const MoveTuning& t,
                 float width, float height) {
  const float start_y = body.pos[1];
  const std::uint8_t cooldown_before = body.cooldown;
  if (body.cooldown != 0) --body.cooldown;
  const bool grounded = body.on_ground;

  const Aabb start_box = body_box(body.pos, width, height);
  const float submerged = swim::submersion(voxels, start_box);
  const float speed = gait_speed(t, intent.gait);

  Drive d = intent.fly ? fly_drive(body, intent, t, speed)
                       : walk_drive(voxels, body, intent, t, speed, start_box, submerged, grounded,
                                    cooldown_before);
  // Taken before the moves because move_vertical zeroes the velocity on a hit; otherwise a jump
  // stopped by a low ceiling would look like a fall and be snapped down.
  const float vel_y_set = body.vel[1];

  // Blends linearly by depth, for flying as well: half submerged, a walking cap of 0.645 becomes
  // 0.4725.
  if (submerged > 0.0f) {
    d.keep += (t.fluid_keep - d.keep) * submerged;
    d.cap += (t.swim_speed - d.cap) * submerged;
    d.accel += (t.swim_accel - d.accel) * submerged;
  }
  drive_horizontal(body, intent, d);

  StepRules rules;
  rules.width = width;
  rules.height = height;
  rules.tuning = t;
  // The rules use the grounded state from the start of the tick, so the z move may still climb
  // after the y move has left the ground.
  rules.can_step = grounded;
  rules.stop_on_hit = grounded && body.vel[1] <= 0.0f;
  rules.edge_guard = grounded && intent.gait == Gait::Sneak;

  resolve_horizontal(voxels, body, 0, rules);
  move_vertical(voxels, body, width, height);
  resolve_horizontal(voxels, body, 2, rules);

  if (vel_y_set <= 0.0f && grounded && !body.on_ground) {
    snap_down(voxels, body, t, width, height, start_y);
  }
  return body;
}

}  // namespace orrvik_core::phys
