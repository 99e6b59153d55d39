// What the world functions of a mod's `game` table share: the texts raised for a poisoned
// slot, the two ways of reaching a slot's service, and the point argument. Each function
// reaches the world only through a service slot and answers "no world" while the slot is
// empty (a generation worker's VM, registration) or the lease holds no lent World.
// Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/readers.h"
#include "core/world/coords.h"
#include "core/world/sight_access.h"

namespace orrvik_core::script::lua_vm {

/// Raised by a function whose sight or path slot is poisoned.
inline constexpr std::string_view kLeasePoisoned =
    "the world lease is poisoned; the simulation thread panicked";
/// Raised by `get_light` when its slot is poisoned.
inline constexpr std::string_view kLightPoisoned =
    "the light store is poisoned; the simulation thread panicked";
/// Raised by `get_fluid` and `set_fluid` when their slot is poisoned.
inline constexpr std::string_view kFluidPoisoned =
    "the fluid store is poisoned; the simulation thread panicked";
/// Raised by `game.storage`'s functions when their slot is poisoned.
inline constexpr std::string_view kStoragePoisoned =
    "the mod storage is poisoned; the simulation panicked";
/// Raised by `game.plans`' functions when their slot is poisoned.
inline constexpr std::string_view kPlanPoisoned =
    "the plan store is poisoned; the simulation panicked";
/// Raised by `set_block` when its slot is poisoned.
inline constexpr std::string_view kEditQueuePoisoned =
    "the edit queue is poisoned; the simulation thread panicked";

/// The handle the slot holds (null when empty), or none when the slot is poisoned. The
/// lock is held only while the reference is taken, so Lua code may run while the handle
/// is in use (a metamethod met reading a table may call back into `game`).
template <class Service>
std::optional<std::shared_ptr<Service>> slot_handle(const ServiceSlot<Service>& slot) {
  std::optional<std::shared_ptr<Service>> handle;
  slot->with_intact([&](std::shared_ptr<Service>& held) { handle = held; });
  return handle;
}

/// Runs `call(Service*)` under the slot's lock (a null pointer when the slot is empty)
/// and answers what it answers; none when the slot is poisoned. An exception leaving
/// `call` poisons the slot for good and passes on.
template <class Service, class F>
auto with_slot(const ServiceSlot<Service>& slot, F&& call)
    -> std::optional<decltype(call(static_cast<Service*>(nullptr)))> {
  std::optional<decltype(call(static_cast<Service*>(nullptr)))> answer;
  slot->with_intact([&](std::shared_ptr<Service>& held) { answer.emplace(call(held.get())); });
  return answer;
}

/// Where `player` looks, from the sight slot; none when the slot is empty or the player
/// is not connected. Errors: `kLeasePoisoned` when the slot is poisoned.
[[nodiscard]] lua::Result<std::optional<sight::Gaze>> gaze_of(
    const ServiceSlot<sight::Access>& slot, const identity::PlayerUuid& player);

/// `x`, `y`, `z` of the table argument at `position` of `function`, read in that order as
/// numbers (positions in blocks, fractions kept). Errors: the binding's argument error for
/// a value that is not a table, or naming the first field that does not convert (nil
/// included).
[[nodiscard]] lua::Result<std::array<double, 3>> point_argument(lua_State* L, int position,
                                                                std::string_view function);

}  // namespace orrvik_core::script::lua_vm
