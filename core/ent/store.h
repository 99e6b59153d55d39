// The entity store: every non-block thing of a world (creatures, displayed items, mounts,
// players' bodies) kept in one slot map. An id carries its slot's generation, so an id
// that outlives its entity never reaches a later occupant of the same slot.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/fields.h"
#include "core/world/coords.h"
#include "core/base/uuid.h"
#include "core/inventory/stack.h"
#include "core/phys/body.h"
#include "core/base/decode_error.h"

namespace orrvik_core::ent {

using identity::PlayerUuid;
using inventory::Stack;

/// An entity's address: the slot index in the low 32 bits, the slot's generation in the
/// high 32. Compares, sorts, hashes and travels as that u64 (so generation orders first).
struct EntityId {
  std::uint64_t value = 0;  // generation << 32 | index

  static constexpr Fields<&EntityId::value> fields{};

  /// The id of slot `index` at `generation`.
  static constexpr EntityId of(std::uint32_t index, std::uint32_t generation) {
    return {static_cast<std::uint64_t>(generation) << 32 | index};
  }
  constexpr std::uint32_t index() const { return static_cast<std::uint32_t>(value); }
  constexpr std::uint32_t generation() const { return static_cast<std::uint32_t>(value >> 32); }

  constexpr auto operator<=>(const EntityId&) const = default;
};

/// "EntityId(" decimal u64 ")".
std::string debug_string(const EntityId& id);

/// Where an entity is and which way it faces.
struct Transform {
  ChunkPos chunk;                // chunk the entity lies in
  std::array<float, 3> local{};  // position inside that chunk, cells (0 to 48)
  float yaw = 0;                 // radians about the vertical axis
  float pitch = 0;               // radians

  static constexpr Fields<&Transform::chunk, &Transform::local, &Transform::yaw, &Transform::pitch>
      fields{};
  bool operator==(const Transform&) const = default;

  /// The transform of world block coordinates (x, y, z), facing yaw 0 and pitch 0.
  static Transform from_world(double x, double y, double z);
};

/// "Transform { chunk: ChunkPos { .. }, local: [..], yaw: .., pitch: .. }".
std::string debug_string(const Transform& transform);

/// Hit points; scripts see them as "health" and "max_health".
struct Health {
  std::uint32_t current = 0;  // never above `max` after a patch
  std::uint32_t max = 0;

  static constexpr Fields<&Health::current, &Health::max> fields{};
  bool operator==(const Health&) const = default;
};

/// What is shown over an entity: a text, or a player's display name.
struct Nametag {
  struct Text {
    std::string text;  // shown as is
    static constexpr Fields<&Text::text> fields{};
    bool operator==(const Text&) const = default;
  };
  struct Player {
    PlayerUuid uuid;  // the player whose display name is shown
    static constexpr Fields<&Player::uuid> fields{};
    bool operator==(const Player&) const = default;
  };
  std::variant<Text, Player> kind;  // stored as variant index 0 or 1, then the value

  static constexpr Fields<&Nametag::kind> fields{};
  bool operator==(const Nametag&) const = default;
};

/// The player an entity belongs to.
struct Owner {
  PlayerUuid uuid;
  static constexpr Fields<&Owner::uuid> fields{};
  bool operator==(const Owner&) const = default;
};

/// What an entity holds. Copies copy both stacks deeply.
struct Hands {
  std::optional<Stack> held;     // main hand
  std::optional<Stack> offhand;  // other hand

  bool operator==(const Hands&) const = default;
};

/// A timed colour over an entity, fading back to its tint.
struct TintFlash {
  std::uint16_t total = 0;               // ticks the flash lasts
  std::uint16_t remaining = 0;           // ticks left
  std::array<std::uint8_t, 3> colour{};  // red, green, blue

  bool operator==(const TintFlash&) const = default;
};

/// Chunk coordinates an entity may lie in on each axis (60,000 blocks each way).
inline constexpr std::int32_t kMinEntityChunk = -3750;
inline constexpr std::int32_t kMaxEntityChunk = 3749;
/// Largest collider width or height, cells.
inline constexpr float kMaxColliderExtent = 48.0f;

/// Whether every axis of `chunk` lies within kMinEntityChunk..=kMaxEntityChunk.
bool chunk_in_world(const ChunkPos& chunk);

/// The tint that means "no tint".
inline constexpr std::array<std::uint8_t, 3> kNoTint{255, 255, 255};
/// Largest walking-speed multiplier a patch stores.
inline constexpr float kMaxSpeed = 16.0f;

/// One entity: eleven stored fields, then the fields that live only in memory.
struct Entity {
  Transform transform;                             // position and facing
  phys::Vec3 velocity{};                           // cells per tick
  float speed = 1.0f;                              // multiplies walking speeds and accelerations
  std::optional<phys::Shape> collider;             // body; without one physics leaves it alone
  std::optional<std::string> model;                // model id shown by clients
  std::optional<Stack> item;                       // an item the entity shows
  std::optional<Health> health;                    // hit points
  std::optional<Nametag> nametag;                  // shown over the entity
  std::optional<Owner> owner;                      // owning player
  std::string source;                              // id of the mod that spawned it
  std::optional<std::vector<std::uint8_t>> extra;  // opaque bytes, kept and stored

