// `game.get_block_id`, `game.block_of`, `game.hardness`, `game.tags` and `game.tagged`:
// the two names of a material and what its registration said, read from the registration
// tables of the VM's own state at the moment of the call. They keep nothing and need no
// world, so they work in every VM and, during loading, see what is registered so far.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/registry_keys.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

// What a block registered without a hardness has.
constexpr double kDefaultHardness = 0.75;

// Argument 1 as a material id by the binding's 16-bit conversion.
lua::Result<MaterialId> lookup_material_argument(lua_State* L, std::string_view function) {
  auto id = lua::to_integer<MaterialId>(L, 1);
  if (!id) return lua::fail(argument_text(function, 1, id.error().text));
  return *id;
}

// Pushes the rules entry (from the table at the absolute index `rules_table`) of the
// block whose id is on top of the stack; nil when it has none.
// Errors: an entry that is neither nil nor a table.
lua::Result<void> lookup_push_rules(lua_State* L, int rules_table) {
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  if (lua_istable(L, rules_table)) {
    lua_pushvalue(L, -1);
    lua_rawget(L, rules_table);  // a key already on the stack: nothing to allocate
  } else {
    lua_pushnil(L);
  }
  if (lua_isnil(L, -1) || lua_istable(L, -1)) return {};
  auto failure = lua::fail(fmt::format("expected a table, got {}", lua::type_name(L, -1)));
  lua_pop(L, 1);
  return failure;
}

// Pushes the rules entry of block `id`, as `lookup_push_rules`.
lua::Result<void> lookup_rules_of(lua_State* L, std::string_view id) {
  ORRVIK_TRY(lua::get_registry(L, vm::kBlockRulesKey));
  const int rules_table = lua_gettop(L);
  ORRVIK_TRY(lua::push_text(L, id));
  auto pushed = lookup_push_rules(L, rules_table);
  if (!pushed) {
    lua_pop(L, 2);
    return pushed;
  }
  lua_replace(L, -3);
  lua_pop(L, 1);
  return {};
}

lua::Result<int> lookup_block_id(lua_State* L) {
  lua_settop(L, 1);
  auto id = lua::to_text(L, 1);
  if (!id) return lua::fail(argument_text("get_block_id", 1, id.error().text));
  const MaterialId material = ORRVIK_TRY(registered_material(L, *id));
  lua_pushinteger(L, material);
  return 1;
}

lua::Result<int> lookup_block_of(lua_State* L) {
  lua_settop(L, 1);
  const MaterialId material = ORRVIK_TRY(lookup_material_argument(L, "block_of"));
  const auto id = ORRVIK_TRY(block_name_of(L, material));
  if (!id) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::push_text(L, *id));
  return 1;
}

lua::Result<int> lookup_hardness(lua_State* L) {
  lua_settop(L, 1);
  const MaterialId material = ORRVIK_TRY(lookup_material_argument(L, "hardness"));
  const auto id = ORRVIK_TRY(block_name_of(L, material));
  if (!id) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lookup_rules_of(L, *id));
  double hardness = kDefaultHardness;
  if (lua_istable(L, -1)) {
    ORRVIK_TRY(lua::get_field(L, -1, "hardness"));
    // Registration keeps a 32-bit value: the answer has that precision.
    if (auto value = lua::to_number(L, -1)) hardness = static_cast<float>(*value);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_pushnumber(L, hardness);
  return 1;
}

lua::Result<int> lookup_tags(lua_State* L) {
  lua_settop(L, 1);
  const MaterialId material = ORRVIK_TRY(lookup_material_argument(L, "tags"));
  const auto id = ORRVIK_TRY(block_name_of(L, material));
  if (!id) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lookup_rules_of(L, *id));  // at 2
  ORRVIK_TRY(lua::new_table(L));        // at 3: a fresh list on every call
  if (!lua_istable(L, 2)) return 1;
  ORRVIK_TRY(lua::get_field(L, 2, "tags"));  // at 4
  if (!lua_istable(L, 4)) {
    lua_settop(L, 3);
    return 1;
  }
  ORRVIK_TRY(lua::charge(L, lua_rawlen(L, 4) * engine_costs::kListedNameWork));
  for (lua_Integer i = 1;; ++i) {
    if (lua_rawgeti(L, 4, i) == LUA_TNIL) break;
    auto tag = lua::to_text(L, -1);
    lua_pop(L, 1);
    if (!tag) return std::unexpected(std::move(tag).error());
    ORRVIK_TRY(lua::push_text(L, *tag));
    ORRVIK_TRY(set_index(L, 3, i));
  }
  lua_settop(L, 3);
  return 1;
}

