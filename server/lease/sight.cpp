// What a player aims at, and the read-only sight queries of the lent World: line of
// sight, one block's content, the first surface down a column, a player's target and look
// direction. Positions inside the casts are f32 cells relative to one origin chunk.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <variant>

#include "core/base/log.h"
#include "core/world/block.h"
#include "core/world/chunk.h"
#include "core/base/trig.h"
#include "core/phys/body.h"
#include "core/phys/ray.h"
#include "core/phys/voxels.h"
#include "core/world/sight.h"
#include "server/fluid/ponds.h"
#include "server/lease/lease.h"
#include "server/lease/view.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::lease {
namespace {

namespace sight = orrvik_core::sight;
namespace trig = orrvik_core::detgen::trig;
using orrvik_core::phys::Vec3;

// The eye sits this far above the feet; looking_at adds it to the feet's second coordinate only.
constexpr float kSightEyeHeight = orrvik_core::phys::kPlayerEyeHeight;
// Upper limit on the blocks one surface scan visits, whatever depth the caller asks for, since the
// scan runs with the lent World locked.
constexpr std::uint32_t kSurfaceDepth = 256;
constexpr float kZeroLength = 1.1920929e-7f;
// One bit for each of a block's 27 cells, bits 0 to 26, so a full block and a mixed one report
// occupancy in the same form.
constexpr std::uint32_t kWholeMask = 0x7FFFFFF;

// Entry distance of the ray from `eye` along `dir` into the box, by the slab method.
std::optional<float> slab(const Vec3& eye, const Vec3& dir, const Vec3& min, const Vec3& max) {
  // Starting at 0 rather than at minus infinity makes an eye inside the box give distance 0 and
  // rejects a box behind it. With the eye at 0, direction -1 and a box from 2 to 3, the crossings
  // are -3 and -2, so high falls below low and the result is none.
  float low = 0.0f;
  float high = std::numeric_limits<float>::max();
  for (std::size_t a = 0; a < 3; ++a) {
    // A ray parallel to this pair of faces never crosses them, and dividing by 0 could give NaN
    // for an eye exactly on a face. The axis then only decides whether the eye lies between the
    // faces, bounds included.
    if (dir[a] == 0.0f) {
      if (eye[a] < min[a] || eye[a] > max[a]) return std::nullopt;
      continue;
    }
    float t1 = (min[a] - eye[a]) / dir[a];
    float t2 = (max[a] - eye[a]) / dir[a];
    // A negative direction component meets the max face first; low needs the nearer crossing and
    // high the farther one.
    if (t1 > t2) std::swap(t1, t2);
    low = std::max(low, t1);
    high = std::min(high, t2);
    if (low > high) return std::nullopt;
  }
  return low;
}

std::string text_of(const Vec3& v) {
  return std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]);
}

std::string text_of(const ChunkPos& c) {
  return std::to_string(c.x) + "," + std::to_string(c.y) + "," + std::to_string(c.z);
}

struct BlockCandidate {
  orrvik_core::phys::ray::RayHit hit;
  float distance = 0;
};

// The pointer refers into the span given to aim, so a candidate must not outlive that call's
// targets.
struct EntityCandidate {
  const Target* target = nullptr;
  float distance = 0;
};

// The content a surface scan sees in one block: none for an empty block.
struct Filled {
  std::uint32_t occupancy = 0;
  MaterialId material = 0;
};

// Reduces the three ways a block is stored to one occupancy mask and one material. The passable
// ids must be sorted, because they are looked up by binary search.
std::optional<Filled> filled_of(const orrvik_core::BlockView& view,
                                std::span<const MaterialId> passable) {
  const auto passes = [&](MaterialId m) {
    return std::binary_search(passable.begin(), passable.end(), m);
  };
  if (const auto* full = std::get_if<orrvik_core::block::Full>(&view.kind)) {
    if (full->material == orrvik_core::material::kAir) return std::nullopt;
    return Filled{kWholeMask, full->material};
  }
  if (const auto* part = std::get_if<orrvik_core::block::Partial>(&view.kind)) {
    if (part->mask == 0) return std::nullopt;
    return Filled{part->mask, part->material};
  }
  Filled out;
  // A mixed block is named by its first cell, in index order, that is not passable, and by its
  // first filled cell only when all filled cells are passable. With a passable material in cell 0
  // and a solid one in cell 5, the occupancy is 0x21 and the material is the solid one, so a scan
  // that skips passable blocks still stops here.
  std::optional<MaterialId> first_solid;
  std::optional<MaterialId> first_any;
  for (std::uint32_t i = 0; i < 27; ++i) {
    const MaterialId m = view.cell(i);
    if (m == orrvik_core::material::kAir) continue;
    out.occupancy |= 1u << i;
    if (!first_any) first_any = m;
    if (!first_solid && !passes(m)) first_solid = m;
  }
  if (!first_any) return std::nullopt;
  out.material = first_solid.value_or(*first_any);
  return out;
}

}  // namespace

