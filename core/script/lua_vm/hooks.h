// The hook half of a mod's `game` table (the registrars of event handlers, random ticks,
// the world pre-pass, entity steps, chunk tints and fogs) and the value helpers the
// hooks and their events share. Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/inventory/stack.h"
#include "core/world/material.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/vm.h"

namespace orrvik_core::script {

// ---- Installers, run by `load_mod` while it fills a mod's `game` table ----
// Each stores its functions, made for `mod_id`, in the table at `game`; the first
// function that cannot be made or stored stops it (those stored stay).
// Errors: Vm (backend "lua54", the binding's text).

/// `register_on_dig_complete` ... `register_on_dialog_event`, with `register_random_tick`
/// 14th: 17 functions in their fixed order.
[[nodiscard]] std::expected<void, vm::ScriptError> install_cancellable_hooks(
    lua_State* L, std::string_view mod_id, int game);
/// `register_on_world_init`.
[[nodiscard]] std::expected<void, vm::ScriptError> install_world_init_hook(
    lua_State* L, std::string_view mod_id, int game);
/// `register_on_entity_step`.
[[nodiscard]] std::expected<void, vm::ScriptError> install_entity_step_hook(
    lua_State* L, std::string_view mod_id, int game);
/// `register_chunk_tint`, then `register_chunk_fog`.
[[nodiscard]] std::expected<void, vm::ScriptError> install_tint_registration(
    lua_State* L, std::string_view mod_id, int game);

// ---- Shared helpers ----

/// A block name as `mod_id` means it: a name holding a colon anywhere stays as it is,
/// any other becomes "<mod_id>:<name>".
std::string named_block(std::string_view mod_id, std::string_view name);

/// The registry key of a mod's handler slot: "orrvik.<hook>.<mod>", or with `scoped`
/// "orrvik.<hook>.scoped.<mod>".
std::string handler_key(std::string_view hook, std::string_view mod_id, bool scoped = false);

/// The function of a mod's `game` table that registers a handler for `hook`:
/// "register_<hook>".
std::string registrar_name(std::string_view hook);

/// The registry key of the materials mod `mod_id`'s scoped `on_use` handler answers for.
std::string use_materials_key(std::string_view mod_id);

/// Pushes the table mods see for a stack: `material`, `units`, `blocks`, `nodes`,
/// `count`, `shape` (absent for loose material), `cells` (only for per-cell stacks),
/// `detail` (only when present). Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> stack_table(lua_State* L, const inventory::Stack& stack);

/// Pushes an array of cell materials (entry i is cell i - 1, 0 for empty); a block's
/// cells give 27 entries. Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> cells_table(lua_State* L, std::span<const MaterialId> cells);

/// Walks the table at `table` raw from index 1 up to the first nil and calls
/// `each(text)` (answering whether to go on) for every string entry, which stays on the
/// stack during the call. An entry that is not a string is passed over, or with `strict`
/// ends the walk: the answer is then its index, else 0.
template <class F>
lua_Integer each_text(lua_State* L, int table, bool strict, F&& each) {
  table = lua_absindex(L, table);
  for (lua_Integer i = 1;; ++i) {
    int type = lua_rawgeti(L, table, i);
    if (type == LUA_TNIL) break;
    if (type != LUA_TSTRING) {
      lua_pop(L, 1);
      if (strict) return i;
      continue;
    }
    std::size_t size = 0;
    const char* text = lua_tolstring(L, -1, &size);
    bool go_on = each(std::string_view(text, size));
    lua_pop(L, 1);
    if (!go_on) return 0;
  }
  lua_pop(L, 1);
  return 0;
}

/// t[key] = an integer, a text or a boolean, without metamethods.
/// Errors: the allocator's refusal.
[[nodiscard]] lua::Result<void> set_integer_field(lua_State* L, int table, std::string_view key,
                                                  lua_Integer value);
[[nodiscard]] lua::Result<void> set_text_field(lua_State* L, int table, std::string_view key,
                                               std::string_view value);
[[nodiscard]] lua::Result<void> set_boolean_field(lua_State* L, int table, std::string_view key,
                                                  bool value);

/// t[key] = top for an integer key, without metamethods;
/// pops the value. Errors: the allocator's refusal, or `table` not a table.
[[nodiscard]] lua::Result<void> set_index(lua_State* L, int table, lua_Integer key);

}  // namespace orrvik_core::script
