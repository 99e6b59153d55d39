#include "client/app/targeting.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "client/app/app.h"
#include "core/ent/store.h"
#include "core/phys/ray.h"
#include "core/phys/voxels.h"

namespace client::app {
namespace {

namespace phys = orrvik_core::phys;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::SubNodePos;
using phys::Vec3;

/// The f32 epsilon: a direction component this small runs parallel to a slab.
constexpr float kParallel = 1.1920929e-7f;
/// Half a block, in cells.
constexpr float kHalfBlock = 1.5f;

const std::set<MaterialId>& whole_of(const Aim& aim) {
  static const std::set<MaterialId> none;
  return aim.whole == nullptr ? none : *aim.whole;
}

const orrvik_core::Chunk* chunk_of(const Aim& aim, const SubNodePos& cell) {
  return aim.chunks == nullptr ? nullptr : aim.chunks->chunk(cell.chunk());
}

/// The material of a world cell, or nothing when its chunk is not held.
std::optional<MaterialId> material_at(const Aim& aim, const SubNodePos& cell) {
  const orrvik_core::Chunk* chunk = chunk_of(aim, cell);
  if (chunk == nullptr) return std::nullopt;
  return chunk->get_subnode(cell);
}

/// First cell of `cell`'s block on one axis (wrapping, so that no coordinate overflows).
std::int32_t block_start(std::int32_t v) {
  return orrvik_core::wrapping_add(v, -orrvik_core::floor_mod(v, 3));
}

/// The 27 cells of `cell`'s block, y outermost, then z, then x.
std::array<SubNodePos, 27> block_cells(const SubNodePos& cell) {
  const SubNodePos first{block_start(cell.x), block_start(cell.y), block_start(cell.z)};
  std::array<SubNodePos, 27> cells{};
  std::size_t i = 0;
  for (std::int32_t y = 0; y < 3; ++y) {
    for (std::int32_t z = 0; z < 3; ++z) {
      for (std::int32_t x = 0; x < 3; ++x) {
        cells[i++] = {orrvik_core::wrapping_add(first.x, x), orrvik_core::wrapping_add(first.y, y),
                      orrvik_core::wrapping_add(first.z, z)};
      }
    }
  }
  return cells;
}

/// How far along the view ray (from the body's eye, at any distance ahead) it enters
/// `cell`'s block: 0 with the eye inside it; nothing when the ray passes the block by.
std::optional<float> view_enters_block(const Aim& aim, const SubNodePos& cell) {
  const Vec3 eye = eye_of(*aim.body, aim.yaw);
  const Vec3 d = view_direction(aim.yaw, aim.pitch);
  const std::array<std::int32_t, 3> first{block_start(cell.x), block_start(cell.y),
                                          block_start(cell.z)};
  const std::array<std::int32_t, 3> origin{aim.body->chunk.x, aim.body->chunk.y, aim.body->chunk.z};
  float t_min = 0.0f;
  float t_max = std::numeric_limits<float>::infinity();
  for (std::size_t a = 0; a < 3; ++a) {
    const std::int64_t local = std::int64_t{first[a]} - std::int64_t{origin[a]} * 48;
    const float centre = static_cast<float>(local) + kHalfBlock - eye[a];
    if (std::fabs(d[a]) <= kParallel) {
      if (std::fabs(centre) > kHalfBlock) return std::nullopt;
      continue;
    }
    const float t1 = (centre - kHalfBlock) / d[a];
    const float t2 = (centre + kHalfBlock) / d[a];
    t_min = std::max(t_min, std::min(t1, t2));
    t_max = std::min(t_max, std::max(t1, t2));
  }
  if (!(t_max >= t_min)) return std::nullopt;
  return t_min;
}

/// True when the view ray reaches `cell`'s block with nothing solid outside the block in
/// front of it: the ray may pass through the block's emptied cells, not through a wall.
bool view_reaches_block(const Aim& aim, const SubNodePos& cell) {
  const std::optional<float> entry = view_enters_block(aim, cell);
  if (!entry) return false;
  // A block hidden behind another cell is not what the player sees: held on, it would be
  // outlined and dug while a place goes against the nearer cell.
  const phys::Voxels cells(aim.chunks, aim.body->chunk);
  const auto first = phys::ray::cast(cells, eye_of(*aim.body, aim.yaw),
                                     view_direction(aim.yaw, aim.pitch), *entry);
  return !first || world_cell(aim.body->chunk, first->cell).block() == cell.block();
}

}  // namespace

SubNodePos world_cell(const ChunkPos& origin, const std::array<std::int32_t, 3>& local) {
  const auto axis = [](std::int32_t chunk, std::int32_t cell) {
    return orrvik_core::wrapping_add(
        static_cast<std::int32_t>(static_cast<std::uint32_t>(chunk) * 48u), cell);
  };
  return {axis(origin.x, local[0]), axis(origin.y, local[1]), axis(origin.z, local[2])};
}

Vec3 eye_of(const predict::Predictor& body, float yaw) {
  Vec3 eye{body.position[0], body.position[1] + kEyeHeight, body.position[2]};
  if (body.riding) {
    const Vec3 seat = orrvik_core::ent::mount::seat_offset(
        Vec3{body.riding->seat[0], body.riding->seat[1], body.riding->seat[2]}, -yaw);
    for (std::size_t a = 0; a < 3; ++a) eye[a] += seat[a];
  }
  return eye;
}

Vec3 view_direction(float yaw, float pitch) {
  const Vec3 d{-std::sin(yaw) * std::cos(pitch), std::sin(pitch), std::cos(yaw) * std::cos(pitch)};
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!(length > 0.0f)) return d;
  return {d[0] / length, d[1] / length, d[2] / length};
}