// Facing is in turns, heading first and then pitch: {0, 0} looks along +z, {0.25, 0} along -x and
// {0, 0.25} straight up. The result has length 1 up to rounding, which is what lets slab's result
// be read as a distance in cells.
std::array<float, 3> look_direction(std::array<float, 2> facing) {
  const float a = facing[0] * trig::kTwoPi;
  const float b = facing[1] * trig::kTwoPi;
  const float cb = trig::cos(b);
  return {-trig::sin(a) * cb, trig::sin(b), trig::cos(a) * cb};
}

// Copies what aim needs out of the population, so the choice itself works on plain values. An
// entity without a usable collider is still listed, but aim passes over it.
std::vector<Target> targets_of(const ent::Population& population) {
  std::vector<Target> targets;
  for (const ent::EntityId id : population.entities().ids()) {
    const orrvik_core::ent::Entity* entity = population.get(id);
    if (entity == nullptr) continue;
    Target& target = targets.emplace_back();
    target.id = id.value;
    if (entity->owner) target.owner = entity->owner->uuid;
    target.domain = population.domain_of(id);
    target.chunk = entity->transform.chunk;
    target.position = entity->transform.local;
    if (const auto collider = orrvik_core::ent::usable_collider(*entity)) {
      target.collider = std::array{collider->width, collider->height};
    }
  }
  return targets;
}

// Finds the nearest cell and the nearest entity box separately, then compares their distances.
// Both are measured by slab along the same direction, so the two numbers are comparable.
std::optional<sight::Looked> aim(const world::World& world, std::span<const Target> targets,
                                 const Aimer& aimer) {
  const Vec3 dir = look_direction(aimer.facing);
  const world::Space* space = world.find_space(aimer.domain);
  const SpaceChunks chunks(space);
  const orrvik_core::phys::Voxels cells(&chunks, aimer.origin);

  std::optional<BlockCandidate> block;
  if (const auto hit = orrvik_core::phys::ray::cast(cells, aimer.eye, dir, kAimReach)) {
    const Vec3 min{static_cast<float>(hit->cell[0]), static_cast<float>(hit->cell[1]),
                   static_cast<float>(hit->cell[2])};
    const Vec3 max{min[0] + 1.0f, min[1] + 1.0f, min[2] + 1.0f};
    // The cast found the cell, so the slab meets it; a rounding miss counts as at the eye.
    block = BlockCandidate{*hit, slab(aimer.eye, dir, min, max).value_or(0.0f)};
  }
  // Asked once, so that the text for the trace lines is built only when it will be written.
  const bool tracing = orrvik_core::log::enabled(orrvik_core::log::Level::Trace);
  if (tracing) {
    orrvik_core::log::trace("aim", {{"domain", aimer.domain},
                                    {"origin", text_of(aimer.origin)},
                                    {"feet", text_of(aimer.feet)},
                                    {"eye", text_of(aimer.eye)},
                                    {"direction", text_of(dir)}});
  }

  std::optional<EntityCandidate> entity;
  for (const Target& target : targets) {
    const bool in_domain = target.domain == aimer.domain;
    // Both the aiming player and the owner must be known for this to hold; an entity without an
    // owner can always be aimed at.
    const bool owned = aimer.player && target.owner && *aimer.player == *target.owner;
    if (tracing) {
      orrvik_core::log::trace("aim candidate", {{"id", target.id},
                                                {"in_domain", in_domain},
                                                {"owned", owned},
                                                {"collider", target.collider.has_value()},
                                                {"transform", text_of(target.position)}});
    }
    if (!in_domain || owned || !target.collider) continue;
    Vec3 p{};
    for (std::size_t a = 0; a < 3; ++a) {
      // The chunk difference is taken in 64-bit integers before going to float, so far from the
      // world's origin no precision is lost. A target in chunk 1000002 at local 5, seen from
      // origin chunk 1000000, lies at 2 * 48 + 5 = 101.
      const std::int64_t chunk_a = std::array{target.chunk.x, target.chunk.y, target.chunk.z}[a];
      const std::int64_t origin_a = std::array{aimer.origin.x, aimer.origin.y, aimer.origin.z}[a];
      p[a] = static_cast<float>((chunk_a - origin_a) * 48) + target.position[a];
    }
    const auto [w, h] = *target.collider;
    // The position is the middle of the box's base: half the width to each side, the full height
    // upward.
    const Vec3 min{p[0] - w / 2, p[1], p[2] - w / 2};
    const Vec3 max{p[0] + w / 2, p[1] + h, p[2] + w / 2};
    const std::optional<float> d = slab(aimer.eye, dir, min, max);
    if (tracing) {
      orrvik_core::log::trace("aim candidate's box",
                              {{"id", target.id},
                               {"aabb", text_of(min) + ".." + text_of(max)},
                               {"distance", d ? static_cast<double>(*d) : -1.0}});
    }
    if (!d || *d > kAimReach) continue;
    // Equal distances go to the lower id, so the choice does not depend on the order of the
    // targets.
    if (!entity || *d < entity->distance ||
        (*d == entity->distance && target.id < entity->target->id)) {
      entity = EntityCandidate{&target, *d};
    }
  }

  // On a tie with the cell the entity wins.
  if (entity && (!block || entity->distance <= block->distance)) {
    return sight::Looked{sight::looked::Entity{std::string(aimer.domain), entity->target->id,
                                               entity->target->owner}};
  }
  if (!block) return std::nullopt;
  // Turns a cell relative to the origin chunk into a world cell: chunk -1 and cell 5 give -43. The
  // unsigned arithmetic wraps at the i32 limits, where signed overflow would be undefined.
  const auto world_cell = [](std::int32_t origin, std::int32_t cell) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(origin) * 48u +
                                     static_cast<std::uint32_t>(cell));
  };
  const orrvik_core::SubNodePos at{world_cell(aimer.origin.x, block->hit.cell[0]),
                                   world_cell(aimer.origin.y, block->hit.cell[1]),
                                   world_cell(aimer.origin.z, block->hit.cell[2])};
  const orrvik_core::Chunk* chunk = chunks.chunk(at.chunk());
  if (chunk == nullptr) return std::nullopt;
  const std::optional<MaterialId> material = chunk->get_subnode(at);
  if (!material) return std::nullopt;
  return sight::Looked{sight::looked::Cell{at.x, at.y, at.z, std::string(aimer.domain), *material,
                                           block->hit.normal}};
}

