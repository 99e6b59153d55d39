// `game.get_fluid`, `game.set_fluid` and `game.fluid_id`: the fluid in a block, a write
// (not a pour: nothing is conserved) through the fluid slot, and a fluid's number from
// its name, read from the fluid ids the VM was given once the world's fluids were known.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "core/fluid/fluid.h"
#include "core/fluid/fluid_access.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/registry_keys.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using FluidSlot = ServiceSlot<fluid::Access>;

constexpr std::string_view kMissingFluid =
    "set_fluid: missing required field `fluid`. Name the registered fluid to place, or pass "
    "`volume = 0` to clear.";

lua::Result<int> fluid_read(lua_State* L, const FluidSlot& slot) {
  lua_settop(L, 1);
  const auto [domain, pos] = ORRVIK_TRY(block_position_argument(L, 1, "get_fluid"));
  const auto word = with_slot(slot, [&](fluid::Access* fluids) -> fluid::Fluid {
    return fluids == nullptr ? 0 : fluids->fluid_at(domain, pos);
  });
  if (!word) return lua::fail(std::string(kFluidPoisoned));
  const std::uint32_t volume = fluid::amount_of(*word);
  const std::uint32_t id = *word >> fluid::kIdShift;
  const bool empty = volume == 0 || id == 0;
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  ORRVIK_TRY(set_integer_field(L, -1, "volume", volume));
  ORRVIK_TRY(set_boolean_field(L, -1, "empty", empty));
  if (!empty) ORRVIK_TRY(set_integer_field(L, -1, "fluid", id));
  return 1;
}

lua::Result<int> fluid_write(lua_State* L, const FluidSlot& slot) {
  constexpr std::string_view kName = "set_fluid";
  lua_settop(L, 2);
  ORRVIK_TRY(table_argument(L, 1, kName));
  ORRVIK_TRY(table_argument(L, 2, kName));
  const auto [domain, pos] = ORRVIK_TRY(block_position_argument(L, 1, kName));
  // The slot before the spec: without a world a malformed spec raises nothing. The lock
  // is released while the spec is read, since a metamethod on it may call into `game`.
  const auto fluids = slot_handle(slot);
  if (!fluids) return lua::fail(std::string(kFluidPoisoned));
  if (!*fluids) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // A volume that does not read (absent, negative, not a number) is a full block.
  std::uint32_t volume = fluid::kMaxAmount;
  ORRVIK_TRY(push_field(L, 2, "volume"));
  if (auto given = lua::to_integer<std::uint32_t>(L, -1)) volume = *given;
  lua_pop(L, 1);
  fluid::Fluid word = 0;  // volume 0 clears, whatever `fluid` names
  if (volume != 0) {
    ORRVIK_TRY(push_field(L, 2, "fluid"));
    auto name = lua_isnil(L, -1) ? lua::Result<std::string>(lua::fail("")) : lua::to_text(L, -1);
    lua_pop(L, 1);
    if (!name) return lua::fail(std::string(kMissingFluid));
    const auto id = (*fluids)->fluid_id(*name);
    if (!id) return lua::fail(fmt::format("set_fluid: no fluid registered as `{}`", *name));
    word = fluid::make_word(*id, std::min(volume, fluid::kMaxAmount));
  }
  lua_pushboolean(L, (*fluids)->set_fluid_at(domain, pos, word) ? 1 : 0);
  return 1;
}

lua::Result<int> fluid_id_of(lua_State* L, const std::string& mod_id) {
  lua_settop(L, 1);
  auto name = lua::to_text(L, 1);
  if (!name) return lua::fail(argument_text("fluid_id", 1, name.error().text));
  // A bare name is the calling mod's own.
  const std::string qualified =
      name->find(':') == std::string::npos ? fmt::format("{}:{}", mod_id, *name) : *name;
  ORRVIK_TRY(lua::get_registry(L, vm::kFluidIdsKey));
  if (!lua_istable(L, -1)) {
    lua_pushnil(L);
    return 1;  // not written yet: no world has told the VM its fluids
  }
  ORRVIK_TRY(lua::get_field(L, -1, qualified));
  if (lua_isnil(L, -1)) return 1;
  const fluid::FluidId id = ORRVIK_TRY(lua::to_integer<fluid::FluidId>(L, -1));
  lua_pushinteger(L, id);
  return 1;
}

}  // namespace

lua::Result<void> fluid_functions(lua_State* L, int game, std::string_view mod_id,
                                  const LuaVm& vm) {
  const auto& slot = vm.slots().fluid;
  ORRVIK_TRY(store_function(L, game, "get_fluid",
                            [held = slot](lua_State* S) { return fluid_read(S, held); }));
  ORRVIK_TRY(store_function(L, game, "fluid_id", [id = std::string(mod_id)](lua_State* S) {
    return fluid_id_of(S, id);
  }));
  return store_function(L, game, "set_fluid",
                        [held = slot](lua_State* S) { return fluid_write(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
