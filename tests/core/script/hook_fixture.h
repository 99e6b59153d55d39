// Helpers over ModFixture for the hook tests: reading registry lists and entries,
// registering a block the way block registration leaves it in the registry, the trace
// prelude the handlers share and players with known ids.
#pragma once

#include <fmt/format.h>

#include <numeric>
#include <string>
#include <vector>

#include "mod_fixture.h"

namespace orrvik_core::script::testing {

// Lua for handlers: `mark(m)` appends to string.trace, shared by all mods, and
// `dump(v)` writes a value as sorted key=value text.
inline constexpr const char* kTracePrelude = R"(
string.trace = string.trace or ''
local function dump(v)
  if type(v) ~= 'table' then return tostring(v) end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. '=' .. dump(v[k]) end
  return '{' .. table.concat(parts, ',') .. '}'
end
local function mark(m) string.trace = string.trace .. m end
)";

// The player whose id bytes count up from `first`.
inline identity::PlayerUuid player_of(std::uint8_t first) {
  identity::PlayerUuid uuid;
  std::iota(uuid.bytes.begin(), uuid.bytes.end(), first);
  return uuid;
}
// The hex ids of player_of(0) and player_of(32).
inline const std::string kHex0 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
inline const std::string kHex32 =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f";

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

// A HookFixture that also checks every test left the state's stack as it found it.
class BalancedHookFixture : public HookFixture {
 protected:
  void TearDown() override {
    if (vm_) {
      EXPECT_EQ(lua_gettop(vm_->state()), 0);
    }
    HookFixture::TearDown();
  }
};

}  // namespace orrvik_core::script::testing