// Whether the tag list of the rules on top (a table or nil) holds `tag` byte for byte;
// entries that do not read as text are passed over. `key_at` holds the key "tags". Adds
// the tags compared to `compared`. Never raises: the key is on the stack already.
bool lookup_carries(lua_State* L, int key_at, std::string_view tag, std::uint64_t& compared) {
  if (!lua_istable(L, -1)) return false;
  lua_pushvalue(L, key_at);
  bool found = false;
  if (lua_rawget(L, -2) == LUA_TTABLE) {
    for (lua_Integer i = 1; !found; ++i) {
      const int type = lua_rawgeti(L, -1, i);
      if (type == LUA_TNIL) {
        lua_pop(L, 1);
        break;
      }
      ++compared;
      // A number's text is made on the way; a string is compared where it stands.
      if (type == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        found = std::string_view(text, size) == tag;
      } else if (type == LUA_TNUMBER) {
        auto text = lua::to_text(L, -1);
        found = text && *text == tag;
      }
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  return found;
}

lua::Result<int> lookup_tagged(lua_State* L) {
  lua_settop(L, 1);
  auto tag = lua::to_text(L, 1);
  if (!tag) return lua::fail(argument_text("tagged", 1, tag.error().text));
  ORRVIK_TRY(lua::get_registry(L, vm::kBlocksKey));      // 2
  ORRVIK_TRY(lua::get_registry(L, vm::kItemsKey));       // 3
  ORRVIK_TRY(lua::get_registry(L, vm::kBlockRulesKey));  // 4
  ORRVIK_TRY(lua::push_text(L, "tags"));                 // 5
  std::vector<std::pair<MaterialId, std::string>> kept;
  // Every registered material is looked at, whatever the answer: charged as the walk goes.
  std::uint64_t pending = 0;
  if (lua_istable(L, 2)) {
    if (!lua_checkstack(L, 6)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
      // key at -2, material at -1
      if (lua_type(L, -2) != LUA_TSTRING)
        return lua::fail(fmt::format("expected a string, got {}", lua::type_name(L, -2)));
      const MaterialId material = ORRVIK_TRY(lua::to_integer<MaterialId>(L, -1));
      lua_pop(L, 1);
      if (pending >= engine_costs::kChargedTogether) {
        ORRVIK_TRY(lua::charge(L, pending));
        pending = 0;
      }
      pending += engine_costs::kTaggedMaterialWork;
      // Items are materials too, but never tagged blocks.
      bool item = false;
      if (lua_istable(L, 3)) {
        lua_pushvalue(L, -1);
        lua_rawget(L, 3);
        item = !lua_isnil(L, -1);
        lua_pop(L, 1);
      }
      if (item) continue;
      ORRVIK_TRY(lookup_push_rules(L, 4));
      std::uint64_t compared = 0;
      const bool carries = lookup_carries(L, 5, *tag, compared);
      pending += compared * engine_costs::kComparedTagWork;
      lua_pop(L, 1);
      if (!carries) continue;
      std::size_t size = 0;
      const char* id = lua_tolstring(L, -1, &size);
      kept.emplace_back(material, std::string(id, size));
    }
  }
  ORRVIK_TRY(lua::charge(L, pending + kept.size() * engine_costs::kListedNameWork));
  // Material ids follow registration, so this is registration order.
  std::sort(kept.begin(), kept.end());
  lua_settop(L, 1);
  // The list is built in one protected call: one a name cost more than the name.
  auto list = [&](lua_State* S) -> int {
    lua_createtable(S, static_cast<int>(std::min<std::size_t>(kept.size(), 1 << 16)), 0);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      lua_pushlstring(S, kept[i].second.data(), kept[i].second.size());
      lua_rawseti(S, -2, static_cast<lua_Integer>(i) + 1);
    }
    return 1;
  };
  ORRVIK_TRY(lua::protect(L, 0, 1, list));
  return 1;
}

}  // namespace

lua::Result<void> install_material_lookups(lua_State* L, int game, std::string_view, const LuaVm&) {
  ORRVIK_TRY(store_function(L, game, "get_block_id", lookup_block_id));
  ORRVIK_TRY(store_function(L, game, "block_of", lookup_block_of));
  ORRVIK_TRY(store_function(L, game, "hardness", lookup_hardness));
  ORRVIK_TRY(store_function(L, game, "tags", lookup_tags));
  return store_function(L, game, "tagged", lookup_tagged);
}

}  // namespace orrvik_core::script::lua_vm