sight::LineOfSight Shared::line_of_sight(std::string_view domain, std::array<double, 3> from,
                                         std::array<double, 3> to) {
  const LentView lent(*lent_world);
  if (lent.world == nullptr) return sight::LineOfSight::NoWorld;
  const SpaceChunks chunks(lent.world->find_space(domain));
  const std::optional<sight::Frame> frame = sight::frame(from, to);
  // Ends that cannot be put in one frame count as blocked, so failure never reads as a free view.
  if (!frame) return sight::LineOfSight::Blocked;
  const Vec3 d{frame->to[0] - frame->from[0], frame->to[1] - frame->from[1],
               frame->to[2] - frame->from[2]};
  const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  // Ends this close together leave no usable direction to cast along, and nothing can stand
  // between them.
  if (length <= kZeroLength) return sight::LineOfSight::Clear;
  const orrvik_core::phys::Voxels cells(&chunks, frame->chunk);
  return orrvik_core::phys::ray::cast(cells, frame->from, d, length) ? sight::LineOfSight::Blocked
                                                                     : sight::LineOfSight::Clear;
}

// A domain without a Space reads as Unloaded, the same as a chunk that is not resident; NoWorld is
// kept for when no World can be read.
sight::Reading Shared::block_at(std::string_view domain, BlockPos pos) {
  const LentView lent(*lent_world);
  if (lent.world == nullptr) return sight::reading::NoWorld{};
  const SpaceChunks chunks(lent.world->find_space(domain));
  const orrvik_core::Chunk* chunk = chunks.chunk(pos.chunk());
  if (chunk == nullptr) return sight::reading::Unloaded{};
  const orrvik_core::BlockView view = *chunk->get_block(pos);
  if (const auto* full = std::get_if<orrvik_core::block::Full>(&view.kind)) {
    // Air is stored as a full block too, so its mask has to be set to 0 here.
    return sight::reading::Block{full->material,
                                 full->material == orrvik_core::material::kAir ? 0 : kWholeMask};
  }
  if (const auto* part = std::get_if<orrvik_core::block::Partial>(&view.kind)) {
    return sight::reading::Block{part->material, part->mask};
  }
  return sight::reading::Mixed{view.cells()};
}

