// The tick's "players" phase: the server's authority over player bodies. Crowded bodies
// are pushed apart, every body takes one physics step with its player's input, chunks the
// bodies ran into are reloaded, and bodies that appeared or vanished become joins (stored
// inventory restored) and leaves (leave hook, inventory saved).
#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/base/coord_text.h"
#include "core/phys/body.h"
#include "core/phys/crowd.h"
#include "core/phys/swim.h"
#include "core/phys/voxels.h"
#include "server/adapters/screens.h"
#include "server/containers/shared.h"
#include "server/ent/population.h"
#include "server/ent/mount.h"
#include "server/endpoint/fatal.h"
#include "server/tick/context.h"
#include "server/tick/players.h"
#include "server/endpoint/shared.h"

namespace orrvik_server::tick {

namespace {

namespace ep = transport::endpoint;
namespace log = orrvik_core::log;
namespace phys = orrvik_core::phys;

/// Chunks a body may hold in its origin, per axis.
constexpr std::int64_t kLowestOrigin = -3750;
constexpr std::int64_t kHighestOrigin = 3749;
/// Squares of a tenth of the walking speed and of the walking speed (0.645 cells a tick).
constexpr float kStillSquared = 0.0041602505f;
constexpr float kRunningSquared = 0.41602504f;
/// Ticks after a punch during which a body shows the swinging motion.
constexpr std::uint64_t kSwingTicks = 7;

/// Motion codes of the player state.
constexpr std::uint8_t kMotionStill = 0;
constexpr std::uint8_t kMotionWalking = 1;
constexpr std::uint8_t kMotionRunning = 2;
constexpr std::uint8_t kMotionSwinging = 3;
constexpr std::uint8_t kMotionSneaking = 5;

/// An ability value: a non-finite one counts as 1, others are clamped to 0..`high`.
float ability_scale(float value, float high) {
  return std::isfinite(value) ? std::clamp(value, 0.0f, high) : 1.0f;
}

/// The default body parameters with gravity and the six speeds scaled by the abilities.
phys::MoveTuning tuning_for(const std::optional<orrvik_core::ent::access::Abilities>& abilities) {
  const float speed = abilities ? ability_scale(abilities->speed, 16.0f) : 1.0f;
  const float gravity = abilities ? ability_scale(abilities->gravity, 4.0f) : 1.0f;
  phys::MoveTuning tuning;
  tuning.gravity *= gravity;
  tuning.scale_pace(speed);
  return tuning;
}

/// The intent with a fly request the player may not make and a sprint it may not do
/// taken back.
phys::Intent allowed_intent(phys::Intent intent,
                            const std::optional<orrvik_core::ent::access::Abilities>& abilities,
                            bool is_operator) {
  const bool fly = abilities ? abilities->fly : false;
  const bool operator_fly = abilities ? abilities->operator_fly : true;
  const bool sprint = abilities ? abilities->sprint : true;
  const bool may_fly = is_operator ? (fly || operator_fly) : fly;
  if (intent.fly && !may_fly) intent.fly = false;
  if (intent.gait == phys::Gait::Sprint && !sprint) intent.gait = phys::Gait::Walk;
  return intent;
}

std::uint8_t motion_code(const ep::PlayerSim& body, const phys::Intent& intent,
                         std::uint64_t tick) {
  if (body.dig) return kMotionSwinging;
  const std::uint64_t since_punch = tick >= body.last_punch_tick ? tick - body.last_punch_tick : 0;
  if (since_punch <= kSwingTicks) return kMotionSwinging;
  if (body.riding) return kMotionStill;
  if (intent.gait == phys::Gait::Sneak) return kMotionSneaking;
  const float s2 = body.velocity[0] * body.velocity[0] + body.velocity[2] * body.velocity[2];
  if (s2 < kStillSquared) return kMotionStill;
  if (s2 > kRunningSquared) return kMotionRunning;
  return kMotionWalking;
}

/// A chunk a body touched that was not resident.
struct MetChunk {
  std::string domain;
  ChunkPos pos;
  PlayerUuid player;
};

std::uint64_t resident_chunk_count(const world::World& world) {
  std::uint64_t count = 0;
  for (const auto& [domain, space] : world.spaces()) count += space.chunks.size();
  return count;
}

// ---- Step 1: crowd separation ----

/// The population under its write lock; a poisoned lock stops the thread.
auto write_population(Context& context) {
  auto population = context.services.population->write();
  if (!population) sim::fatal("entity lock");
  return std::move(*population);
}

void separate_crowd(Context& context, ep::Bodies& bodies) {
  // Entities with a body push and are pushed too; those mirroring players are the
  // player bodies themselves, already listed.
  std::vector<ent::EntityId> entity_order;
  std::vector<phys::crowd::Occupant> entities;
  {
    auto population = context.services.population->read();
    if (!population) sim::fatal("entity lock");
    const ent::Population& pop = **population;
    for (const ent::EntityId id : pop.entities().ids()) {
      if (pop.player_entities().contains(id)) continue;
      const ent::Entity* entity = pop.get(id);
      if (entity == nullptr) continue;
      const auto collider = orrvik_core::ent::usable_collider(*entity);
      if (!collider) continue;
      entity_order.push_back(id);
      entities.push_back({entity->transform.chunk, entity->transform.local, collider->height,
                          collider->width, true});
    }
  }
  std::vector<PlayerUuid> order;
  std::vector<phys::crowd::Occupant> occupants;
  {
    std::lock_guard lock(bodies.mutex);
    for (const auto& [player, body] : bodies.map) {
      if (body.riding) continue;
      order.push_back(player);
      occupants.push_back(
          {body.chunk, body.position, phys::kPlayerShape.height, phys::kPlayerShape.width, true});
    }
  }
  const std::size_t players = occupants.size();
  occupants.insert(occupants.end(), entities.begin(), entities.end());
  if (occupants.size() < 2) return;
  const auto pushes = phys::crowd::separate(occupants);
  {
    std::lock_guard lock(bodies.mutex);
    for (std::size_t i = 0; i < players && i < pushes.size(); ++i) {
      const auto it = bodies.map.find(order[i]);
      if (it == bodies.map.end()) continue;
      it->second.position[0] += pushes[i][0];
      it->second.position[2] += pushes[i][2];
    }
  }
  // The write lock only when some entity moves (a NaN push counts as a move).
  const auto still = [](const std::array<float, 3>& push) {
    return push[0] == 0.0f && push[2] == 0.0f;
  };
  if (pushes.size() <= players ||
      std::all_of(pushes.begin() + static_cast<std::ptrdiff_t>(players), pushes.end(), still)) {
    return;
  }
  auto population = write_population(context);
  for (std::size_t i = 0; i < entity_order.size() && players + i < pushes.size(); ++i) {
    const auto& push = pushes[players + i];
    if (still(push)) continue;
    if (ent::Entity* entity = population->get_mut(entity_order[i])) {
      entity->transform.local[0] += push[0];
      entity->transform.local[2] += push[2];
    }
  }
}

// ---- Step 2: the body step ----

/// Moves whole chunks of the local position into the origin; a body whose origin would
/// leave the world stops where it is. Answers the body's block.
BlockPos settle_origin(ep::PlayerSim& body) {
  const std::array<std::int32_t, 3> origin = {body.chunk.x, body.chunk.y, body.chunk.z};
  std::array<std::int64_t, 3> moved{};
  std::array<std::int32_t, 3> shift{};
  bool inside = true;
  for (std::size_t a = 0; a < 3; ++a) {
    shift[a] = phys::floor_cell(body.position[a] / static_cast<float>(orrvik_core::kChunkCells));
    moved[a] = std::int64_t{origin[a]} + shift[a];
    inside = inside && moved[a] >= kLowestOrigin && moved[a] <= kHighestOrigin;
  }
  if (!inside) {
    body.velocity = {0.0f, 0.0f, 0.0f};
  } else {
    for (std::size_t a = 0; a < 3; ++a) {
      body.position[a] -=
          static_cast<float>(shift[a]) * static_cast<float>(orrvik_core::kChunkCells);
    }
    body.chunk = ChunkPos{static_cast<std::int32_t>(moved[0]), static_cast<std::int32_t>(moved[1]),
                          static_cast<std::int32_t>(moved[2])};
  }
  const std::array<std::int32_t, 3> now = {body.chunk.x, body.chunk.y, body.chunk.z};
  std::array<std::int32_t, 3> block{};
  for (std::size_t a = 0; a < 3; ++a) {
    const std::int64_t b =
        std::int64_t{now[a]} * orrvik_core::kChunkSize + phys::floor_cell(body.position[a] / 3.0f);
    block[a] = static_cast<std::int32_t>(b);
  }
  return BlockPos{block[0], block[1], block[2]};
}

void step_bodies(Context& context, world::World& world, Working& working, std::uint64_t tick,
                 std::vector<MetChunk>& met) {
  ep::Shared& shared = context.endpoint;
  ep::Bodies& bodies = *shared.bodies();
  // Locks in the order population, bodies, ponds.
  auto population = write_population(context);
  population->clear_driven();
  std::lock_guard lock(bodies.mutex);
  auto ponds = context.ponds->read();
  if (!ponds) sim::fatal("fluid lock");
  const std::uint64_t cached = context.trace ? resident_chunk_count(world) : 0;

  for (auto& [player, body] : bodies.map) {
    const phys::MoveTuning tuning = tuning_for(body.abilities);
    const phys::Intent intent =
        allowed_intent(body.input.take(tick), body.abilities, shared.operators.contains(player));
    const fluid::Fluidics* fluidics = (*ponds)->find(body.domain);
    const ent::BodyChunks chunks(world.find_space(body.domain), fluidics);

    const mount::RideOutcome ride =
        mount::ride(*population, player, body, intent,
                    mount::DriveViews{world, fluidics, {context.passable, context.second_physics}});
    if (ride.event) working.dismounts.push_back(*ride.event);
    const bool rides_nothing = ride.kind == mount::RideOutcome::Kind::NotRiding;

    // Built after riding: a rider who got off stands where the mount left it.
    phys::Voxels voxels(&chunks, body.chunk);
    voxels.passable = context.passable;
    voxels.friction = context.second_physics;
    voxels.fluids = &chunks;

    body.landed_fall = 0;
    if (!rides_nothing) {
      body.fall = 0;
    } else {
      const phys::Vec3 before = body.position;
      const bool was_on_ground = body.on_ground;
      const phys::Body after = phys::step_shaped(
          voxels, phys::Body{body.position, body.velocity, body.jump_cooldown, body.on_ground},
          intent, tuning, phys::kPlayerShape.width, phys::kPlayerShape.height);
      body.position = after.pos;
      body.velocity = after.vel;
      body.jump_cooldown = after.cooldown;
      body.on_ground = after.on_ground;

      if (intent.fly) {
        body.fall = 0;
      } else {
        const float drop = before[1] - after.pos[1];
        if (after.on_ground && !was_on_ground) {
          body.landed_fall = (std::max(drop, 0.0f) + body.fall) / 3.0f;
        }
        if (after.on_ground) {
          body.fall = 0;
        } else if (drop > 0) {
          body.fall += drop;
        }
      }

      if (context.trace) {
        const float dx = after.pos[0] - before[0];
        const float dy = after.pos[1] - before[1];
        const float dz = after.pos[2] - before[2];
        context.trace->tick(trace::Row{
            .tick = tick,
            .origin_x = body.chunk.x,
            .origin_y = body.chunk.y,
            .origin_z = body.chunk.z,
            .x = after.pos[0],
            .y = after.pos[1],
            .z = after.pos[2],
            .vx = after.vel[0],
            .vy = after.vel[1],
            .vz = after.vel[2],
            .on_ground = after.on_ground,
            .moved = std::sqrt(dx * dx + dy * dy + dz * dz),
            .walk_x = intent.walk[0],
            .walk_z = intent.walk[1],
            .jump = intent.jump,
            .touched_absent = voxels.touched_missing(),
            .chunks_cached = cached,
        });
      }
    }

    body.submersion = phys::swim::submersion(
        voxels, phys::body_box(body.position, phys::kPlayerShape.width, phys::kPlayerShape.height));
    body.motion = motion_code(body, intent, tick);
    for (const ChunkPos& pos : voxels.missing()) met.push_back({body.domain, pos, player});

    const BlockPos block = settle_origin(body);
    if (body.last_block != block) {
      working.moves.push_back(Move{body.domain, body.last_block, player, block});
      body.last_block = block;
    }
  }
}

// ---- Step 3: met chunks ----

void reload_met_chunks(world::World& world, const std::vector<MetChunk>& met) {
  std::set<std::pair<std::string, ChunkPos>> tried;
  for (const MetChunk& m : met) {
    if (!tried.emplace(m.domain, m.pos).second) continue;
    const std::string pos = orrvik_core::coord_field(m.pos);
    const std::string actor = m.player.short_form();
    const auto loaded = world.load_stored(m.domain, m.pos);
    if (loaded && *loaded) {
      log::info(kTickTarget, "a body met a chunk that had left memory; reloaded it",
                {{"player", actor}, {"domain", m.domain}, {"pos", pos}});
    } else if (loaded) {
      log::write(log::Level::Debug, kTickTarget, "a body met a chunk the world has never generated",
                 {{"player", actor}, {"domain", m.domain}, {"pos", pos}});
    } else if (!loaded.error().is<orrvik_core::persist::world_error::NoVoxels>()) {
      log::warn(kTickTarget,
                fmt::format("could not reload a chunk a body met: {}", loaded.error().message()),
                {{"player", actor}, {"domain", m.domain}, {"pos", pos}});
    }
  }
}

// ---- Step 4: mirror ----

/// Mirrors every body into the population and the ride records; answers the players
/// present.
std::set<PlayerUuid> mirror_bodies(Context& context, Working& working) {
  ep::Shared& shared = context.endpoint;
  ep::Bodies& bodies = *shared.bodies();
  if (!context.carry.rides) context.carry.rides = std::make_shared<mount::Rides>();
  std::set<PlayerUuid> present;
  auto population = write_population(context);
  {
    std::lock_guard lock(bodies.mutex);
    for (const auto& [player, body] : bodies.map) {
      present.insert(player);
      // The look is kept in turns; the entity faces in radians.
      const ent::Transform transform{body.chunk, body.position,
                                     mount::look_yaw_radians(body.look[0]),
                                     body.look[1] * 2.0f * std::numbers::pi_v<float>};
      auto [held, offhand] = shared.hands_of(player);
      (void)population->sync_player(player, transform, body.velocity, body.submersion,
                                    body.landed_fall, body.on_ground, body.motion,
                                    ent::Hands{std::move(held), std::move(offhand)});
    }
    for (auto& event : context.carry.rides->departed(present)) {
      working.dismounts.push_back(std::move(event));
    }
    context.carry.rides->note(bodies.map);
  }
  population->retain_players(present);
  return present;
}

// ---- Step 5: joins ----

void restore_stored_inventory(Context& context, world::World& world, const PlayerUuid& player) {
  ep::Shared& shared = context.endpoint;
  // An inventory whose save failed when the player left is newer than the stored row.
  if (auto pending = context.carry.pending_inventories.extract(player)) {
    shared.restore_inventory(player, std::move(pending.mapped()));
    return;
  }
  const auto fresh = shared.fresh_slots();
  auto stored = world.load_player_slots(player, fresh);
  if (!stored) {
    log::error(kTickTarget,
               fmt::format("could not read a saved inventory: {}", stored.error().message()),
               {{"player", player.to_hex()}});
    return;
  }
  // No stored inventory: nothing to restore. Stacks that found no place were already
  // reported by the world database ("some stored stacks could not be restored").
  if (!*stored) return;
  shared.restore_inventory(player, std::move(**stored));
}

void handle_joins(Context& context, world::World& world, Working& working,
                  const std::set<PlayerUuid>& present) {
  ep::Shared& shared = context.endpoint;
  std::optional<std::vector<std::pair<PlayerUuid, std::string>>> names;
  for (const PlayerUuid& player : present) {
    if (context.carry.known_players.contains(player)) continue;
    context.carry.known_players.insert(player);

    restore_stored_inventory(context, world, player);

    if (!names) names = shared.online_players();
    std::string name;
    const auto named =
        std::ranges::find(*names, player, &std::pair<PlayerUuid, std::string>::first);
    if (named != names->end()) name = named->second;
    context.carry.player_names.insert_or_assign(player, name);
    working.joins.emplace_back(std::move(name), player);

    if (!world.voxelless.contains(ep::kOverworld)) {
      const auto loaded = world.chunk(ep::kOverworld, shared.spawn.chunk(), context.generator);
      if (!loaded) {
        log::warn(kTickTarget, fmt::format("could not load the chunk under a joining player: {}",
                                           loaded.error().message()));
      }
    }
  }
}

// ---- Step 6: leaves ----

void handle_leaves(Context& context, world::World& world, const std::set<PlayerUuid>& present) {
  ep::Shared& shared = context.endpoint;
  std::vector<PlayerUuid> leavers;
  for (const PlayerUuid& player : context.carry.known_players) {
    if (!present.contains(player)) leavers.push_back(player);
  }
  // Their open mod dialogs are forgotten without a message: nobody is there to close them.
  if (context.services.screens) {
    for (const PlayerUuid& player : leavers) context.services.screens->forget_player(player);
  }
  for (const PlayerUuid& player : leavers) {
    // The containers it holds open go back before the inventory is saved.
    (void)containers::close_held(*context.services.containers, shared, player);
    const auto named = context.carry.player_names.find(player);
    const std::string name = named != context.carry.player_names.end() ? named->second : "";
    if (auto* vm = script_vm(context)) {
      // The leave hook runs without the world lent.
      const auto outcome = vm->player_leave({player, name});
      log_hook_failures("mod disabled after an on_player_leave failure: {}", outcome.failures);
    }
    if (auto slots = shared.slots_of(player)) {
      const auto saved = world.save_player_slots(player, *slots);
      if (!saved) {
        log::error(kTickTarget,
                   fmt::format("could not save an inventory: {}",
                               orrvik_core::error_chain_line(saved.error())),
                   {{"player", player.to_hex()}});
        // Kept, so that neither a later tick nor the stop loses it.
        context.carry.pending_inventories.insert_or_assign(player, std::move(*slots));
      } else {
        context.carry.pending_inventories.erase(player);
      }
    }
    shared.forget_inventory(player);
  }
  std::erase_if(context.carry.known_players,
                [&](const PlayerUuid& player) { return !present.contains(player); });
  std::erase_if(context.carry.player_names,
                [&](const auto& entry) { return !present.contains(entry.first); });
}

}  // namespace

std::size_t retry_pending_inventories(world::World& world, CarryOver& carry) {
  std::erase_if(carry.pending_inventories, [&](const auto& entry) {
    return world.save_player_slots(entry.first, entry.second).has_value();
  });
  return carry.pending_inventories.size();
}

bool save_pending_inventories_at_stop(world::World& world, CarryOver& carry) {
  bool all = true;
  for (const auto& [player, slots] : carry.pending_inventories) {
    const auto saved = world.save_player_slots(player, slots);
    if (!saved) {
      all = false;
      log::error(kTickTarget,
                 fmt::format("could not save an inventory: {}",
                             orrvik_core::error_chain_line(saved.error())),
                 {{"player", player.to_hex()}});
    }
  }
  carry.pending_inventories.clear();
  return all;
}

void players_phase(Context& context, world::World& world, Working& working, std::uint64_t tick) {
  ep::Bodies& bodies = *context.endpoint.bodies();
  if (!context.carry.pending_inventories.empty()) {
    (void)retry_pending_inventories(world, context.carry);
  }

  separate_crowd(context, bodies);

  std::vector<MetChunk> met;
  step_bodies(context, world, working, tick, met);
  reload_met_chunks(world, met);

  const std::set<PlayerUuid> present = mirror_bodies(context, working);
  handle_joins(context, world, working, present);
  handle_leaves(context, world, present);
}

}  // namespace orrvik_server::tick
