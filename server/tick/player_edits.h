// What the digging and placing phases share: where a player's body stands and whether a
// cell is within its reach, asking the mods with the world lent, telling a hook's reason,
// and the bookkeeping after a block write landed (edited blocks, fluid woken, BlockEdit).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/coords.h"
#include "core/base/uuid.h"
#include "core/proto/records.h"
#include "core/script/lua_vm/vm.h"
#include "server/tick/context.h"
#include "server/tick/world_steps.h"

namespace orrvik_server::tick {

/// Reach for placing, using and digging: 18.5 cells from the eye to the cell's centre,
/// squared.
inline constexpr double kReachSquared = 342.25;

/// Where a player's body stands, copied out of the bodies under their lock.
struct Standing {
  std::string domain;          // the body's domain
  ChunkPos chunk;              // the body's origin chunk
  std::array<float, 3> eye{};  // the eye, cells inside `chunk`
};

/// The player's body as the player phases read it; none when the player has no body
/// (its requests are then dropped: they have no domain and no reach).
std::optional<Standing> standing_of(transport::endpoint::Shared& shared, const PlayerUuid& player);

/// Whether the centre of `cell` lies within 18.5 cells of the eye.
bool within_reach(const Standing& standing, const orrvik_core::SubNodePos& cell);

/// The eye in world cells.
std::array<double, 3> eye_cells(const Standing& standing);

/// The cells an applied edit wrote: 27, 1 or the mask's count.
std::uint32_t edit_cells(const orrvik_core::proto::Edit& edit);

/// Calls `call` with the script VM and the world lent, logs each failed mod under
/// `failure_message`, and answers the outcome; without a VM the neutral outcome.
template <class Call>
orrvik_core::script::vm::HookOutcome ask_mods(Context& context, world::World& world,
                                              std::string_view failure_message, Call&& call) {
  orrvik_core::script::vm::ScriptVm* vm = script_vm(context);
  if (vm == nullptr) return orrvik_core::script::vm::HookOutcome::proceeding();
  auto outcome = with_world_lent(context, world, [&] { return call(*vm); });
  log_hook_failures(failure_message, outcome.failures);
  return outcome;
}

/// Tells a hook's reason when it is a non-empty text; without a reason, `fallback` (when
/// there is one); an empty reason tells nothing.
void tell_reason(transport::endpoint::Shared& shared, const PlayerUuid& player,
                 const std::optional<std::string>& reason,
                 std::optional<std::string_view> fallback = std::nullopt);

/// After a write landed in `domain`: the block joins the edited blocks, the fluid around
/// it wakes (a poisoned fluid lock stops the thread with "fluid lock").
void note_landed(Context& context, Working& working, std::string_view domain,
                 const orrvik_core::proto::Edit& edit);

/// Sends the edit, made by `player`, to the players of `domain`.
void send_edit(transport::endpoint::Shared& shared, std::string_view domain,
               const orrvik_core::proto::Edit& edit, const PlayerUuid& player);

}  // namespace orrvik_server::tick
