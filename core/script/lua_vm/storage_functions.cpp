// `game.storage`: `get`, `set` and `keys` over the calling mod's own persistent store,
// reached through the storage slot. Values are text, 64-bit floats (integers become the
// nearest float) or booleans; nil removes a key. Each call is charged by the bytes it
// copies; a `set` past the mod's quota raises and stores nothing.
#include <fmt/format.h>

#include <string>
#include <variant>

#include "core/base/unicode.h"
#include "core/script/budget.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/storage_access.h"

namespace orrvik_core::script::lua_vm {
namespace {

using StorageSlot = ServiceSlot<storage::Access>;

// Argument `position` of `function` as UTF-8 text (a number as its decimal text).
// Errors: the binding's argument error.
lua::Result<std::string> utf8_argument(lua_State* L, int position, std::string_view function) {
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(argument_text(function, position, text.error().text));
  if (auto bad = unicode::first_invalid_utf8(*text))
    return lua::fail(
        argument_text(function, position, fmt::format("byte {} is not valid UTF-8", *bad)));
  return *std::move(text);
}

// The storage handle (null without a world). Errors: the poisoned-slot text.
lua::Result<std::shared_ptr<storage::Access>> storage_handle(const StorageSlot& slot) {
  auto handle = slot_handle(slot);
  if (!handle) return lua::fail(std::string(kStoragePoisoned));
  return *std::move(handle);
}

// The value at `index` as what the store keeps: none for nil. Errors: the refusal of a
// kind that cannot be stored, or text that is not UTF-8.
lua::Result<std::optional<storage::Value>> stored_value(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
    case LUA_TNONE:
      return std::nullopt;
    case LUA_TBOOLEAN:
      return storage::Value(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
      // An integer becomes the nearest 64-bit float.
      if (lua_isinteger(L, index))
        return storage::Value(static_cast<double>(lua_tointeger(L, index)));
      return storage::Value(static_cast<double>(lua_tonumber(L, index)));
    case LUA_TSTRING:
      return storage::Value(ORRVIK_TRY(utf8_argument(L, index, "storage.set")));
    default:
      return lua::fail(
          fmt::format("storage.set: a {} cannot be stored; use a string, a number or a boolean",
                      lua::type_name(L, index)));
  }
}

// Charges a call that copies `bytes`: one instruction and the bytes at the rate of a copy.
// Errors: the budget error.
lua::Result<void> charge_copy(lua_State* L, std::uint64_t bytes) {
  return lua::charge(L, 1 + bytes / budget::kBytesPerInstruction);
}

// The bytes of the string at `index`, 0 for any other value (a number's text is short).
std::uint64_t string_bytes(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TSTRING ? lua_rawlen(L, index) : 0;
}

lua::Result<int> storage_get(lua_State* L, const StorageSlot& slot, const std::string& mod_id) {
  const std::string key = ORRVIK_TRY(utf8_argument(L, 1, "storage.get"));
  const auto store = ORRVIK_TRY(storage_handle(slot));
  const auto value = store ? store->get(mod_id, key) : std::nullopt;
  ORRVIK_TRY(charge_copy(L, value ? storage::stored_bytes(key, *value) : key.size()));
  if (!value) {
    lua_pushnil(L);
    return 1;
  }
  if (const auto* text = std::get_if<std::string>(&*value))
    ORRVIK_TRY(lua::push_text(L, *text));
  else if (const auto* number = std::get_if<double>(&*value))
    lua_pushnumber(L, *number);
  else
    lua_pushboolean(L, std::get<bool>(*value) ? 1 : 0);
  return 1;
}

lua::Result<int> storage_set(lua_State* L, const StorageSlot& slot, const std::string& mod_id) {
  // Each copy is charged before it is made: the key's, then the value's (out of Lua, then
  // into the store).
  ORRVIK_TRY(charge_copy(L, 2 * string_bytes(L, 1)));
  const std::string key = ORRVIK_TRY(utf8_argument(L, 1, "storage.set"));
  const auto store = ORRVIK_TRY(storage_handle(slot));
  if (!store) return 0;  // no world: dropped unexamined
  if (const std::uint64_t text = string_bytes(L, 2); text != 0) {
    // A text the store has no room for is refused before it is checked and copied.
    const auto room = store->room(mod_id, key, storage::text_stored_bytes(key.size(), text));
    if (!room) return lua::fail(room.error().message());
    ORRVIK_TRY(charge_copy(L, 2 * text));
  }
  auto value = ORRVIK_TRY(stored_value(L, 2));
  auto stored = store->set(mod_id, key, std::move(value));
  if (!stored) return lua::fail(stored.error().message());
  return 0;
}

lua::Result<int> storage_keys(lua_State* L, const StorageSlot& slot, const std::string& mod_id) {
  std::string prefix;
  if (!lua_isnoneornil(L, 1)) prefix = ORRVIK_TRY(utf8_argument(L, 1, "storage.keys"));
  const auto store = ORRVIK_TRY(storage_handle(slot));
  const auto keys = store ? store->keys(mod_id, prefix) : std::vector<std::string>();
  std::uint64_t listed = 0;
  for (const std::string& key : keys) listed += key.size() + 1;
  ORRVIK_TRY(charge_copy(L, listed));
  // Each key listed is a string made, however short.
  ORRVIK_TRY(lua::charge(L, keys.size() * engine_costs::kListedNameWork));
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min<std::size_t>(keys.size(), 1 << 16))));
  const int list = lua_gettop(L);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ORRVIK_TRY(lua::push_text(L, keys[i]));
    ORRVIK_TRY(set_index(L, list, static_cast<lua_Integer>(i + 1)));
  }
  return 1;
}

}  // namespace

lua::Result<void> install_storage_api(lua_State* L, int game, std::string_view mod_id,
                                      const LuaVm& vm) {
  const auto& slot = vm.slots().storage;
  const std::string id(mod_id);
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  const int table = lua_gettop(L);
  ORRVIK_TRY(store_function(L, table, "get",
                            [slot, id = id](lua_State* S) { return storage_get(S, slot, id); },
                            "game.storage"));
  ORRVIK_TRY(store_function(L, table, "set",
                            [slot, id = id](lua_State* S) { return storage_set(S, slot, id); },
                            "game.storage"));
  ORRVIK_TRY(store_function(L, table, "keys",
                            [slot, id = id](lua_State* S) { return storage_keys(S, slot, id); },
                            "game.storage"));
  return lua::set_field(L, game, "storage");
}

}  // namespace orrvik_core::script::lua_vm
