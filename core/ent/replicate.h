// Entity replication: per viewer, what that viewer was last told about each entity near
// it, and once per tick the spawns, despawns, moves and re-equips it must be sent.
// Facing travels as bytes, and a position is sent again only once it is 1/12 cell or more
// away from the one last sent, so slow movement is still sent once it adds up.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ent/store.h"
#include "core/world/coords.h"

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

/// How an entity is shown this tick, the same to every viewer: its facing as bytes and
/// its colour.
struct Shown {
  std::uint8_t yaw = 0;                  // `yaw_byte` of its yaw
  std::int8_t pitch = 0;                 // `pitch_byte` of its pitch
  std::array<std::uint8_t, 3> colour{};  // `shown_colour`
};
/// The `Shown` of `entity`.
Shown shown_of(const Entity& entity);

}  // namespace replicate

/// The result of one tracker update; records in slot order, despawns by ascending id.
struct Replication {
  std::vector<replicate::Spawn> spawns;
  std::vector<EntityId> despawns;
  std::vector<replicate::Update> updates;
  std::vector<replicate::Armed> armed;
};

/// The live entities sorted into square columns of `kBucketChunks` × `kBucketChunks`
/// chunks (all heights), so that a viewer looks only at the columns its view reaches
/// instead of at every entity. Rebuilt once per tick for all viewers; its storage is kept
/// from one rebuild to the next.
class InterestGrid {
 public:
  /// Chunks along x and z of one column.
  static constexpr std::int32_t kBucketChunks = 4;

  /// Sorts every live entity of `entities` into its column.
  void rebuild(const Entities& entities);

  /// Replaces `out` with the slot indices of the entities in the columns that overlap
  /// the square of `horizontal` chunks around `centre` along x and z, ascending: a
  /// superset of those within the viewer's range, as of the last rebuild.
  void gather(const ChunkPos& centre, std::uint8_t horizontal,
              std::vector<std::uint32_t>& out) const;

  /// Number of entities sorted in.
  std::size_t size() const { return entries_.size(); }
  /// How the live entity in slot `index` was shown at the last rebuild.
  const replicate::Shown& shown(std::uint32_t index) const { return shown_[index]; }

 private:
  struct Entry {
    std::int32_t bx = 0;      // column along x
    std::int32_t bz = 0;      // column along z
    std::uint32_t index = 0;  // slot index

    auto operator<=>(const Entry&) const = default;
  };
  std::vector<Entry> entries_;           // by (bx, bz, index)
  std::vector<replicate::Shown> shown_;  // by slot index; live slots only are meaningful
};

/// What one viewer knows of the entities near it.
class Tracker {
 public:
  /// Which entities the viewer may see (the simulation keeps those of its domain).
  using Visible = std::function<bool(EntityId)>;

  /// Compares the world's entities within `horizontal` chunks (squared distance) and
  /// `vertical` chunks of `centre` with what the viewer was told, and remembers what it is
  /// told now. The viewer's own entity `own` is never reported. Looks at every entity of
  /// the world: the form for a single viewer.
  Replication update(const Entities& entities, const ChunkPos& centre, std::uint8_t horizontal,
                     std::uint8_t vertical, std::optional<EntityId> own, const Visible& visible);

  /// The same result, into `out` (emptied first, its storage kept), looking only at the
  /// entities `grid` (rebuilt from `entities` since they last changed) puts near `centre`
  /// and taking how they are shown from it: the cost follows the entities near the viewer,
  /// not all of the world's.
  void update(const Entities& entities, const InterestGrid& grid, const ChunkPos& centre,
              std::uint8_t horizontal, std::uint8_t vertical, std::optional<EntityId> own,
              const Visible& visible, Replication& out);

  /// Forgets everything: the next update reports every visible entity as a spawn.
  void clear() { known_.clear(); }

  /// What the viewer holds about `id`, or null when it does not know it.
  const replicate::Sent* find(EntityId id) const;
  /// Number of entities the viewer knows.
  std::size_t size() const { return known_.size(); }

 private:
  using Known = std::pair<EntityId, replicate::Sent>;

  /// The merge of `known_` with the live entities at `candidates` (ascending slot
  /// indices, a superset of those in range): every known entity not among them, or out
  /// of range now, is despawned. How each is shown comes from `grid` when given.
  void merge(const Entities& entities, const InterestGrid* grid,
             std::span<const std::uint32_t> candidates, const ChunkPos& centre,
             std::uint8_t horizontal, std::uint8_t vertical, std::optional<EntityId> own,
             const Visible& visible, Replication& out);

  std::vector<Known> known_;    // by ascending slot index, one entry per index at most
  std::vector<Known> spawned_;  // entities new to the viewer this update, kept likewise
  std::vector<Known> scratch_;  // the next `known_` when entities were new, kept likewise
  std::vector<std::uint32_t> candidates_;  // slot indices to look at, kept likewise
};

}  // namespace orrvik_core::ent