  Hands hands;                                 // what it holds
  phys::Intent drive{};                        // steers its body
  float submerged = 0;                         // share in fluid after the last step
  float fell = 0;                              // reported to scripts as "fell"
  std::optional<TintFlash> flash;              // timed colour
  bool on_ground = false;                      // resting on ground after the last step
  std::uint8_t anim = 0;                       // animation selector
  std::array<std::uint8_t, 3> tint = kNoTint;  // base colour

  bool operator==(const Entity&) const = default;
};

/// The entity's collider as bodies, aim and clients use it: none when it has none or when
/// a side is not finite, not above 0 or above 48 cells (such a box would reach a
/// float-to-integer conversion or a step loop with NaN or a huge size).
std::optional<phys::Shape> usable_collider(const Entity& entity);

/// The stored form of an entity: its eleven stored fields in the compact encoding, with
/// no field names. Stacks are written with the material ids they hold (the world database
/// translates them to its stored ids before and back after).
std::vector<std::uint8_t> encode_stored(const Entity& entity);

/// Reads a stored entity: the stored fields as written, the in-memory ones as a freshly
/// loaded entity has them. Errors (`proto::DecodeError`): decode_error::UnexpectedEnd,
/// decode_error::BadVarint, decode_error::BadBool, decode_error::BadOption,
/// decode_error::BadVariant, decode_error::BadUtf8. Bytes after the record are not read.
[[nodiscard]] std::expected<Entity, proto::DecodeError> decode_stored(
    std::span<const std::uint8_t> bytes);

/// One slot of the store: an entity or nothing, and the slot's generation.
struct Slot {
  std::optional<Entity> entity;  // the occupant
  std::uint32_t generation = 0;  // bumped on every despawn; 2^32 - 1 retires the slot
};

/// The generation at which a slot is retired.
inline constexpr std::uint32_t kRetiredGeneration = 0xFFFFFFFFu;

/// All entities of a world. No lock of its own: its owner serialises access.
class Entities {
 public:
  Entities() = default;
  /// A store holding `slots` as they are (a restored slot table): the free list and the
  /// live count follow from them.
  static Entities with_slots(std::vector<Slot> slots);

  /// Stores `entity` in the lowest free slot, or a new one; returns its id.
  EntityId spawn(Entity entity);
  /// Removes and returns the entity `id` names; nothing (and no change) for a stale or
  /// never-issued id.
  std::optional<Entity> despawn(EntityId id);

  /// The entity `id` names, or null when the slot is empty or of another generation.
  const Entity* get(EntityId id) const;
  Entity* get(EntityId id);

  /// Ids of all live entities in ascending slot index.
  std::vector<EntityId> ids() const;
  /// (id, squared distance in cells²) of the entities within `radius` cells of `centre`
  /// (boundary included), nearest first, ties by ascending id.
  std::vector<std::pair<EntityId, float>> within(const Transform& centre, float radius) const;
  /// Live entities by their chunk, ids in ascending slot index.
  std::map<ChunkPos, std::vector<EntityId>> by_chunk() const;

  /// Every slot, by index.
  std::span<const Slot> slots() const { return slots_; }
  /// Empty, reusable slot indices, ascending.
  std::span<const std::uint32_t> free() const { return free_; }
  /// Number of live entities.
  std::size_t live() const { return live_; }

 private:
  std::vector<Slot> slots_;          // by index
  std::vector<std::uint32_t> free_;  // empty, non-retired slots, ascending
  std::size_t live_ = 0;             // occupied slots
};

/// A partial update of an entity, as scripts give it: only present fields apply, and
/// non-finite values are skipped.
struct Patch {
  std::optional<std::array<double, 3>> pos;         // world block coordinates
  std::optional<phys::Vec3> velocity;               // cells per tick
  std::optional<float> yaw;                         // radians
  std::optional<float> pitch;                       // radians
  std::optional<phys::Intent> drive;                // replaces the whole intent
  std::optional<float> speed;                       // 0 to 16; larger values store 16
  std::optional<std::uint32_t> health;              // current hit points, at most max
  std::optional<std::array<std::uint8_t, 3>> tint;  // base colour
  /// Flash colour and ticks; 0 ticks clears the flash.
  std::optional<std::pair<std::array<std::uint8_t, 3>, std::uint16_t>> tint_flash;
  std::optional<std::uint8_t> anim;                // animation selector
  std::optional<std::vector<std::uint8_t>> extra;  // replaces the stored bytes

  /// Applies the patch to `entity`; true when at least one field was written.
  bool apply(Entity& entity) const;
};

namespace mount {

/// A rider's seat offset turned by the mount's yaw with the table sine and cosine.
phys::Vec3 seat_offset(const phys::Vec3& offset, float yaw);

}  // namespace mount

}  // namespace orrvik_core::ent

template <>
struct std::hash<orrvik_core::ent::EntityId> {
  std::size_t operator()(const orrvik_core::ent::EntityId& id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};
