// The client's mirror of the entities the server replicates to this player, and where each
// is drawn: 100 ms behind the newest movement, interpolated between received samples, so
// tick-rate updates and network jitter do not show as stutter.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/proto/records.h"
#include "core/world/coords.h"

namespace client::entities {

/// Session time: the time since the session started.
using Duration = std::chrono::nanoseconds;

/// How far behind the frame's time entities are drawn.
inline constexpr Duration kPoseLag = std::chrono::milliseconds(100);
/// The samples an entity keeps, newest last.
inline constexpr std::size_t kMaxSamples = 4;
/// Most entities held: a server replicates what is near a player, a few hundred in a busy
/// place; a spawn under a further id is dropped (each entity holds up to about 1 KiB).
inline constexpr std::size_t kMaxEntities = 16'384;
/// Most entities drawn in a frame, the nearest first: the scene walks the drawn ones four
/// times a frame (figures, blob shadows, item props, hand props).
inline constexpr std::size_t kMaxDrawnEntities = 1'024;

/// Where an entity was, as received.
struct Sample {
  Duration received{};     // session time it was received
  std::uint64_t tick = 0;  // tick of the state message that carried it; 0 when spawned
  orrvik_core::ChunkPos chunk;
  std::array<float, 3> position{};  // cells within `chunk`; the body box stands on it
  std::uint8_t yaw = 0;             // 256 steps per turn
  std::int8_t pitch = 0;            // 127 steps per quarter turn
  std::uint8_t gait = 0;            // motion state, drives the animation
  std::array<std::uint8_t, 3> tint{};
  bool operator==(const Sample&) const = default;
};

/// Where and how an entity is drawn.
struct Pose {
  orrvik_core::ChunkPos chunk;
  std::array<float, 3> position{};  // cells within `chunk`, may lie past its sides
  float yaw = 0;                    // radians, not wrapped
  float pitch = 0;                  // radians
  std::array<float, 3> tint{};      // 0 to 1
  std::uint8_t gait = 0;
  bool operator==(const Pose&) const = default;
};

/// One mirrored entity.
struct Entity {
  std::vector<Sample> samples;  // oldest first, 1 to 4
  std::optional<std::string> model;
  std::optional<std::string> nametag;
  std::optional<orrvik_core::proto::StackDef> item;
  orrvik_core::proto::Hands hands;           // main hand, then off-hand
  std::optional<std::array<float, 2>> size;  // width, height in cells; absent: cannot be punched

  /// Where to draw it at render time `t` (session time): 100 ms in the past, between the
  /// two samples around that moment. Allocates nothing.
  std::optional<Pose> pose(Duration t) const;
};

/// An entity chosen to be drawn this frame, with its pose at the frame's time.
struct Drawn {
  std::uint64_t id = 0;
  const Entity* entity = nullptr;  // in the mirror, valid until it next changes
  Pose pose;
};

/// Where the viewer stands and how far it sees, for choosing what to draw.
struct Sight {
  orrvik_core::ChunkPos chunk;      // the frame of `position`
  std::array<float, 3> position{};  // cells within `chunk`
  float horizontal = 0;             // cells, on x and z
  float vertical = 0;               // cells, on y
};

/// The mirror, by the server's entity id in increasing order.
class Entities {
 public:
  /// Inserts one entity per record, replacing any under the same id whole; a record under a
  /// new id while `kMaxEntities` are held is dropped. Answers the first id dropped.
  std::optional<std::uint64_t> spawned(std::span<const orrvik_core::proto::EntityDef> records,
                                       Duration received);
  /// Removes the listed entities that are present.
  void despawned(std::span<const std::uint64_t> ids);
  /// Replaces both hand stacks of the entities present.
  void rearmed(std::span<const orrvik_core::proto::EntityHands> records);
  /// Appends one sample per delta to the entities present, ignoring repeated or late ticks.
  void moved(std::uint64_t tick, std::span<const orrvik_core::proto::EntityDelta> deltas,
             Duration received);
  /// Forgets every entity (a domain change).
  void clear() { by_id_.clear(); }

  const std::map<std::uint64_t, Entity>& all() const { return by_id_; }
  const Entity* find(std::uint64_t id) const;

  /// The entities to draw at time `t`: those whose pose lies within `sight`'s distances,
  /// at most `most`, the nearest first when more are in sight, listed by increasing id.
  /// Looks at each held entity once.
  std::vector<Drawn> in_sight(Duration t, const Sight& sight,
                              std::size_t most = kMaxDrawnEntities) const;

 private:
  std::map<std::uint64_t, Entity> by_id_;
};

}  // namespace client::entities
