// The player hooks phase's work on one request whose lookup succeeded: a punch once its
// target entity is found, and a dialog event once the mod owning its form is known.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/proto/client.h"
#include "server/tick/context.h"

namespace orrvik_server::tick {

/// The farthest a punch reaches, squared, in cells: 13.5 cells (4.5 blocks).
inline constexpr float kPunchReachSquared = 182.25f;

/// Where a punched entity stands and whose it is.
struct PunchTarget {
  ChunkPos chunk;                   // the origin of its transform
  std::array<float, 3> position{};  // cells inside `chunk`
  std::optional<PlayerUuid> owner;
};

/// A chat line as every player sees it: "<name> text" with the speaker's display name, cut
/// to the longest whole characters within the wire's 512 bytes; the text alone for a
/// speaker without a name.
std::string spoken_line(const std::optional<std::string>& name, std::string_view text);

/// The squared distance in cells between two positions given as chunk and cells inside it.
float punch_distance_squared(const ChunkPos& from_chunk, const std::array<float, 3>& from,
                             const ChunkPos& to_chunk, const std::array<float, 3>& to);

/// A punch of `attacker` at the entity `target` found at `found`: dropped silently without
/// the attacker's body, dropped with a debug line beyond reach; otherwise the attacker's
/// last punch tick becomes `tick` and the punch hooks run with the world lent.
void land_punch(Context& context, world::World& world, std::uint64_t tick,
                const PlayerUuid& attacker, std::uint64_t target, const PunchTarget& found);

/// A dialog event on a form that mod `owner` has open for `player`, as the player sent it
/// (a chiselled event's cells in the wire numbering): the engine's share (slot clicks,
/// drops from the cursor, the held stack returned on close), then the owner's dialog hook,
/// then the taken stack's return. Runs while the world is lent.
void owned_dialog_event(Context& context, const PlayerUuid& player, std::string_view form,
                        orrvik_core::proto::DialogEvent event, std::string_view owner);

}  // namespace orrvik_server::tick
