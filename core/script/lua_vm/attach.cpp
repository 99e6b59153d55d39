// World service attachment: the handles the simulation installs in the VM's 17 service
// slots (shared with every Lua function made for a service, so a handle installed after
// the mods loaded is seen at their next call), the world seed and the fluid id table.
#include <fmt/format.h>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {
namespace {

// Swaps `handle` into an intact slot; a poisoned slot keeps its content and the new
// handle is released when it goes out of scope here, outside the lock.
template <class Service>
void install(const ServiceSlot<Service>& slot, std::shared_ptr<Service> handle) {
  slot->with_intact([&](std::shared_ptr<Service>& held) { held.swap(handle); });
}

}  // namespace

void LuaVm::set_light_source(std::shared_ptr<light::LightSource> source) {
  install(slots_.light, std::move(source));
}
void LuaVm::set_fluid_access(std::shared_ptr<fluid::Access> access) {
  install(slots_.fluid, std::move(access));
}
void LuaVm::set_entity_access(std::shared_ptr<ent::access::Access> access) {
  install(slots_.entity, std::move(access));
}
void LuaVm::set_domain_access(std::shared_ptr<domain::Access> access) {
  install(slots_.domain, std::move(access));
}
void LuaVm::set_hud_access(std::shared_ptr<hud::state::Access> access) {
  install(slots_.hud, std::move(access));
}
void LuaVm::set_atmosphere_access(std::shared_ptr<atmosphere::Access> access) {
  install(slots_.atmosphere, std::move(access));
}
void LuaVm::set_container_access(std::shared_ptr<inventory::Containers> access) {
  install(slots_.containers, std::move(access));
}
void LuaVm::set_storage_access(std::shared_ptr<storage::Access> access) {
  install(slots_.storage, std::move(access));
}
void LuaVm::set_plan_access(std::shared_ptr<plan::Access> access) {
  install(slots_.plan, std::move(access));
}
void LuaVm::set_world_edit(std::shared_ptr<vm::WorldEdit> edit) {
  install(slots_.world_edit, std::move(edit));
}
void LuaVm::set_sight_access(std::shared_ptr<sight::Access> access) {
  install(slots_.sight, std::move(access));
}
void LuaVm::set_path_access(std::shared_ptr<path::Access> access) {
  install(slots_.path, std::move(access));
}
void LuaVm::set_tools_access(std::shared_ptr<dig::Tools> access) {
  install(slots_.tools, std::move(access));
}
void LuaVm::set_inventory_access(std::shared_ptr<inventory::Access> access) {
  install(slots_.inventory, std::move(access));
}
void LuaVm::set_sound_access(std::shared_ptr<sound::Access> access) {
  install(slots_.sound, std::move(access));
}
void LuaVm::set_particle_access(std::shared_ptr<particle::Access> access) {
  install(slots_.particle, std::move(access));
}
void LuaVm::set_dialog_access(std::shared_ptr<ui::host::Access> access) {
  install(slots_.dialog, std::move(access));
}

void LuaVm::set_world_seed(std::uint64_t seed) {
  seed_->with_intact([&](std::optional<std::uint64_t>& held) { held = seed; });
  lua_State* L = state();
  int top = lua_gettop(L);
  for (const auto& [mod_id, ref] : environments_) {
    if (is_faulted(mod_id)) continue;  // its environment is emptied: nothing reads the seed
    lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
    auto set = [&]() -> lua::Result<void> {
      if (auto got = lua::get_field(L, -1, "game"); !got) return got;
      if (!lua_istable(L, -1))
        return lua::fail(fmt::format("`game` is {}, not a table", lua::type_name(L, -1)));
      // The same 64 bits: a seed with its top bit set reads as a negative integer.
      lua_pushinteger(L, static_cast<lua_Integer>(seed));
      return lua::set_field(L, -2, "world_seed");
    }();
    if (!set)
      log::error(fmt::format("could not install the world seed: {}", set.error().text),
                 {{"mod_id", mod_id}});
    lua_settop(L, top);
  }
}

void LuaVm::set_fluid_ids(std::span<const std::pair<std::string, std::uint8_t>> fluids) {
  lua_State* L = state();
  gen_lookups_.reset();  // the generation calls read the ids anew
  int top = lua_gettop(L);
  if (auto made = lua::new_table(L); !made) {
    log::error(fmt::format("could not record the fluid ids: {}", made.error().text));
    return lua_settop(L, top);
  }
  for (const auto& [name, id] : fluids) {
    lua_pushinteger(L, id);
    if (auto stored = lua::set_field(L, -2, name); !stored)
      log::error(fmt::format("could not record a fluid id: {}", stored.error().text),
                 {{"name", name}});
  }
  if (auto stored = lua::set_registry(L, vm::kFluidIdsKey); !stored)
    log::error(fmt::format("could not install the fluid ids: {}", stored.error().text));
  lua_settop(L, top);
}

}  // namespace orrvik_core::script
