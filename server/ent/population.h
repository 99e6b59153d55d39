// The server's entity population: every entity of the resident chunks (mods' creatures and
// objects, and one entity per online player mirroring that player's body), the domain each
// is in, which chunks' stored entity lists are out of date, and the once-a-tick timed tints
// and physics of free entities. Owned by the simulation thread and shared with the entity
// service and the mount code behind one poisonable reader-writer lock (`SharedPopulation`).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/poisonable.h"
#include "core/world/coords.h"
#include "core/ent/store.h"
#include "core/base/uuid.h"
#include "core/world/material.h"
#include "core/phys/body.h"
#include "core/phys/chunk_source.h"
#include "core/phys/voxels.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_server::world {
class World;
struct Space;
}  // namespace orrvik_server::world

namespace orrvik_server::fluid {
class Fluidics;
}  // namespace orrvik_server::fluid

namespace orrvik_server::ent {

using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::ent::Entities;
using orrvik_core::ent::Entity;
using orrvik_core::ent::EntityId;
using orrvik_core::ent::Hands;
using orrvik_core::ent::Transform;
using orrvik_core::identity::PlayerUuid;

/// The domain of every entity without an entry in the domain map.
inline constexpr std::string_view kDefaultDomain = "overworld";
/// The source of the entities that mirror players.
inline constexpr std::string_view kPlayerSource = "engine:player";
/// The model of the entities that mirror players.
inline constexpr std::string_view kPlayerModel = "engine:humanoid";
/// Chunk coordinates a body may reach on each axis (60,000 blocks each way).
inline constexpr std::int32_t kMinBodyChunk = orrvik_core::ent::kMinEntityChunk;
inline constexpr std::int32_t kMaxBodyChunk = orrvik_core::ent::kMaxEntityChunk;
/// Largest collider width or height, in cells, that a rider can drive.
inline constexpr float kMaxDrivenExtent = orrvik_core::ent::kMaxColliderExtent;

/// The outcome of one physics step of one entity.
struct Stepped {
  bool changed = false;                // the entity now lies in another chunk
  ChunkPos from;                       // its chunk before the step
  ChunkPos to;                         // its chunk after the step
  orrvik_core::phys::Vec3 local{};     // cells within `to`
  orrvik_core::phys::Vec3 velocity{};  // cells per tick
  std::uint8_t cooldown = 0;           // the jump cooldown the step left (not kept)
  bool on_ground = false;

  bool operator==(const Stepped&) const = default;
};

/// What a rider's step of a mount reports to the mount code.
struct Driven {
  orrvik_core::phys::Shape collider;   // the mount's box
  ChunkPos chunk;                      // the mount's chunk after the step
  float speed = 1.0f;                  // the mount's speed multiplier
  orrvik_core::phys::Vec3 local{};     // cells within `chunk`
  orrvik_core::phys::Vec3 velocity{};  // cells per tick
  std::uint8_t cooldown = 0;           // the jump cooldown the step left
  bool on_ground = false;

  bool operator==(const Driven&) const = default;
};

/// The two material tables the tick keeps for body physics, borrowed for one call.
struct PhysicsTables {
  std::span<const MaterialId> passable;                   // bodies pass through these
  std::span<const orrvik_core::phys::Friction> friction;  // ground friction other than 1
};

/// One domain's resident chunks and fluid layers as body physics reads them. Never loads
/// anything: a chunk that is not resident is absent.
class BodyChunks final : public orrvik_core::phys::ChunkSource {
 public:
  /// `space` null: no resident chunk; `fluid` null: no fluid.
  BodyChunks(const world::Space* space, const fluid::Fluidics* fluid)
      : space_(space), fluid_(fluid) {}
  const orrvik_core::Chunk* chunk(const ChunkPos& pos) const override;
  const orrvik_core::fluid::layer::FluidLayer* fluid_layer(const ChunkPos& pos) const override;

 private:
  const world::Space* space_;
  const fluid::Fluidics* fluid_;
};

/// One chunk to rewrite in the store: its domain, position and the entities it now holds
/// (possibly none, which clears the stored list).
struct ChunkEntities {
  std::string domain;
  ChunkPos chunk;
  std::vector<Entity> entities;

  bool operator==(const ChunkEntities&) const = default;
};

/// Domain id to a set of chunks, both in byte and coordinate order.
using ChunkMarks = std::map<std::string, std::set<ChunkPos>, std::less<>>;

/// Every entity the server simulates. No lock of its own: callers hold the shared lock
/// (`SharedPopulation`), the read lock for `owned_by_mod`, `occupied_domains` and
/// `occupants` and the write lock for the rest. An id that names no live entity is ignored
/// or answered with none. Reports no errors.
class Population {
 public:
  Population() = default;

  // ---- Marks and domains ----

  /// Adds `chunk` to `domain`'s set of chunks whose stored entity list is out of date.
  void dirty_chunk(std::string_view domain, const ChunkPos& chunk);
  /// Moves live entity `id` to `domain`, marking its chunk dirty in the old and the new
  /// domain. Nothing when already there or for a dead id (no entry is kept for it).
  void set_domain(EntityId id, std::string_view domain);

  // ---- Loading, unloading, saving ----

  /// Brings a resident chunk's stored entities into `domain`, each under a new id, unless
  /// the chunk's entities were brought in already (then `entities` is dropped). Marks
  /// nothing dirty.
  void chunk_loaded(std::string_view domain, const ChunkPos& chunk, std::vector<Entity> entities);
  /// Takes an unloaded chunk's entities out, in slot order, and clears its dirty mark.
  /// None when a player's entity lies there (nothing changes), or when the chunk was never
  /// brought in and holds no entity; an empty list when it was brought in and holds none.
  [[nodiscard]] std::optional<std::vector<Entity>> freeze(std::string_view domain,
                                                          const ChunkPos& chunk);
  /// Empties the dirty marks and answers each marked chunk (domain, then chunk order) with
  /// copies of the non-player entities that now lie there in that domain, in slot order.
  [[nodiscard]] std::vector<ChunkEntities> take_dirty();

