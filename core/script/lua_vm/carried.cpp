// What a player holds and carries: `game.get_tool`, `game.set_tool`, `game.inventory`,
// `game.give`, `game.held`, `game.slot` and `game.take`. Slots are counted from 1 here
// and from 0 towards the services; without a service every function answers neutrally.
#include <fmt/format.h>

#include <algorithm>

#include "core/rules/dig_access.h"
#include "core/inventory/inventory_access.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/present.h"

namespace orrvik_core::script::lua_vm {
namespace {

using ToolsSlot = ServiceSlot<dig::Tools>;
using CarriedSlot = ServiceSlot<inventory::Access>;
using identity::PlayerUuid;

// Argument `position` of `name` as text. Errors: the binding's argument error.
lua::Result<std::string> carried_text(lua_State* L, int position, std::string_view name) {
  // The conversion's own message is wrapped with the function name and argument position, so a
  // script sees which argument of which call was wrong.
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(argument_text(name, position, text.error().text));
  return *std::move(text);
}

// Pushes the stack table of `stack`, or nil.
lua::Result<int> push_carried_stack(lua_State* L, const std::optional<inventory::Stack>& stack) {
  // On success exactly one value is pushed, the table or nil, so callers can return this result
  // directly as their own result count.
  if (!stack) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(stack_table(L, *stack));
  return 1;
}

// The view of a give or take spec: `view`, or the main view when absent.
lua::Result<std::string> carried_view(lua_State* L, int spec) {
  auto view = ORRVIK_TRY(optional_text(L, spec, "view"));
  return view ? *std::move(view) : std::string(kMainView);
}

// Nil covers two cases a script can't tell apart: the service reports no tool, or there is no
// service and the empty fallback comes back.
lua::Result<int> carried_get_tool(lua_State* L, const ToolsSlot& slot) {
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "get_tool"));
  auto tool = served(slot, std::optional<std::string>(),
                     [&](dig::Tools& tools) { return tools.tool(player); });
  if (!tool) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::push_text(L, *tool));
  return 1;
}

lua::Result<int> carried_set_tool(lua_State* L, const ToolsSlot& slot) {
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "set_tool"));
  std::optional<std::string> tool;
  // An absent or nil second argument leaves `tool` empty, and the service is still called with
  // that empty value. An argument that fails to convert ends the call before the service is asked.
  if (!lua_isnoneornil(L, 2)) tool = ORRVIK_TRY(carried_text(L, 2, "set_tool"));
  bool set = served(slot, false,
                    [&](dig::Tools& tools) { return tools.set_tool(player, std::move(tool)); });
  lua_pushboolean(L, set ? 1 : 0);
  return 1;
}

lua::Result<int> carried_inventory(lua_State* L, const CarriedSlot& slot) {
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "inventory"));
  std::string view(kMainView);
  if (!lua_isnoneornil(L, 2)) view = ORRVIK_TRY(carried_text(L, 2, "inventory"));
  auto stacks = served(slot, std::vector<inventory::Stack>(),
                       [&](inventory::Access& carried) { return carried.contents(player, view); });
  // The charge grows with the number of stacks and comes before the table is built, so a refused
  // charge ends the call with no list made.
  ORRVIK_TRY(lua::charge(L, stacks.size() * engine_costs::kListedRecordWork));
  // The size passed here is capped at 65536, which also keeps the cast to int in range. The loop
  // below still stores every stack beyond that.
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min<std::size_t>(stacks.size(), 1 << 16))));
  // An absolute index, since the stack tables pushed in the loop would shift a relative one.
  const int list = lua_gettop(L);
  for (std::size_t i = 0; i < stacks.size(); ++i) {
    ORRVIK_TRY(stack_table(L, stacks[i]));
    ORRVIK_TRY(set_index(L, list, static_cast<lua_Integer>(i + 1)));
  }
  return 1;
}

