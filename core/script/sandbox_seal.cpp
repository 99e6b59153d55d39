// The sealed libraries: each shared library table behind a proxy that keeps its fields.
#include <cstring>

#include "core/script/sandbox_parts.h"

namespace orrvik_core::script::sandbox {

using namespace detail;

namespace {

// ---- Sealed libraries ----
// The library tables are shared by every mod, so each stands behind an empty proxy:
// reads and iteration reach the real table, and a field the library had when it was
// sealed cannot be changed. Other fields are the mods' shared ones: added to the real
// table, so every mod sees them.

// Marks a proxy's metatable, so `rawset` can refuse to write past the proxy.
const char kSealedKey = 0;

}  // namespace

namespace detail {

bool is_sealed(lua_State* L, int index) {
  if (!lua_istable(L, index) || !lua_getmetatable(L, index)) return false;
  const bool sealed = lua_rawgetp(L, -1, &kSealedKey) != LUA_TNIL;
  lua_pop(L, 2);
  return sealed;
}
}  // namespace detail

namespace {

// __newindex (proxy, key, value); upvalues: the real table, its name, and the table of
// the fields it had when sealed (nil when it takes no field at all).
int sealed_newindex(lua_State* L) {
  bool refused = lua_isnil(L, lua_upvalueindex(3));
  if (!refused) {
    lua_pushvalue(L, 2);
    refused = lua_rawget(L, lua_upvalueindex(3)) != LUA_TNIL;
    lua_pop(L, 1);
  }
  if (refused) {
    const char* name = lua_tostring(L, lua_upvalueindex(2));
    if (lua_type(L, 2) == LUA_TSTRING)
      return luaL_error(L, "%s.%s is shared and read-only", name, lua_tostring(L, 2));
    return luaL_error(L, "%s is shared and read-only", name);
  }
  lua_settop(L, 3);
  lua_rawset(L, lua_upvalueindex(1));
  return 0;
}

int sealed_next(lua_State* L) {
  lua_settop(L, 2);
  if (lua_next(L, 1) != 0) return 2;
  lua_pushnil(L);
  return 1;
}

// __pairs (proxy); upvalue 1: the real table.
int sealed_pairs(lua_State* L) {
  lua_pushcfunction(L, sealed_next);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_pushnil(L);
  return 3;
}

// Replaces the table on top by its proxy, named `name`; `grows` lets fields other than
// its present ones in.
void seal_top(lua_State* L, const char* name, bool grows) {
  const int real = lua_gettop(L);
  lua_newtable(L);  // the proxy
  lua_createtable(L, 0, 5);
  lua_pushvalue(L, real);
  lua_setfield(L, -2, "__index");
  lua_pushvalue(L, real);
  lua_pushstring(L, name);
  if (grows)
    push_copy(L, real);
  else
    lua_pushnil(L);
  lua_pushcclosure(L, sealed_newindex, 3);
  lua_setfield(L, -2, "__newindex");
  lua_pushvalue(L, real);
  lua_pushcclosure(L, sealed_pairs, 1);
  lua_setfield(L, -2, "__pairs");
  lua_pushstring(L, name);
  lua_setfield(L, -2, "__metatable");
  lua_pushboolean(L, 1);
  lua_rawsetp(L, -2, &kSealedKey);
  lua_setmetatable(L, -2);
  lua_replace(L, real);
}

}  // namespace

namespace detail {

// Seals the libraries in the global table on top, and the string metatable: it keeps the
// real `string` as its `__index` (methods, and fields added later), while `getmetatable`
// of a string answers a sealed table whose `__index` is the proxy.
void seal_libraries(lua_State* L) {
  static const char* const libraries[] = {"string", "table", "math", "coroutine", "utf8"};
  for (const char* name : libraries) {
    if (lua_getfield(L, -1, name) != LUA_TTABLE) {  // a library not opened
      lua_pop(L, 1);
      continue;
    }
    seal_top(L, name, true);
    lua_setfield(L, -2, name);
  }
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  lua_createtable(L, 0, 1);
  lua_getfield(L, -4, "string");
  lua_setfield(L, -2, "__index");
  seal_top(L, "string metatable", false);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 2);
}

}  // namespace detail

}  // namespace orrvik_core::script::sandbox
