// Named containers from Lua: making, opening and closing, listing and breaking, and
// moving stacks in and out. Slots are counted from 1 here and from 0 towards the service;
// without a service (or with its slot poisoned) every function answers neutrally.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/inventory/inventory_access.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using ContainerSlot = ServiceSlot<inventory::Containers>;
using inventory::Stack;

/// The most slots a container has.
constexpr std::int64_t kMaxContainerSlots = 256;

// Argument `position` of `function` as text. Errors: the binding's argument error.
lua::Result<std::string> container_text(lua_State* L, int position, std::string_view function) {
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(argument_text(function, position, text.error().text));
  return *std::move(text);
}

// Pushes a list of `stacks`' tables; `numbered` adds each one's 1-based `slot`, leaving
// out the empty ones.
lua::Result<int> push_stacks(lua_State* L, const std::vector<std::optional<Stack>>& stacks,
                             bool numbered) {
  // Only occupied slots are paid for: a 256-slot container holding 3 stacks is charged 3 records.
  // The charge comes before the table is built, so a refusal leaves nothing half made.
  const auto held = static_cast<std::uint64_t>(
      std::count_if(stacks.begin(), stacks.end(), [](const auto& s) { return s.has_value(); }));
  ORRVIK_TRY(lua::charge(L, held * engine_costs::kListedRecordWork));
  // The bound of 256 applies to the room asked for up front; the loop below does not stop there.
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min<std::size_t>(stacks.size(), 256))));
  const int list = lua_gettop(L);
  lua_Integer n = 0;
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    if (!stacks[i]) continue;
    ORRVIK_TRY(stack_table(L, *stacks[i]));
    // Index -1 is the table `stack_table` has just pushed, so this must come before `set_index`
    // stores it. The number comes from the position in `stacks`, not from the list: stacks in
    // slots 2 and 4 become entries 1 and 2 with `slot` 2 and 4.
    if (numbered) ORRVIK_TRY(set_integer_field(L, -1, "slot", static_cast<lua_Integer>(i + 1)));
    // `n` grows only for occupied slots, so the Lua list has no holes and `#` and `ipairs` work on
    // it.
    ORRVIK_TRY(set_index(L, list, ++n));
  }
  return 1;
}

// Answers true when `ensure` does, and false both when it refuses and when no service is there to
// ask. Both arguments are converted before either value is judged, so a second argument that is no
// integer is reported ahead of an empty name.
lua::Result<int> make_container(lua_State* L, const ContainerSlot& slot) {
  constexpr std::string_view kName = "make_container";
  const std::string name = ORRVIK_TRY(container_text(L, 1, kName));
  auto asked = lua::to_integer<std::int64_t>(L, 2);
  if (!asked) return lua::fail(argument_text(kName, 2, asked.error().text));
  if (name.empty())
    return lua::fail("game.make_container needs a name; it is how the container is found again");
  // Checked while still 64 bits wide, because the cast below would wrap: 4294967297 would turn
  // into 1 slot and -1 into 4294967295.
  if (*asked < 1 || *asked > kMaxContainerSlots)
    return lua::fail(fmt::format("a container has 1 to {} slots, and this one asked for {}",
                                 kMaxContainerSlots, *asked));
  const auto slots = static_cast<std::uint32_t>(*asked);
  const bool made =
      served(slot, false, [&](inventory::Containers& all) { return all.ensure(name, slots); });
  lua_pushboolean(L, made ? 1 : 0);
  return 1;
}

// `open_container` (`opening`) or `close_container`.
lua::Result<int> hold_container(lua_State* L, const ContainerSlot& slot, bool opening) {
  const std::string_view function = opening ? "open_container" : "close_container";
  const std::string name = ORRVIK_TRY(container_text(L, 1, function));
  const identity::PlayerUuid player = ORRVIK_TRY(player_of(L, 2, function));
  const bool done = served(slot, false, [&](inventory::Containers& all) {
    return opening ? all.open(name, player) : all.close(name, player);
  });
  lua_pushboolean(L, done ? 1 : 0);
  return 1;
}

// Answers a list of the occupied slots, each with its `slot`. Without a service the list is empty
// rather than nil, so a script can loop over the answer unchecked.
lua::Result<int> container_slots(lua_State* L, const ContainerSlot& slot) {
  const std::string name = ORRVIK_TRY(container_text(L, 1, "container"));
  return push_stacks(L,
                     served(slot, std::vector<std::optional<Stack>>(),
                            [&](inventory::Containers& all) { return all.slots(name); }),
                     true);
}

// `remove` answers bare stacks; they are wrapped as optionals to share `push_stacks`. All of them
// are then occupied, so none is skipped, and no `slot` is added.
lua::Result<int> break_container(lua_State* L, const ContainerSlot& slot) {
  const std::string name = ORRVIK_TRY(container_text(L, 1, "break_container"));
  const auto removed = served(slot, std::vector<Stack>(),
                              [&](inventory::Containers& all) { return all.remove(name); });
  return push_stacks(L, std::vector<std::optional<Stack>>(removed.begin(), removed.end()), false);
}

