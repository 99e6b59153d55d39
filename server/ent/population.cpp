// The server's entity population: loading, freezing and saving entities per chunk,
// mirroring players, and the tick's timed tints and physics steps.
#include "server/ent/population.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include "server/fluid/ponds.h"
#include "server/world/world.h"

namespace orrvik_server::ent {

namespace phys = orrvik_core::phys;

namespace {

/// Cells along one chunk edge.
constexpr float kPopulationChunkCells = 48.0f;

/// The default tuning with the pace scaled by `speed` unless it is exactly 1 (a NaN
/// scales it too).
phys::MoveTuning population_tuning(float speed) {
  phys::MoveTuning tuning;
  if (!(speed == 1.0f)) tuning.scale_pace(speed);
  return tuning;
}

/// Adds `chunk` to `domain`'s set in `marks`.
void mark_in(ChunkMarks& marks, std::string_view domain, const ChunkPos& chunk) {
  // The lookup takes the view as it is, so a string is built only for a domain that has no set
  // yet. Marking the same chunk twice leaves one entry, because the marks are sets.
  auto it = marks.find(domain);
  if (it == marks.end()) it = marks.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  it->second.insert(chunk);
}

}  // namespace

const orrvik_core::Chunk* BodyChunks::chunk(const ChunkPos& pos) const {
  // A missing space and a chunk that is not resident both answer null, so the physics step sees
  // the same absence in either case.
  if (space_ == nullptr) return nullptr;
  const auto it = space_->chunks.find(pos);
  return it == space_->chunks.end() ? nullptr : &it->second;
}

const orrvik_core::fluid::layer::FluidLayer* BodyChunks::fluid_layer(const ChunkPos& pos) const {
  if (fluid_ == nullptr) return nullptr;
  const auto it = fluid_->layers.find(pos);
  return it == fluid_->layers.end() ? nullptr : &it->second;
}

// ---- Marks and domains ----

void Population::dirty_chunk(std::string_view domain, const ChunkPos& chunk) {
  mark_in(dirty_, domain, chunk);
}

// The view points into the domain map's own string, or at the constant when there is no entry. It
// dangles once that entry is erased or reassigned, so callers copy it or finish with it before
// changing the map.
std::string_view Population::domain_of(EntityId id) const {
  const auto it = domains_.find(id);
  return it == domains_.end() ? kDefaultDomain : std::string_view(it->second);
}

void Population::set_domain(EntityId id, std::string_view domain) {
  const Entity* entity = entities_.get(id);
  if (entity == nullptr) return;
  // A copy, not a view: the erase or reassignment below would destroy the text that domain_of
  // points at, and the old name is still needed for marking.
  const std::string old(domain_of(id));
  if (old == domain) return;
  // Moving to the default domain removes the entry instead of storing its name. Both tick
  // functions depend on this, since they treat a live slot without an entry as being in the
  // default domain.
  if (domain == kDefaultDomain) {
    domains_.erase(id);
  } else {
    domains_.insert_or_assign(id, std::string(domain));
  }
  // Two lists are now out of date: the old domain's copy of this chunk still holds the entity, and
  // the new domain's copy lacks it.
  dirty_chunk(old, entity->transform.chunk);
  dirty_chunk(domain, entity->transform.chunk);
}

// ---- Loading, unloading, saving ----

void Population::chunk_loaded(std::string_view domain, const ChunkPos& chunk,
                              std::vector<Entity> entities) {
  // The chunk is recorded even when its list is empty. That record lets freeze tell a chunk that
  // was brought in and holds nothing from one that was never brought in.
  auto it = loaded_.find(domain);
  if (it == loaded_.end()) it = loaded_.emplace(std::string(domain), std::set<ChunkPos>{}).first;
  if (!it->second.insert(chunk).second) return;  // already brought in: keep the first batch
  const bool default_domain = domain == kDefaultDomain;
  for (Entity& entity : entities) {
    const EntityId id = entities_.spawn(std::move(entity));
    if (!default_domain) domains_.insert_or_assign(id, std::string(domain));
  }
}

std::optional<std::vector<Entity>> Population::freeze(std::string_view domain,
                                                      const ChunkPos& chunk) {
  // A player stands there: the chunk stays, with everything in it.
  for (const auto& [player, id] : players_) {
    // A player's recorded id can name an entity that was despawned since, because despawn leaves
    // the player records alone, so the lookup may give null. This check runs before anything is
    // changed, which lets a refusal leave the population as it was.
    const Entity* entity = entities_.get(id);
    if (entity != nullptr && entity->transform.chunk == chunk && domain_of(id) == domain) {
      return std::nullopt;
    }
  }

  bool was_loaded = false;
  if (const auto it = loaded_.find(domain); it != loaded_.end()) {
    was_loaded = it->second.erase(chunk) > 0;
    if (it->second.empty()) loaded_.erase(it);
  }

  // Ids are gathered first and despawned in a second loop, so the store is not changed while its
  // slots are being walked.
  std::vector<EntityId> taken;
  const auto slots = entities_.slots();
  for (std::uint32_t index = 0; index < slots.size(); ++index) {
    const auto& slot = slots[index];
    if (!slot.entity || slot.entity->transform.chunk != chunk) continue;
    const EntityId id = EntityId::of(index, slot.generation);
    // Chunk coordinates repeat across domains, so a matching position alone is not enough: an
    // entity at the same coordinates in another domain must stay.
    if (domain_of(id) == domain) taken.push_back(id);
  }
  std::vector<Entity> frozen;
  frozen.reserve(taken.size());
  for (const EntityId id : taken) {
    domains_.erase(id);
    if (auto entity = entities_.despawn(id)) frozen.push_back(std::move(*entity));
  }

  if (!was_loaded && frozen.empty()) return std::nullopt;
  // The caller now holds the chunk's entities. If the mark stayed, the next take_dirty would find
  // nobody there and answer an empty list, which stands for clearing the stored one.
  if (const auto it = dirty_.find(domain); it != dirty_.end()) {
    it->second.erase(chunk);
    if (it->second.empty()) dirty_.erase(it);
  }
  return frozen;
}

std::vector<ChunkEntities> Population::take_dirty() {
  // The marks are moved out in one go, leaving the member empty. A caller that drops the result
  // loses the record of which chunks need rewriting.
  ChunkMarks marks = std::exchange(dirty_, {});
  std::vector<ChunkEntities> items;
  if (marks.empty()) return items;

  const auto by_chunk = entities_.by_chunk();
  for (const auto& [domain, chunks] : marks) {
    for (const ChunkPos& chunk : chunks) {
      // The item is made before looking for entities and is kept even if none are found, so a
      // chunk whose last entity left or was removed still gets its stored list rewritten.
      ChunkEntities item{domain, chunk, {}};
      if (const auto it = by_chunk.find(chunk); it != by_chunk.end()) {
        for (const EntityId id : it->second) {
          // The index groups by position only, across all domains, so the domain is checked per
          // entity. Player entities are left out because they are rebuilt by sync_player and not
          // loaded from a chunk's list.
          if (player_entities_.contains(id) || domain_of(id) != domain) continue;
          item.entities.push_back(*entities_.get(id));
        }
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

// ---- Players ----

EntityId Population::sync_player(const PlayerUuid& player, const Transform& transform,
                                 const phys::Vec3& velocity, float submerged, float fell,
                                 bool on_ground, std::uint8_t anim, const Hands& hands) {
  // For a live entity only the body's state is copied over. Source, model, collider, speed, tint,
  // drive and domain keep whatever they hold, so changes made to those through get_mut or
  // set_domain survive later syncs.
  if (const auto it = players_.find(player); it != players_.end()) {
    if (Entity* entity = entities_.get(it->second)) {
      entity->transform = transform;
      entity->velocity = velocity;
      entity->on_ground = on_ground;
      entity->submerged = submerged;
      entity->fell = fell;
      entity->anim = anim;
      entity->hands = hands;
      return it->second;
    }
    // The old entity was despawned: its id names nothing any more, so it is not kept.
    player_entities_.erase(it->second);
  }

  // A new player entity gets no domain entry and so starts in the default domain; a caller that
  // wants it elsewhere has to call set_domain with the returned id.
  Entity entity;
  entity.source = std::string(kPlayerSource);
  entity.model = std::string(kPlayerModel);
  entity.collider = phys::kPlayerShape;
  entity.speed = 1.0f;
  entity.owner = orrvik_core::ent::Owner{player};
  entity.nametag = orrvik_core::ent::Nametag{orrvik_core::ent::Nametag::Player{player}};
  entity.tint = orrvik_core::ent::kNoTint;
  entity.drive = phys::kRestingIntent;
  entity.transform = transform;
  entity.velocity = velocity;
  entity.on_ground = on_ground;
  entity.submerged = submerged;
  entity.fell = fell;
  entity.anim = anim;
  entity.hands = hands;
  const EntityId id = entities_.spawn(std::move(entity));
  player_entities_.insert(id);
  // Assigning matters here: after a despawn the player still has a record with the dead id, and a
  // plain insert would leave that one in place.
  players_.insert_or_assign(player, id);
  return id;
}

void Population::retain_players(const std::set<PlayerUuid>& online) {
  // Departed players are copied out first, since erasing from the player map inside the loop over
  // it would invalidate the iterator in use.
  std::vector<std::pair<PlayerUuid, EntityId>> departed;
  for (const auto& [player, id] : players_) {
    if (!online.contains(player)) departed.emplace_back(player, id);
  }
  for (const auto& [player, id] : departed) {
    players_.erase(player);
    player_entities_.erase(id);
    domains_.erase(id);
    (void)entities_.despawn(id);
  }
}

// ---- Shared queries ----

std::map<std::string, std::vector<EntityId>, std::less<>> Population::owned_by_mod() const {
  std::map<std::string, std::vector<EntityId>, std::less<>> owned;
  const auto slots = entities_.slots();
  for (std::uint32_t index = 0; index < slots.size(); ++index) {
    const auto& slot = slots[index];
    if (!slot.entity) continue;
    auto it = owned.find(slot.entity->source);
    if (it == owned.end()) it = owned.emplace(slot.entity->source, std::vector<EntityId>{}).first;
    it->second.push_back(EntityId::of(index, slot.generation));
  }
  return owned;
}

std::vector<std::string> Population::occupied_domains() const {
  // The set holds views into the domain map, which removes duplicates without copying; the strings
  // are made only for the returned list.
  std::set<std::string_view> names{kDefaultDomain};
  for (const auto& [id, domain] : domains_) names.insert(domain);
  return {names.begin(), names.end()};
}

std::size_t Population::occupants(std::string_view domain) const {
  std::size_t count = 0;
  const auto slots = entities_.slots();
  for (std::uint32_t index = 0; index < slots.size(); ++index) {
    const auto& slot = slots[index];
    if (slot.entity && domain_of(EntityId::of(index, slot.generation)) == domain) ++count;
  }
  return count;
}

// ---- Movement ----

std::optional<Stepped> Population::advance(EntityId id, const world::Space* space,
                                           const fluid::Fluidics* fluid,
                                           const PhysicsTables& tables, const phys::Intent& intent,
                                           std::uint8_t cooldown) {
  Entity* entity = entities_.get(id);
  if (entity == nullptr) return std::nullopt;
  const auto collider = orrvik_core::ent::usable_collider(*entity);
  if (!collider) return std::nullopt;

  // Kept from before the step: it is the origin for the voxel view, the base for the chunk carry
  // and the value compared at the end.
  const ChunkPos from = entity->transform.chunk;
  const BodyChunks chunks(space, fluid);
  // One adapter serves as both chunk source and fluid source. The view keeps its address, so it
  // must be declared first and outlive the step.
  phys::Voxels voxels(&chunks, from);
  voxels.passable = tables.passable;
  voxels.friction = tables.friction;
  voxels.fluids = &chunks;
  const phys::Body after = phys::step_shaped(
      voxels, phys::Body{entity->transform.local, entity->velocity, cooldown, entity->on_ground},
      intent, population_tuning(entity->speed), collider->width, collider->height);

  // The step answers cells relative to the old chunk: carry whole chunks over.
  phys::Vec3 local = after.pos;
  // Wider than the chunk's own 32-bit fields, so adding the carry cannot overflow before the range
  // check has looked at the sum.
  std::array<std::int64_t, 3> moved{from.x, from.y, from.z};
  bool inside = true;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // A local x of 49.5 gives k = 1, so the chunk goes up by one and local becomes 1.5. A local x
    // of -0.5 gives k = -1, so the chunk goes down by one and local becomes 47.5.
    const std::int32_t k = phys::floor_cell(local[axis] / kPopulationChunkCells);
    if (k != 0) {
      moved[axis] += k;
      local[axis] -= kPopulationChunkCells * static_cast<float>(k);
    }
    inside = inside && moved[axis] >= kMinBodyChunk && moved[axis] <= kMaxBodyChunk;
  }

  // Chunk and local position are written together or not at all, because either one alone would
  // place the body a whole chunk away. One axis out of range rejects the move on all three.
  if (inside) {
    entity->transform.chunk =
        ChunkPos{static_cast<std::int32_t>(moved[0]), static_cast<std::int32_t>(moved[1]),
                 static_cast<std::int32_t>(moved[2])};
    entity->transform.local = local;
    entity->velocity = after.vel;
  } else {
    // Past the world's edge: the body stays where it was and stops.
    entity->velocity = phys::Vec3{};
  }
  entity->on_ground = after.on_ground;

  // Read back from the entity, so a move refused at the edge reports the old chunk and no change.
  const ChunkPos to = entity->transform.chunk;
  return Stepped{to != from,     from,           to, entity->transform.local, entity->velocity,
                 after.cooldown, after.on_ground};
}

void Population::tick(std::string_view domain, const world::World& world,
                      const fluid::Fluidics* fluid, const PhysicsTables& tables) {
  const Ground ground{domain, world.find_space(domain), fluid};
  const auto slots = entities_.slots();
  // Every slot starts with the answer for an entity without a domain entry, and the loop below
  // then corrects the slots that have one. Empty slots may get a ground too; step skips them.
  std::vector<const Ground*> grounds(slots.size(), domain == kDefaultDomain ? &ground : nullptr);
  for (const auto& [id, name] : domains_) {
    // The generation must match so that an id from a slot's earlier occupant cannot decide the
    // domain of the entity there now.
    if (id.index() < slots.size() && slots[id.index()].generation == id.generation())
      grounds[id.index()] = name == domain ? &ground : nullptr;
  }
  step(grounds, tables);
}

void Population::tick_occupied(const world::World& world, const FluidOf& fluid_of,
                               const PhysicsTables& tables) {
  // Node-based: a ground stays where it is while others are added.
  std::map<std::string_view, Ground> by_name;
  // Grounds are made on first request, which is what limits fluid_of to one call per domain. The
  // map's keys are views into the domain map, so that map must not change until the step is over.
  const auto ground_of = [&](std::string_view domain) {
    auto it = by_name.find(domain);
    if (it == by_name.end()) {
      it =
          by_name.emplace(domain, Ground{domain, world.find_space(domain), fluid_of(domain)}).first;
    }
    return &it->second;
  };
  const auto slots = entities_.slots();
  std::vector<const Ground*> grounds(slots.size(), nullptr);
  for (const auto& [id, name] : domains_) {
    if (id.index() < slots.size() && slots[id.index()].generation == id.generation())
      grounds[id.index()] = ground_of(name);
  }
  const Ground* overworld = nullptr;
  for (std::size_t index = 0; index < slots.size(); ++index) {
    // Live slots still without a ground have no domain entry and belong to the default domain. Its
    // ground is looked up only when such an entity turns up.
    if (!slots[index].entity || grounds[index] != nullptr) continue;
    if (overworld == nullptr) overworld = ground_of(kDefaultDomain);
    grounds[index] = overworld;
  }
  step(grounds, tables);
}

void Population::step(std::span<const Ground* const> grounds, const PhysicsTables& tables) {
  const std::size_t count = entities_.slots().size();

  // Timed tints count down; one that had one tick left (or none) is over.
  for (std::uint32_t index = 0; index < count; ++index) {
    const auto& slot = entities_.slots()[index];
    if (!slot.entity || !slot.entity->flash || grounds[index] == nullptr) continue;
    Entity& entity = *entities_.get(EntityId::of(index, slot.generation));
    // A tint with 3 ticks remaining goes to 2, then 1, and is removed on the third tick. Testing
    // before subtracting also keeps a count of 0 from being decremented.
    if (entity.flash->remaining <= 1) {
      entity.flash.reset();
    } else {
      --entity.flash->remaining;
    }
  }

  // Physics of every free entity; chunk changes are marked once the walk is done.
  struct Crossing {
    std::string_view domain;
    ChunkPos from;
    ChunkPos to;
  };
  std::vector<Crossing> crossings;
  for (std::uint32_t index = 0; index < count; ++index) {
    const auto& slot = entities_.slots()[index];
    const Ground* ground = grounds[index];
    if (ground == nullptr || !slot.entity || !orrvik_core::ent::usable_collider(*slot.entity)) {
      continue;
    }
    const EntityId id = EntityId::of(index, slot.generation);
    // Player bodies are set by sync_player, and a driven mount has already had its step in drive,
    // so stepping either here would move it twice in a tick. Their tints were still counted down
    // by the loop above.
    if (player_entities_.contains(id) || driven_.contains(id)) continue;
    const phys::Intent intent = slot.entity->drive;
    const auto stepped = advance(id, ground->space, ground->fluid, tables, intent, 0);
    if (stepped && stepped->changed) {
      crossings.push_back(Crossing{ground->domain, stepped->from, stepped->to});
    }
  }
  for (const Crossing& crossing : crossings) {
    dirty_chunk(crossing.domain, crossing.from);
    dirty_chunk(crossing.domain, crossing.to);
  }
}

std::optional<Driven> Population::drive(EntityId id, std::string_view domain,
                                        const world::World& world, float yaw,
                                        const fluid::Fluidics* fluid, const PhysicsTables& tables,
                                        const phys::Intent& intent, std::uint8_t cooldown) {
  // All refusals come before the step, so a rejected call leaves the mount, the marks and the
  // driven set untouched.
  if (player_entities_.contains(id) || domain_of(id) != domain) return std::nullopt;
  const Entity* mount = entities_.get(id);
  if (mount == nullptr || !orrvik_core::ent::usable_collider(*mount)) {
    return std::nullopt;
  }

  const auto stepped = advance(id, world.find_space(domain), fluid, tables, intent, cooldown);
  if (!stepped) return std::nullopt;
  if (stepped->changed) {
    dirty_chunk(domain, stepped->from);
    dirty_chunk(domain, stepped->to);
  }

  Entity& entity = *entities_.get(id);
  entity.transform.yaw = yaw;
  // From here the tick's physics passes over this mount until clear_driven runs; without that call
  // it would stay still whenever nobody drives it.
  driven_.insert(id);
  return Driven{*entity.collider,  stepped->to,       entity.speed,      stepped->local,
                stepped->velocity, stepped->cooldown, stepped->on_ground};
}

void Population::clear_driven() {
  driven_.clear();
}

// ---- Single entities ----

EntityId Population::spawn(Entity entity) {
  // The chunk is read before the entity is moved into the store, as the moved-from object should
  // not be read afterwards.
  dirty_chunk(kDefaultDomain, entity.transform.chunk);
  return entities_.spawn(std::move(entity));
}

std::optional<Entity> Population::despawn(EntityId id) {
  const Entity* entity = entities_.get(id);
  if (entity == nullptr) return std::nullopt;
  // Marking comes first because it needs both the domain entry and the entity's position, and the
  // next two lines remove them.
  dirty_chunk(domain_of(id), entity->transform.chunk);
  domains_.erase(id);
  return entities_.despawn(id);
}

Entity* Population::get_mut(EntityId id) {
  Entity* entity = entities_.get(id);
  // The mark goes to the chunk the entity is in at this moment. A caller that changes its chunk
  // through the pointer must mark the new chunk itself, or the entity will be missing from that
  // chunk's rewritten list.
  if (entity != nullptr) dirty_chunk(domain_of(id), entity->transform.chunk);
  return entity;
}

const Entity* Population::get(EntityId id) const {
  return entities_.get(id);
}

SharedPopulation make_shared_population() {
  return std::make_shared<orrvik_core::PoisonableRw<Population>>();
}

}  // namespace orrvik_server::ent