std::optional<Hit> looking_at(const Aim& aim) {
  if (aim.body == nullptr) return std::nullopt;
  const Vec3 d = view_direction(aim.yaw, aim.pitch);
  if (!(d[0] * d[0] + d[1] * d[1] + d[2] * d[2] > 0.0f)) return std::nullopt;
  // Cells of chunks that are not held stop the ray like solid ones, so the view never
  // reaches into unloaded space; which chunks were missing is of no use here.
  const phys::Voxels cells(aim.chunks, aim.body->chunk);
  const auto hit = phys::ray::cast(cells, eye_of(*aim.body, aim.yaw), d, kReach);
  if (!hit) return std::nullopt;
  return Hit{hit->cell, hit->axis, hit->normal};
}

bool locks_onto(const Aim& aim, const SubNodePos& cell) {
  if (aim.held_tool >= aim.tools.size()) return true;
  if (aim.tools[aim.held_tool].brush != kSubnodeBrush) return true;
  const std::set<MaterialId>& whole = whole_of(aim);
  if (whole.empty()) return false;
  const std::optional<MaterialId> m = material_at(aim, cell);
  return m && whole.contains(*m);
}

bool block_has_material(const Aim& aim, const SubNodePos& cell) {
  if (aim.body == nullptr) return false;
  for (const SubNodePos& c : block_cells(cell)) {
    const std::optional<MaterialId> m = material_at(aim, c);
    if (m && *m != orrvik_core::material::kAir) return true;
  }
  return false;
}

std::optional<SubNodePos> held_dig_target(const Aim& aim) {
  if (aim.dig_target && aim.body != nullptr && locks_onto(aim, *aim.dig_target) &&
      block_has_material(aim, *aim.dig_target) && view_reaches_block(aim, *aim.dig_target)) {
    return aim.dig_target;
  }
  const std::optional<Hit> hit = looking_at(aim);
  if (!hit) return std::nullopt;
  return world_cell(aim.body->chunk, hit->cell);
}

std::vector<SubNodePos> selection(const Aim& aim) {
  const std::optional<SubNodePos> target = held_dig_target(aim);
  if (!target) return {};
  const orrvik_core::Chunk* chunk = chunk_of(aim, *target);
  if (chunk == nullptr || !locks_onto(aim, *target)) return {*target};
  std::vector<SubNodePos> cells = outline_of(*chunk, *target, whole_of(aim));
  if (cells.empty()) cells.push_back(*target);
  return cells;
}

std::vector<SubNodePos> outline_of(const orrvik_core::Chunk& chunk, const SubNodePos& target,
                                   const std::set<MaterialId>& whole) {
  const std::optional<MaterialId> m = chunk.get_subnode(target);
  const bool target_whole = m && whole.contains(*m);
  std::vector<SubNodePos> cells;
  cells.reserve(27);
  for (const SubNodePos& c : block_cells(target)) {
    const std::optional<MaterialId> here = chunk.get_subnode(c);
    if (!here || *here == orrvik_core::material::kAir) continue;
    if (target_whole ? *here == *m : !whole.contains(*here)) cells.push_back(c);
  }
  return cells;
}

namespace {

/// What targeting reads of the session.
Aim aim_of(const App& app) {
  return Aim{.chunks = &app.chunks,
             .body = app.predictor ? &*app.predictor : nullptr,
             .yaw = app.yaw,
             .pitch = app.pitch,
             .tools = app.tools,
             .held_tool = app.held_tool,
             .whole = &app.block_models.whole,
             .dig_target = app.dig_target};
}

}  // namespace

std::optional<Hit> App::looking_at() const {
  return app::looking_at(aim_of(*this));
}

bool App::locks_onto(const SubNodePos& cell) const {
  return app::locks_onto(aim_of(*this), cell);
}

bool App::block_has_material(const SubNodePos& cell) const {
  return app::block_has_material(aim_of(*this), cell);
}

std::optional<SubNodePos> App::held_dig_target() const {
  return app::held_dig_target(aim_of(*this));
}

std::vector<SubNodePos> App::selection() const {
  return app::selection(aim_of(*this));
}

}  // namespace client::app
