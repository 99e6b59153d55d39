// Helpers over ModFixture for the hook tests: reading registry lists and entries, and
// registering a block the way block registration leaves it in the registry.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

#include "mod_fixture.h"

namespace orrvik_core::script::testing {

class HookFixture : public ModFixture {
 protected:
  // The text entries of the registry list at `key`, raw from 1 up to the first nil;
  // "<type>" for an entry that is not text; {"<missing>"} when it is not a table.
  std::vector<std::string> list(const std::string& key) {
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    std::vector<std::string> out;
    lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
    if (!lua_istable(L, -1)) out.push_back("<missing>");
    else
      for (lua_Integer i = 1; lua_rawgeti(L, -1, i) != LUA_TNIL; ++i) {
        out.push_back(lua_type(L, -1) == LUA_TSTRING
                          ? std::string(lua_tostring(L, -1))
                          : fmt::format("<{}>", lua::type_name(L, -1)));
        lua_pop(L, 1);
      }
    lua_settop(L, top);
    return out;
  }

  // The type name of registry[key], or of registry[key][index] when `index` is given.
  std::string entry_type(const std::string& key, std::optional<lua_Integer> index = {}) {
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
    if (index) {
      if (!lua_istable(L, -1)) {
        lua_settop(L, top);
        return "<missing>";
      }
      lua_rawgeti(L, -1, *index);
    }
    std::string type(lua::type_name(L, -1));
    lua_settop(L, top);
    return type;
  }

  // The text at registry[key][index], or "" when it is not text.
  std::string entry_text(const std::string& key, lua_Integer index) {
    lua_State* L = vm_->state();
    int top = lua_gettop(L);
    lua_getfield(L, LUA_REGISTRYINDEX, key.c_str());
    std::string text;
    if (lua_istable(L, -1) && lua_rawgeti(L, -1, index) == LUA_TSTRING) text = lua_tostring(L, -1);
    lua_settop(L, top);
    return text;
  }

  // orrvik.blocks[id] = material, as block registration leaves it.
  void put_block(const std::string& id, MaterialId material) {
    lua_State* L = vm_->state();
    lua_getfield(L, LUA_REGISTRYINDEX, "orrvik.blocks");
    lua_pushinteger(L, material);
    lua_setfield(L, -2, id.c_str());
    lua_pop(L, 1);
  }

  // Loads a mod expected to load.
  void load_ok(const std::string& id, const std::string& init) {
    auto loaded = load(id, init);
    ASSERT_TRUE(loaded) << id << ": " << loaded.error().message() << " | " << detail(loaded.error());
  }

  // The error text of a load that failed ("" when it loaded).
  std::string load_error(const std::string& id, const std::string& init) {
    auto loaded = load(id, init);
    if (loaded) return "";
    return detail(loaded.error());
  }

  static std::string detail(const vm::ScriptError& error) {
    if (const auto* runtime = error.get<vm::script_error::Runtime>()) return runtime->detail;
    return error.message();
  }
};

}  // namespace orrvik_core::script::testing
