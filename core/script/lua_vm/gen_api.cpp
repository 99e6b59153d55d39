/*
 * Puts the world-generation functions into a mod's `game` table, through three installers that the
 * step table in frozen_api.cpp runs as its last rows. They share one parameter list to fit those
 * rows, and leave unnamed what they do not use. The first failure ends an installer, and functions
 * it has already stored stay in the table.
 */
#include "core/script/lua_vm/gen_api.h"

#include "core/script/lua_vm/density_handle.h"
#include "core/script/lua_vm/heightmap.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/map_handle.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/schematic_handle.h"
#include "core/script/lua_vm/stream_handle.h"

namespace orrvik_core::script::lua_vm {

lua::Result<void> install_noise_heightmap(lua_State* L, int game, std::string_view,
                                          const LuaVm&) {
  return store_function(L, game, "noise_heightmap", noise_heightmap);
}

lua::Result<void> install_generation_tables(lua_State* L, int game, std::string_view mod_id,
                                            const LuaVm& vm) {
  ORRVIK_TRY(store_function(L, game, "density", density));
  // Of the three installers only this one reads the VM, to hand schematics the domain and plan
  // slots.
  ORRVIK_TRY(install_schematic(L, game, StampServices{vm.slots().domain, vm.slots().plan}));
  return install_map(L, mod_id, game);
}

lua::Result<void> install_flat_and_streams(lua_State* L, int game, std::string_view,
                                           const LuaVm&) {
  ORRVIK_TRY(store_function(L, game, "flat_heightmap", flat_heightmap));
  return store_function(L, game, "rng_stream", rng_stream);
}

}  // namespace orrvik_core::script::lua_vm
