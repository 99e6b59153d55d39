// The settings a mod's manifest declares, recorded beside those its script registers.
#include <fmt/format.h>

#include "core/base/log.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {
namespace {

// Builds one setting's table on top of the stack.
lua::Result<void> push_setting(lua_State* L, std::string_view mod_id,
                               const modload::manifest::ManifestSetting& setting) {
  if (auto made = lua::new_table(L, 0, 7); !made) return made;
  // Kept as an absolute index because each value is pushed above the table before being stored; -1
  // would by then mean the value.
  int table = lua_gettop(L);
  auto text_field = [&](std::string_view key, std::string_view value) -> lua::Result<void> {
    if (auto pushed = lua::push_text(L, value); !pushed) return pushed;
    return lua::set_field(L, table, key);
  };
  // For mod `hills` and setting `height` the id is `hills:height`, the same text the caller later
  // marks in the id table.
  if (auto set = text_field("id", fmt::format("{}:{}", mod_id, setting.id)); !set) return set;
  if (auto set = text_field("mod_id", mod_id); !set) return set;
  if (auto set = text_field("name", setting.name); !set) return set;
  if (auto set = text_field("description", setting.description); !set) return set;
  lua_pushinteger(L, setting.vm_default());
  if (auto set = lua::set_field(L, table, "default"); !set) return set;
  lua_pushboolean(L, 1);
  if (auto set = lua::set_field(L, table, "manifest"); !set) return set;
  if (auto made = lua::new_table(L, static_cast<int>(setting.options.size())); !made) return made;
  for (const auto& option : setting.options) {
    if (auto pushed = lua::push_text(L, option); !pushed) return pushed;
    if (auto appended = lua::append(L, -2); !appended) return appended;
  }
  return lua::set_field(L, table, "options");
}

}  // namespace

// Records each setting on its own: a failure is logged and the loop goes on to the next. If either
// registry table is absent, nothing is recorded and the stack is put back.
void LuaVm::declare_manifest_settings(
    std::string_view mod_id, std::span<const modload::manifest::ManifestSetting> settings) {
  lua_State* L = state();
  int top = lua_gettop(L);
  if (auto fetched = lua::get_registry(L, vm::kSettingsKey); !fetched || !lua_istable(L, -1))
    return lua_settop(L, top);
  int list = lua_gettop(L);
  if (auto fetched = lua::get_registry(L, vm::kManifestSettingIdsKey);
      !fetched || !lua_istable(L, -1))
    return lua_settop(L, top);
  int ids = lua_gettop(L);
  for (const auto& setting : settings) {
    auto recorded = push_setting(L, mod_id, setting);
    // The append takes the finished table off the stack. The id is marked only once this has
    // worked, so a setting that never reached the list is not marked as declared.
    if (recorded) recorded = lua::append(L, list);
    if (recorded) {
      lua_pushboolean(L, 1);
      recorded = lua::set_field(L, ids, fmt::format("{}:{}", mod_id, setting.id));
    }
    if (!recorded)
      log::error(fmt::format("could not record a manifest setting: {}", recorded.error().text),
                 {{"mod_id", mod_id}});
    // Drops whatever a failed step left behind, while keeping `list` and `ids`, whose indices the
    // next round uses again.
    lua_settop(L, ids);
  }
  lua_settop(L, top);
}

}  // namespace orrvik_core::script
