// Entity replication: per viewer, what that viewer was last told about each entity near
// it, and once per tick the spawns, despawns, moves and re-equips it must be sent.
// Facing travels as bytes, and a position is sent again only once it is 1/12 cell or more
// away from the one last sent, so slow movement is still sent once it adds up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/world/coords.h"
#include "core/ent/store.h"

namespace orrvik_core::ent {

namespace replicate {

/// Smallest change of a local coordinate that is sent on its own (1/12 cell).
inline constexpr float kMoveThreshold = 0.083333336f;

/// What a viewer holds about one entity.
struct Sent {
  Hands hands;                           // as last sent
  ChunkPos chunk;                        // as last sent
  std::array<float, 3> local{};          // cells, as last sent
  std::uint8_t yaw = 0;                  // quantised yaw
  std::int8_t pitch = 0;                 // quantised pitch
  std::uint8_t anim = 0;                 // animation selector
  std::array<std::uint8_t, 3> colour{};  // the colour shown

  bool operator==(const Sent&) const = default;
};

/// An entity new to the viewer.
struct Spawn {
  EntityId id;
  Transform transform;                   // whole, yaw and pitch as floats
  phys::Vec3 velocity{};                 // cells per tick
  std::optional<phys::Shape> collider;   // body size
  std::optional<std::string> model;      // model id
  std::optional<Stack> item;             // item shown
  Hands hands;                           // what it holds
  std::optional<Nametag> nametag;        // shown over it
  std::uint8_t anim = 0;                 // animation selector
  std::array<std::uint8_t, 3> colour{};  // the colour shown

  bool operator==(const Spawn&) const = default;
};

/// An entity the viewer knows whose placement or look changed.
struct Update {
  EntityId id;
  ChunkPos chunk;
  std::array<float, 3> local{};          // cells
  phys::Vec3 velocity{};                 // cells per tick
  std::uint8_t yaw = 0;                  // quantised yaw
  std::int8_t pitch = 0;                 // quantised pitch
  std::uint8_t anim = 0;                 // animation selector
  std::array<std::uint8_t, 3> colour{};  // the colour shown

  bool operator==(const Update&) const = default;
};

/// An entity whose hands changed.
struct Armed {
  Hands hands;  // what it now holds
  EntityId id;

  bool operator==(const Armed&) const = default;
};

/// Yaw as a byte, 256 steps per turn; NaN and infinities give 0.
std::uint8_t yaw_byte(float yaw);
/// Pitch as a signed byte, ±127 for ±π/2 (clamped there); NaN gives 0.
std::int8_t pitch_byte(float pitch);
/// The colour an entity is shown in: its tint, or the flash fading back to it.
std::array<std::uint8_t, 3> shown_colour(const Entity& entity);

}  // namespace replicate

/// The result of one tracker update; records in slot order, despawns by ascending id.
struct Replication {
  std::vector<replicate::Spawn> spawns;
  std::vector<EntityId> despawns;
  std::vector<replicate::Update> updates;
  std::vector<replicate::Armed> armed;
};

/// What one viewer knows of the entities near it.
class Tracker {
 public:
  /// Which entities the viewer may see (the simulation keeps those of its domain).
  using Visible = std::function<bool(EntityId)>;

  /// Compares the world's entities within `horizontal` chunks (squared distance) and
  /// `vertical` chunks of `centre` with what the viewer was told, and remembers what it is
  /// told now. The viewer's own entity `own` is never reported.
  Replication update(const Entities& entities, const ChunkPos& centre, std::uint8_t horizontal,
                     std::uint8_t vertical, std::optional<EntityId> own, const Visible& visible);

  /// Forgets everything: the next update reports every visible entity as a spawn.
  void clear() { known_.clear(); }

  /// What the viewer holds about `id`, or null when it does not know it.
  const replicate::Sent* find(EntityId id) const;
  /// Number of entities the viewer knows.
  std::size_t size() const { return known_.size(); }

 private:
  using Known = std::pair<EntityId, replicate::Sent>;
  std::vector<Known> known_;    // by ascending slot index, one entry per index at most
  std::vector<Known> scratch_;  // the next `known_`, kept to reuse its storage
};

}  // namespace orrvik_core::ent
