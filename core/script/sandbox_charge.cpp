// The library functions charged to the budget for the work they do in C, each by its row of
// the cost table (core/script/engine_costs.h): wrapped, or charging itself as it goes.
#include <string>
#include <string_view>

#include "core/script/budget.h"
#include "core/script/engine_costs.h"
#include "core/script/sandbox.h"
#include "core/script/sandbox_parts.h"

namespace orrvik_core::script::sandbox {

using namespace detail;
using engine_costs::Cost;
using engine_costs::Rule;

namespace {

// The row kept as upvalue `n` of a charged function.
const Cost& row_at(lua_State* L, int n) {
  return *static_cast<const Cost*>(lua_touserdata(L, lua_upvalueindex(n)));
}

// Upvalues: the original function and its row. The row's work is charged before the call
// (so a huge range fails at once), and what the results show after it (the text it made).
int charged_call(lua_State* L) {
  const Cost& row = row_at(L, 2);
  budget::charge(L, engine_costs::work_of(row, L));
  const int results = call_original(L);
  budget::charge(L, engine_costs::work_made(row, L));
  return results;
}

// ---- Base functions that charge themselves ----
// Lua's own, called directly (so their errors name them and point where Lua's do), with
// their row charged first (upvalue 1): a wide vararg handed on, a byte-by-byte compare of
// equal strings, a number's text.

int charged_select(lua_State* L) {
  budget::charge(L, engine_costs::work_of(row_at(L, 1), L));
  const int n = lua_gettop(L);
  if (lua_type(L, 1) == LUA_TSTRING && *lua_tostring(L, 1) == '#') {
    lua_pushinteger(L, n - 1);
    return 1;
  }
  lua_Integer i = luaL_checkinteger(L, 1);
  if (i < 0)
    i = n + i;
  else if (i > n)
    i = n;
  luaL_argcheck(L, 1 <= i, 1, "index out of range");
  return n - static_cast<int>(i);
}

int charged_assert(lua_State* L) {
  budget::charge(L, engine_costs::work_of(row_at(L, 1), L));
  if (lua_toboolean(L, 1)) return lua_gettop(L);
  luaL_checkany(L, 1);
  lua_remove(L, 1);
  lua_pushliteral(L, "assertion failed!");
  lua_settop(L, 1);
  if (lua_type(L, 1) == LUA_TSTRING) {  // as `error` with level 1
    luaL_where(L, 1);
    lua_insert(L, 1);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int charged_rawequal(lua_State* L) {
  luaL_checkany(L, 1);
  luaL_checkany(L, 2);
  budget::charge(L, engine_costs::work_of(row_at(L, 1), L));
  lua_pushboolean(L, lua_rawequal(L, 1, 2));
  return 1;
}

int charged_tostring(lua_State* L) {
  luaL_checkany(L, 1);
  budget::charge(L, engine_costs::work_of(row_at(L, 1), L));
  luaL_tolstring(L, 1, nullptr);
  return 1;
}

int charged_setmetatable(lua_State* L) {
  budget::charge(L, engine_costs::work_of(row_at(L, 1), L));
  return setmetatable(L);
}

int charged_sort(lua_State* L) {
  budget::charge(L, engine_costs::work_of(row_at(L, 1), L));
  return sort(L);
}

// The functions of the `Rule::kOwn` rows, by the row's name.
struct Own {
  std::string_view name;
  lua_CFunction function;
};
constexpr Own kOwnFunctions[] = {{"assert", charged_assert},
                                 {"rawequal", charged_rawequal},
                                 {"select", charged_select},
                                 {"setmetatable", charged_setmetatable},
                                 {"table.sort", charged_sort},
                                 {"tostring", charged_tostring}};

lua_CFunction own_function(std::string_view name) {
  for (const Own& own : kOwnFunctions)
    if (own.name == name) return own.function;
  return nullptr;
}

// Pushes the function standing for `row`'s, the original given at `original`: wrapped, or
// the sandbox's own; nothing (answers false) for a row the hook or the binding layer pays
// for. Raises for an own row no function here serves.
bool push_charged(lua_State* L, const Cost& row, int original) {
  void* const at = const_cast<Cost*>(&row);  // read only: light userdata is not const
  switch (row.rule) {
    case Rule::kText:
    case Rule::kSlice:
      lua_pushvalue(L, original);
      lua_pushlightuserdata(L, at);
      lua_pushcclosure(L, charged_call, 2);
      return true;
    case Rule::kOwn: {
      const lua_CFunction own = own_function(row.name);
      if (own == nullptr) {
        lua_pushliteral(L, "no function of the sandbox's own charges ");
        lua_pushlstring(L, row.name.data(), row.name.size());
        lua_concat(L, 2);
        lua_error(L);
      }
      lua_pushlightuserdata(L, at);
      lua_pushcclosure(L, own, 1);
      return true;
    }
    case Rule::kArguments:
    case Rule::kCall:
      return false;
  }
  return false;
}

// The library tables the sandbox wraps, beside the base functions.
constexpr const char* kLibraries[] = {"string", "table", "utf8", "math", "coroutine"};

// Whether `name` is a field of the global table (no library's name before a dot) or of one
// of `kLibraries`; `library` and `field` answer where.
bool in_library(std::string_view name, std::string_view& library, std::string_view& field) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) {
    library = {};
    field = name;
    return true;
  }
  library = name.substr(0, dot);
  field = name.substr(dot + 1);
  for (const char* known : kLibraries)
    if (library == known) return true;
  return false;
}

}  // namespace

namespace detail {

// Charges the library functions of the global table on top, each by its row. Lua names a
// function in its argument errors by finding it among the loaded modules, which no mod
// reads: they are given the original functions, so a charged one still names itself
// ("string.rep").
void charge_libraries(lua_State* L) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  for (const char* library : kLibraries) {
    if (lua_getfield(L, -2, library) == LUA_TTABLE) {
      push_copy(L, -1);
      lua_setfield(L, -3, library);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  for (const Cost& row : engine_costs::table()) {
    std::string_view library;
    std::string_view field;
    if (row.rule == Rule::kCall || row.rule == Rule::kArguments || !in_library(row.name, library, field))
      continue;
    if (library.empty()) {
      lua_pushvalue(L, -1);
    } else {
      lua_pushlstring(L, library.data(), library.size());
      lua_rawget(L, -2);
    }
    if (lua_istable(L, -1)) {  // else a library not opened
      lua_pushlstring(L, field.data(), field.size());
      lua_rawget(L, -2);
      if (lua_isfunction(L, -1) && push_charged(L, row, lua_gettop(L))) {
        lua_pushlstring(L, field.data(), field.size());
        lua_insert(L, -2);
        lua_rawset(L, -4);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
}
}  // namespace detail

lua::Result<void> charge_as(lua_State* L, std::string_view name) {
  const Cost* row = engine_costs::find(name);
  if (row == nullptr || (row->rule != Rule::kText && row->rule != Rule::kSlice)) {
    lua_pop(L, 1);
    return lua::fail("no library cost row named " + std::string(name));
  }
  auto body = [row](lua_State* S) -> int {
    push_charged(S, *row, 1);
    return 1;
  };
  return lua::protect(L, 1, 1, body);
}

const engine_costs::Cost* declared_cost(lua_State* L, int index) {
  const lua_CFunction function = lua_tocfunction(L, index);
  if (function == nullptr) return nullptr;
  int upvalue = 0;
  if (function == charged_call) {
    upvalue = 2;
  } else {
    for (const Own& own : kOwnFunctions)
      if (function == own.function) upvalue = 1;
  }
  if (upvalue == 0 || lua_getupvalue(L, index, upvalue) == nullptr) return nullptr;
  const auto* row = static_cast<const Cost*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return row;
}

}  // namespace orrvik_core::script::sandbox
