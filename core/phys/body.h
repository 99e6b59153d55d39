// Body physics: upright boxes that walk, swim and fly against the voxel world, one tick
// at a time. Client prediction and the server run this same code and must agree bit for
// bit, so every constant, comparison and evaluation order here is part of the contract.
//
// Units: positions and lengths in cells (3 per block), velocities in cells per tick,
// time in ticks of 50 ms. Single-precision throughout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "core/base/fields.h"

namespace orrvik_core::phys {

class Voxels;

/// Three floats: a position, a velocity or an extent per axis (x, y, z).
using Vec3 = std::array<float, 3>;

/// 2^-10: how far short of a blocking face a moved box stops, and the margin by which a
/// box whose face lies on a cell boundary does not reach into the next cell.
inline constexpr float kEdge = 0.0009765625f;
/// 2^-9: how far below the feet the ground is looked for.
inline constexpr float kFootProbe = 0.001953125f;

/// floor(v) as an i32 that saturates: above 2147483520.0 gives the largest i32, below
/// the smallest gives the smallest, NaN gives 0.
std::int32_t floor_cell(float v);

/// An axis-aligned box in cells. It covers, per axis, the cells floor(min) to
/// floor(max - 2^-10).
struct Aabb {
  Vec3 min{};  // lowest corner
  Vec3 max{};  // highest corner

  bool operator==(const Aabb&) const = default;
};


/// "Aabb { min: [..], max: [..] }".
std::string debug_string(const Aabb& box);

/// A body's size in cells.
struct Shape {
  float width = 0;   // along x and z; the feet point is the centre of the base
  float height = 0;  // along y, from the feet up

  static constexpr Fields<&Shape::width, &Shape::height> fields{};
  bool operator==(const Shape&) const = default;
};

/// "Shape { width: .., height: .. }".
std::string debug_string(const Shape& shape);

/// A player's body: 0.6 × 1.8 blocks.
inline constexpr Shape kPlayerShape{1.8f, 5.4f};
/// A player's eye above the feet, in cells (1.62 blocks): where the view, the aim and the
/// reach start, on the client and the server alike.
inline constexpr float kPlayerEyeHeight = 4.86f;

/// The box of a body of `width` and `height` whose feet centre is at `pos`.
Aabb body_box(const Vec3& pos, float width, float height);

/// How a body moves on its own feet.
enum class Gait : std::uint8_t {
  Walk = 0,
  Sprint = 1,
  Sneak = 2,
};

/// One tick of wanted movement.
struct Intent {
  std::array<float, 2> walk{};  // wished horizontal direction (x, z); only its direction counts
  Gait gait = Gait::Walk;       // speed class
  bool jump = false;            // jump, swim up, or fly up
  bool fly = false;             // fly instead of walking

  bool operator==(const Intent&) const = default;
};

/// The intent of a body that wants nothing.
inline constexpr Intent kRestingIntent{};

/// The moving state of a body.
struct Body {
  Vec3 pos{};               // feet centre, cells, relative to the origin chunk of the step
  Vec3 vel{};               // cells per tick
  std::uint8_t cooldown{};  // ticks until a ground jump is allowed again
  bool on_ground = false;   // resting on something after the last step

  bool operator==(const Body&) const = default;
};

/// The constants of movement. Callers may scale a copy per body before stepping.
struct MoveTuning {
  float gravity = 0.24f;            // vertical speed lost per tick in air
  float max_fall = 11.76f;          // fastest fall in air
  float jump_speed = 1.3416408f;    // vertical speed of a ground jump
  float walk_speed = 0.64500004f;   // horizontal cap, walking
  float sprint_speed = 0.84f;       // horizontal cap, sprinting
  float sneak_speed = 0.195f;       // horizontal cap, sneaking
  float fly_factor = 2.5f;          // multiplies speed and acceleration when flying
  float ground_keep = 0.7f;         // share of horizontal velocity kept per tick on ground
  float air_keep = 0.91f;           // share kept per tick in air
  float walk_accel = 0.27642858f;   // ground acceleration, walk and sneak
  float sprint_accel = 0.36f;       // ground acceleration, sprint
  float air_accel = 0.06f;          // acceleration in air
  float step_height = 1.0f;         // highest ledge climbed, deepest drop snapped down
  float buoyancy = 1.25f;           // gravity × (1 - buoyancy × submersion)
  float fluid_keep = 0.8f;          // share of velocity kept per tick fully submerged
  float swim_lift = 0.03375f;       // upward push per tick with jump held, × submersion
  float sneak_sink = 0.135f;        // downward push per tick sneaking in fluid, × submersion
  float swim_speed = 0.3f;          // horizontal cap fully submerged
  float swim_accel = 0.075f;        // horizontal acceleration fully submerged
  float fluid_max_fall = 0.9f;      // fastest sinking fully submerged
  float surface_jump = 1.0733126f;  // vertical speed with jump held and the head out
  std::uint8_t jump_cooldown = 20;  // ticks set after a ground jump

  /// Multiplies the three gait speeds and the three accelerations by `factor` (a body's
  /// speed multiplier); everything else is kept.
  void scale_pace(float factor);

  bool operator==(const MoveTuning&) const = default;
};

/// What one horizontal resolution may do.
struct StepRules {
  float width = 0;           // body width, cells
  float height = 0;          // body height, cells
  MoveTuning tuning;         // read for `step_height`
  bool can_step = false;     // may climb a ledge of up to `step_height`
  bool stop_on_hit = false;  // zero the velocity component on a hit
  bool edge_guard = false;   // do not walk off an edge (sneaking on ground)
};

/// The result of a sweep: whether something blocked, and how far the box may move.
struct Sweep {
  bool hit = false;   // a blocking cell was met
  float allowed = 0;  // signed distance the box may move (d itself when nothing blocks)
};

/// Moves box `box` along `axis` (0 x, 1 y, 2 z) by the signed distance `d` and reports
/// where blocking cells stop it: 2^-10 short of the first blocking layer.
Sweep sweep(const Voxels& voxels, const Aabb& box, int axis, float d);

/// Moves `body` along `axis` (0 or 2) by its velocity component under `rules`: climbing a
/// ledge, clamping at walls and guarding edges as the rules allow.
void resolve_horizontal(const Voxels& voxels, Body& body, int axis, const StepRules& rules);

/// True when a blocking cell lies directly under feet `pos` of a body of `width`.
bool standing_on_ground_shaped(const Voxels& voxels, const Vec3& pos, float width);

/// The body after one tick of `intent` under `tuning`, for a body of `width` × `height`.
/// Allocates nothing (the missing-chunk list of `voxels` is fixed-size).
Body step_shaped(const Voxels& voxels, Body body, const Intent& intent, const MoveTuning& tuning,
                 float width, float height);

}  // namespace orrvik_core::phys