// Returns two values: whether everything was placed, and how many units were not. With 10 units
// offered and 3 left over, the script gets false and 3; with none left over, true and 0.
lua::Result<int> carried_give(lua_State* L, const CarriedSlot& slot) {
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "give"));
  ORRVIK_TRY(table_argument(L, 2, "give"));
  auto stack = ORRVIK_TRY(stack_of(L, 2));
  const std::string view = ORRVIK_TRY(carried_view(L, 2));
  const auto index = ORRVIK_TRY(container_slot_of(L, 2));
  // The view and slot are read before this test, so a bad one is an error even when there is
  // nothing to give. The answer here is false and 0, unlike a complete give, which is true and 0.
  if (!stack) {
    lua_pushboolean(L, 0);
    lua_pushinteger(L, 0);
    return 2;
  }
  // Read before the lambda moves the stack away. It is also the fallback, so without a service the
  // whole amount counts as left over.
  const std::uint32_t offered = stack->units;
  const std::uint32_t left = served(slot, offered, [&](inventory::Access& carried) {
    return carried.give(player, view, index, std::move(*stack));
  });
  lua_pushboolean(L, left == 0 ? 1 : 0);
  lua_pushinteger(L, left);
  return 2;
}

lua::Result<int> carried_held(lua_State* L, const CarriedSlot& slot) {
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "held"));
  return push_carried_stack(
      L, served(slot, std::optional<inventory::Stack>(),
                [&](inventory::Access& carried) { return carried.held(player); }));
}

lua::Result<int> carried_slot(lua_State* L, const CarriedSlot& slot) {
  const std::string who = ORRVIK_TRY(carried_text(L, 1, "slot"));
  const std::string view = ORRVIK_TRY(carried_text(L, 2, "slot"));
  // All three arguments are converted before the player is parsed, so a mistyped view or number is
  // reported ahead of malformed player text.
  auto n = lua::to_integer<std::uint32_t>(L, 3);
  if (!n) return lua::fail(argument_text("slot", 3, n.error().text));
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "slot"));
  // Must precede the subtraction below: `*n` is unsigned, so 0 - 1 would wrap to 4294967295. Slot
  // 1 becomes the service's slot 0.
  if (*n == 0) return lua::fail("game.slot: slots count from 1, as the screens number them");
  return push_carried_stack(
      L, served(slot, std::optional<inventory::Stack>(),
                [&](inventory::Access& carried) { return carried.slot(player, view, *n - 1); }));
}

lua::Result<int> carried_take(lua_State* L, const CarriedSlot& slot) {
  const PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "take"));
  ORRVIK_TRY(table_argument(L, 2, "take"));
  // Not turned into a stack: material or units of 0 still ask the service.
  const StackSpec spec = ORRVIK_TRY(stack_spec_of(L, 2));
  const std::string view = ORRVIK_TRY(carried_view(L, 2));
  const auto index = ORRVIK_TRY(container_slot_of(L, 2));
  // The pattern says what to match, while the amount wanted travels separately as `spec.units`.
  const inventory::Stack pattern = spec.pattern();
  const std::uint32_t taken = served(slot, std::uint32_t{0}, [&](inventory::Access& carried) {
    return carried.take(player, view, index, pattern, spec.units);
  });
  lua_pushinteger(L, taken);
  return 1;
}

// Stores a function whose body is `body(L, slot)` as game[name].
template <class Service, class Body>
lua::Result<void> put_carried(lua_State* L, int game, std::string_view name,
                              const ServiceSlot<Service>& slot, Body body) {
  // The slot is captured by value, so the stored function does not depend on the caller's
  // reference outliving the install.
  return store_function(L, game, name, [held = slot, body](lua_State* S) { return body(S, held); });
}

}  // namespace

lua::Result<void> install_tools(lua_State* L, int game, const ToolsSlot& slot) {
  // Made absolute because storing functions pushes values, after which a relative index such as -1
  // would name something else.
  game = lua_absindex(L, game);
  ORRVIK_TRY(put_carried(L, game, "get_tool", slot, &carried_get_tool));
  return put_carried(L, game, "set_tool", slot, &carried_set_tool);
}

lua::Result<void> install_inventory(lua_State* L, int game, const CarriedSlot& slot) {
  game = lua_absindex(L, game);
  // Each step returns on its first error, so a failed install can leave `game` with only the
  // functions stored before it.
  ORRVIK_TRY(put_carried(L, game, "inventory", slot, &carried_inventory));
  ORRVIK_TRY(put_carried(L, game, "give", slot, &carried_give));
  ORRVIK_TRY(put_carried(L, game, "held", slot, &carried_held));
  ORRVIK_TRY(put_carried(L, game, "slot", slot, &carried_slot));  // `install_slot_read`
  return put_carried(L, game, "take", slot, &carried_take);
}

}  // namespace orrvik_core::script::lua_vm