std::optional<sight::Surface> Shared::surface_at(std::string_view domain, std::int32_t x,
                                                 std::int32_t z, std::int32_t from,
                                                 std::uint32_t depth, bool skip_passable,
                                                 bool skip_fluid) {
  const LentView lent(*lent_world);
  if (lent.world == nullptr) return std::nullopt;
  const world::Space* space = lent.world->find_space(domain);

  // The ponds stay read-locked for the whole scan.
  std::optional<orrvik_core::PoisonableRw<fluid::Ponds>::ReadLock> ponds_held;
  // Stays null when fluid is to be skipped, when there are no ponds, when their lock cannot be
  // read or when the domain has no fluid; the scan then sees blocks only.
  const fluid::Fluidics* fluidics = nullptr;
  if (!skip_fluid && ponds) {
    if (auto held = ponds->read()) {
      ponds_held.emplace(std::move(*held));
      fluidics = (*ponds_held)->find(domain);
    }
  }

  const std::uint32_t n = std::min(depth, kSurfaceDepth);
  const std::span<const MaterialId> passable = *passable_ids;
  std::optional<ChunkPos> chunk_pos;
  const orrvik_core::Chunk* chunk = nullptr;
  for (std::uint32_t i = 0; i < n; ++i) {
    // Computed in 64 bits, because a scan starting near the lowest i32 would otherwise overflow.
    const std::int64_t y64 = std::int64_t{from} - i;
    if (y64 < std::numeric_limits<std::int32_t>::min()) break;  // the column ends there
    const BlockPos pos{x, static_cast<std::int32_t>(y64), z};
    // The empty optional differs from any position, so the first block always looks its chunk up;
    // after that only crossing into another chunk does.
    if (chunk_pos != pos.chunk()) {
      chunk_pos = pos.chunk();
      chunk = space == nullptr ? nullptr : SpaceChunks(space).chunk(*chunk_pos);
    }
    // A gap ends the scan with no answer, since a surface found below it might not be the first
    // one.
    if (chunk == nullptr) return std::nullopt;
    const std::optional<Filled> filled = filled_of(*chunk->get_block(pos), passable);
    if (!filled) {
      if (fluidics != nullptr) {
        const orrvik_core::fluid::Fluid word = fluidics->at(pos);
        // Fluid counts only when both the low five bits and the id field are nonzero: 0x21 has 1
        // in each and is reported, 0x20 has an id but low bits of 0 and is passed over.
        if ((word & 0x1F) != 0 && ((word >> 5) & 0xFF) != 0) {
          return sight::Surface{sight::Surface::Kind::Fluid, word, pos.y, 0, 0};
        }
      }
      continue;
    }
    if (skip_passable && std::binary_search(passable.begin(), passable.end(), filled->material)) {
      continue;
    }
    return sight::Surface{sight::Surface::Kind::Solid, 0, pos.y, filled->occupancy,
                          filled->material};
  }
  return std::nullopt;
}

std::optional<sight::Looked> Shared::looking_at(const PlayerUuid& player) {
  if (!players) return std::nullopt;
  Aimer aimer;
  std::string domain;
  {
    // The player's state is copied out and this lock released before the lent World and the
    // population are locked, so looking_at never holds it together with them.
    std::lock_guard held(players->mutex);
    const auto it = players->map.find(player);
    if (it == players->map.end()) return std::nullopt;
    const transport::endpoint::PlayerSim& body = it->second;
    domain = body.domain;
    aimer.origin = body.chunk;
    aimer.feet = body.position;
    aimer.facing = body.look;
  }
  aimer.domain = domain;
  aimer.eye = {aimer.feet[0], aimer.feet[1] + kSightEyeHeight, aimer.feet[2]};
  aimer.player = player;
  const LentView lent(*lent_world);
  if (lent.world == nullptr) return std::nullopt;
  // The same choice a use makes: an entity nearer than any cell wins. A poisoned
  // population leaves the blocks.
  if (population) {
    // The read lock and the temporary target list both last until aim has returned, which its
    // pointers into the list require.
    if (auto held = population->read()) return aim(*lent.world, targets_of(**held), aimer);
  }
  return aim(*lent.world, {}, aimer);
}

// Needs only the player's state, so it answers even when no World is lent.
std::optional<sight::Gaze> Shared::gaze(const PlayerUuid& player) {
  if (!players) return std::nullopt;
  std::lock_guard held(players->mutex);
  const auto it = players->map.find(player);
  if (it == players->map.end()) return std::nullopt;
  return sight::Gaze{it->second.domain, look_direction(it->second.look)};
}

}  // namespace orrvik_server::lease