  // ---- Players ----

  /// Mirrors one player's body into the player's entity, creating it when the player has
  /// none live; answers the entity's id. `transform` carries yaw and pitch in radians.
  EntityId sync_player(const PlayerUuid& player, const Transform& transform,
                       const orrvik_core::phys::Vec3& velocity, float submerged, float fell,
                       bool on_ground, std::uint8_t anim, const Hands& hands);
  /// Removes the entities of the players not in `online` (marks nothing dirty).
  void retain_players(const std::set<PlayerUuid>& online);

  // ---- Shared queries ----

  /// Every live entity grouped under its source, ids in slot order within a group.
  [[nodiscard]] std::map<std::string, std::vector<EntityId>, std::less<>> owned_by_mod() const;
  /// Every domain that has an entry in the domain map, and "overworld", in byte order.
  [[nodiscard]] std::vector<std::string> occupied_domains() const;
  /// Live entities in `domain`, player entities included.
  [[nodiscard]] std::size_t occupants(std::string_view domain) const;

  // ---- Movement ----

  /// One tick of `domain`: counts timed tints down, steps every free entity's physics with
  /// its own drive, then marks the chunks entities left and entered. `fluid` null: the
  /// domain has no fluid.
  void tick(std::string_view domain, const world::World& world, const fluid::Fluidics* fluid,
            const PhysicsTables& tables);
  /// The fluid state of a domain, null when it has none.
  using FluidOf = std::function<const fluid::Fluidics*(std::string_view domain)>;
  /// One tick of every domain that holds an entity: the outcome of `tick` for each in
  /// turn (no step reads another entity), in one walk of the store per step kind.
  /// `fluid_of` is asked once for each such domain and for no other.
  void tick_occupied(const world::World& world, const FluidOf& fluid_of,
                     const PhysicsTables& tables);
  /// One physics step of `id` in the view of `space` (null: no resident chunk) and
  /// `fluid` (null: none), with `intent` and jump `cooldown`. None for a dead id or an
  /// entity without a usable collider. Marks nothing.
  [[nodiscard]] std::optional<Stepped> advance(EntityId id, const world::Space* space,
                                               const fluid::Fluidics* fluid,
                                               const PhysicsTables& tables,
                                               const orrvik_core::phys::Intent& intent,
                                               std::uint8_t cooldown);
  /// A rider's step of mount `id` in `domain`: steps it, marks the chunks it left and
  /// entered, turns it to `yaw` and records it as driven this tick. None for a player's
  /// entity, an entity of another domain, a dead id, or a collider absent or unusable.
  [[nodiscard]] std::optional<Driven> drive(EntityId id, std::string_view domain,
                                            const world::World& world, float yaw,
                                            const fluid::Fluidics* fluid,
                                            const PhysicsTables& tables,
                                            const orrvik_core::phys::Intent& intent,
                                            std::uint8_t cooldown);
  /// Empties the set of entities driven this tick (start of the players phase).
  void clear_driven();

  // ---- Single entities ----

  /// Stores a new entity in "overworld", marking its chunk dirty there; answers its id.
  EntityId spawn(Entity entity);
  /// Removes a live entity (from the store and the domain map), marks its chunk dirty in
  /// its domain and answers it. Leaves the player records as they are.
  std::optional<Entity> despawn(EntityId id);
  /// Marks the chunk the entity lies in dirty in its domain, then hands it out for change.
  /// Null for a dead id.
  Entity* get_mut(EntityId id);
  /// The live entity `id` names, or null.
  const Entity* get(EntityId id) const;
  /// The domain `id` is recorded in ("overworld" without an entry), live or not.
  std::string_view domain_of(EntityId id) const;

  // ---- Read access for the entity service, mounts, lease and adapters ----

  const Entities& entities() const { return entities_; }
  const ChunkMarks& dirty() const { return dirty_; }
  const ChunkMarks& loaded() const { return loaded_; }
  const std::set<EntityId>& player_entities() const { return player_entities_; }
  const std::map<PlayerUuid, EntityId>& players() const { return players_; }
  const std::map<EntityId, std::string>& domains() const { return domains_; }
  const std::set<EntityId>& driven() const { return driven_; }

 private:
  /// Where one domain's entities step this tick.
  struct Ground {
    std::string_view domain;
    const world::Space* space = nullptr;
    const fluid::Fluidics* fluid = nullptr;
  };
  /// The tick's tints and physics of every live entity whose slot has a ground in
  /// `grounds` (by slot index; null: not this tick).
  void step(std::span<const Ground* const> grounds, const PhysicsTables& tables);

  Entities entities_;
  ChunkMarks dirty_;
  ChunkMarks loaded_;
  std::set<EntityId> player_entities_;
  std::map<PlayerUuid, EntityId> players_;
  std::map<EntityId, std::string> domains_;  // never holds "overworld"
  std::set<EntityId> driven_;
};

/// The population behind its poisonable reader-writer lock, one reference-counted handle
/// shared by the tick, the entity service and the mount code.
using SharedPopulation = std::shared_ptr<orrvik_core::PoisonableRw<Population>>;

/// A new, empty shared population.
SharedPopulation make_shared_population();

}  // namespace orrvik_server::ent
