// The registration freeze: closes the window in which mods register, then checks the
// block lists of the listed `on_use` handlers against the blocks that ended up
// registered (a mod may list a block a later mod registers, so only now can it be told).
#include <fmt/format.h>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {
namespace {

// Whether `id` is a registered block: a key of `orrvik.blocks` (at `blocks`) whose value
// reads as a material id, as the block read-back counts them.
bool is_registered(lua_State* L, int blocks, std::string_view id) {
  if (!lua_istable(L, blocks)) return false;
  if (!lua::get_field(L, blocks, id)) return false;
  bool registered = static_cast<bool>(lua::to_integer<MaterialId>(L, -1));
  lua_pop(L, 1);
  return registered;
}

}  // namespace

std::expected<void, vm::ScriptError> LuaVm::freeze() {
  lua_State* L = state();
  int top = lua_gettop(L);
  lua_pushboolean(L, 1);
  if (auto stored = lua::set_registry(L, vm::kFrozenKey); !stored) {
    lua_settop(L, top);
    return std::unexpected(install_error(std::move(stored).error().text));
  }
  frozen_ = true;
  gen_lookups_.reset();
  if (!lua::get_registry(L, vm::kBlocksKey)) lua_pushnil(L);
  int blocks = lua_gettop(L);
  if (auto scoped = lua::get_registry(L, vm::kUseScopedList); scoped && lua_istable(L, -1)) {
    int users = lua_gettop(L);
    each_text(L, users, false, [&](std::string_view mod_id) {
      if (!lua::get_registry(L, use_materials_key(mod_id))) return true;
      if (lua_istable(L, -1)) {
        each_text(L, -1, false, [&](std::string_view block) {
          if (!is_registered(L, blocks, block))
            mod_warnings_->warn_for_mod(
                mod_id, log::kDefaultTarget,
                "`register_on_use` lists a block nobody registered; that entry is never asked", {},
                {{"block", log::ScriptText{block}}});
          return true;
        });
      }
      lua_pop(L, 1);
      return true;
    });
  }
  lua_settop(L, top);
  return {};
}

}  // namespace orrvik_core::script