// Answers the holder's id as hex text, or nil. Nil stands both for a container with no holder and
// for having no service.
lua::Result<int> container_holder(lua_State* L, const ContainerSlot& slot) {
  const std::string name = ORRVIK_TRY(container_text(L, 1, "container_holder"));
  const auto holder = served(slot, std::optional<identity::PlayerUuid>(),
                             [&](inventory::Containers& all) { return all.holder(name); });
  if (!holder) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::push_text(L, holder->to_hex()));
  return 1;
}

lua::Result<int> container_names(lua_State* L, const ContainerSlot& slot) {
  const std::string prefix = ORRVIK_TRY(container_text(L, 1, "containers"));
  const auto names = served(slot, std::vector<std::string>(),
                            [&](inventory::Containers& all) { return all.names(prefix); });
  // The cost depends on the names themselves, so it can be charged only after the service has
  // answered, but still before a Lua string is made of them.
  ORRVIK_TRY(lua::charge(L, engine_costs::names_work(names, engine_costs::kListedNameWork)));
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min<std::size_t>(names.size(), 1 << 16))));
  const int list = lua_gettop(L);
  for (std::size_t i = 0; i < names.size(); ++i) {
    ORRVIK_TRY(lua::push_text(L, names[i]));
    // Keeps the service's order, shifted to Lua's counting: `names[0]` is entry 1.
    ORRVIK_TRY(set_index(L, list, static_cast<lua_Integer>(i + 1)));
  }
  return 1;
}

// Argument 2 is one table holding both the target slot and the stack's fields. Answers the count
// the service reports as placed, which the script has to compare with what it offered.
lua::Result<int> container_give(lua_State* L, const ContainerSlot& slot) {
  constexpr std::string_view kName = "container_give";
  const std::string name = ORRVIK_TRY(container_text(L, 1, kName));
  ORRVIK_TRY(table_argument(L, 2, kName));
  // The slot before the stack fields.
  const auto index = ORRVIK_TRY(container_slot_of(L, 2));
  auto stack = ORRVIK_TRY(stack_spec_of(L, 2)).into_stack();
  std::uint32_t placed = 0;
  // A spec that yields no stack never reaches the service, and the script gets 0 rather than an
  // error.
  if (stack) {
    placed = served(slot, std::uint32_t{0}, [&](inventory::Containers& all) {
      // The stack is moved out here, so this lambda may run at most once.
      return all.give(name, index, *std::move(stack));
    });
  }
  lua_pushinteger(L, placed);
  return 1;
}

lua::Result<int> container_take(lua_State* L, const ContainerSlot& slot) {
  constexpr std::string_view kName = "container_take";
  const std::string name = ORRVIK_TRY(container_text(L, 1, kName));
  ORRVIK_TRY(table_argument(L, 2, kName));
  // The stack fields before the slot.
  const StackSpec spec = ORRVIK_TRY(stack_spec_of(L, 2));
  // With both a bad stack field and a bad slot, the stack's error is the one reported;
  // `container_give` reads them the other way round and reports the slot's.
  const auto index = ORRVIK_TRY(container_slot_of(L, 2));
  // The service takes what to match and how many units as separate arguments, so `spec` must still
  // be intact for `units` after this call.
  const Stack pattern = spec.pattern();
  const std::uint32_t taken = served(slot, std::uint32_t{0}, [&](inventory::Containers& all) {
    return all.take(name, index, pattern, spec.units);
  });
  lua_pushinteger(L, taken);
  return 1;
}

}  // namespace

// Stores the nine functions in the table at `game`, stopping at the first that fails. `mod_id` is
// unused: container names go to the service as the script wrote them, with no mod prefix.
lua::Result<void> install_containers(lua_State* L, int game, std::string_view /*mod_id*/,
                                     const LuaVm& vm) {
  // A reference here, but each lambda below captures `slot` by value, so the stored functions keep
  // their own copy and do not point into `vm`.
  const auto& slot = vm.slots().containers;
  ORRVIK_TRY(store_function(L, game, "make_container",
                            [slot](lua_State* S) { return make_container(S, slot); }));
  ORRVIK_TRY(store_function(L, game, "open_container",
                            [slot](lua_State* S) { return hold_container(S, slot, true); }));
  ORRVIK_TRY(store_function(L, game, "close_container",
                            [slot](lua_State* S) { return hold_container(S, slot, false); }));
  ORRVIK_TRY(store_function(L, game, "container",
                            [slot](lua_State* S) { return container_slots(S, slot); }));
  ORRVIK_TRY(store_function(L, game, "break_container",
                            [slot](lua_State* S) { return break_container(S, slot); }));
  ORRVIK_TRY(store_function(L, game, "container_holder",
                            [slot](lua_State* S) { return container_holder(S, slot); }));
  ORRVIK_TRY(store_function(L, game, "containers",
                            [slot](lua_State* S) { return container_names(S, slot); }));
  ORRVIK_TRY(store_function(L, game, "container_give",
                            [slot](lua_State* S) { return container_give(S, slot); }));
  return store_function(L, game, "container_take",
                        [slot](lua_State* S) { return container_take(S, slot); });
}

}  // namespace orrvik_core::script::lua_vm
