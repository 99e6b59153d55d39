// The guarded base, coroutine and metatable functions, and install_guards, which also puts
// the charged (sandbox_charge.cpp) and sealed (sandbox_seal.cpp) libraries in place. These
// are plain C functions: they raise with lua_error, so they hold no C++ object with a
// destructor.
#include "core/script/sandbox.h"

#include <algorithm>
#include <cstring>

#include "core/script/budget.h"
#include "core/script/fault_trail.h"
#include "core/script/sandbox_parts.h"
#include "core/script/string_patterns.h"

namespace orrvik_core::script::sandbox {

using namespace detail;

namespace {

int finish_pcall(lua_State* L, int status, lua_KContext extra) {
  if (status != LUA_OK && status != LUA_YIELD) {
    // A spent budget, or memory refused, is not the mod's to catch: the entry must end
    // (else each caught refusal, each after a full emergency collection, goes on).
    if (budget::ended(L)) return budget::raise_ended(L);
    // Nor is a failure that is carrying a disabled mod's frames away.
    if (fault_trail::unwinding(L)) return lua_error(L);
    lua_pushboolean(L, 0);
    lua_pushvalue(L, -2);
    return 2;
  }
  return lua_gettop(L) - static_cast<int>(extra);
}

int guarded_pcall(lua_State* L) {
  luaL_checkany(L, 1);
  lua_pushboolean(L, 1);
  lua_insert(L, 1);
  int status = lua_pcallk(L, lua_gettop(L) - 2, LUA_MULTRET, 0, 0, finish_pcall);
  return finish_pcall(L, status, 0);
}

// The message handler xpcall installs in place of the mod's own. Lua runs a handler for an
// error raised from a hook with hooks off, so after the budget error the mod's handler
// would run unbudgeted: it is passed over and the error goes on unchanged.
int guarded_handler(lua_State* L) {
  if (budget::ended(L) || fault_trail::unwinding(L)) return 1;
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, 1);
  return 1;
}

int guarded_xpcall(lua_State* L) {
  int n = lua_gettop(L);
  luaL_checktype(L, 2, LUA_TFUNCTION);
  lua_pushvalue(L, 2);
  lua_pushcclosure(L, guarded_handler, 1);
  lua_replace(L, 2);
  lua_pushboolean(L, 1);
  lua_pushvalue(L, 1);
  lua_rotate(L, 3, 2);
  int status = lua_pcallk(L, n - 2, LUA_MULTRET, 2, 2, finish_pcall);
  return finish_pcall(L, status, 2);
}

// Resumes `co` with `narg` values from L under L's hook. Answers the number of values
// moved to L, or -1 with the error value on top of L.
int resume(lua_State* L, lua_State* co, int narg) {
  if (!lua_checkstack(co, narg)) {
    lua_pushliteral(L, "too many arguments to resume");
    return -1;
  }
  budget::share_hook(L, co);
  lua_xmove(L, co, narg);
  int nres = 0;
  lua_State* const outer = budget::enter_thread(L, co);
  int status = lua_resume(co, L, narg, &nres);
  budget::leave_thread(L, outer);
  if (status == LUA_OK || status == LUA_YIELD) {
    if (!lua_checkstack(L, nres + 1)) {
      lua_pop(co, nres);
      lua_pushliteral(L, "too many results to resume");
      return -1;
    }
    lua_xmove(co, L, nres);
    return nres;
  }
  lua_xmove(co, L, 1);
  return -1;
}

int guarded_resume(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co, 1, "coroutine");
  int r = resume(L, co, lua_gettop(L) - 1);
  if (r < 0) {
    if (budget::ended(L)) return budget::raise_ended(L);
    if (fault_trail::unwinding(L)) return lua_error(L);
    lua_pushboolean(L, 0);
    lua_insert(L, -2);
    return 2;
  }
  lua_pushboolean(L, 1);
  lua_insert(L, -(r + 1));
  return r + 1;
}

// Closing a coroutine runs its `__close` handlers on the C stack of the closer, and Lua
// counts C depth per coroutine, so a chain of coroutines each closing the next inside a
// handler goes unbounded. Closes nest at most this deep; each level may still hold
// Lua's own C depth of nested calls, so the bound is kept small.
constexpr int kMaxCloseDepth = 8;
thread_local int close_depth = 0;

// Closes `co`'s to-be-closed variables under L's hook. Answers Lua's status, with the
// error value on co's stack when it is not LUA_OK, or -1 when closes nest too deep.
int close_thread(lua_State* L, lua_State* co) {
  if (close_depth >= kMaxCloseDepth) return -1;
  budget::share_hook(L, co);
  ++close_depth;
  lua_State* const outer = budget::enter_thread(L, co);
  int status = lua_resetthread(co);  // protected: it never raises into this frame
  budget::leave_thread(L, outer);
  --close_depth;
  return status;
}

int raise_close_depth(lua_State* L) {
  return luaL_error(L, "cannot close a coroutine: closes nest deeper than %d", kMaxCloseDepth);
}

int guarded_close(lua_State* L) {
  lua_State* co = lua_tothread(L, 1);
  luaL_argexpected(L, co, 1, "coroutine");
  lua_Debug ar;
  if (co == L) return luaL_error(L, "cannot close a running coroutine");
  if (lua_status(co) == LUA_OK && lua_getstack(co, 0, &ar))
    return luaL_error(L, "cannot close a normal coroutine");
  int status = close_thread(L, co);
  if (status < 0) return raise_close_depth(L);
  if (budget::ended(L)) return budget::raise_ended(L);
  if (status == LUA_OK) {
    lua_pushboolean(L, 1);
    return 1;
  }
  lua_xmove(co, L, 1);
  if (fault_trail::unwinding(L)) return lua_error(L);
  lua_pushboolean(L, 0);
  lua_insert(L, -2);
  return 2;
}

int wrapped(lua_State* L) {
  lua_State* co = lua_tothread(L, lua_upvalueindex(1));
  int r = resume(L, co, lua_gettop(L));
  if (r >= 0) return r;
  int status = lua_status(co);
  if (status != LUA_OK && status != LUA_YIELD) {
    status = close_thread(L, co);  // closes its to-be-closed variables
    if (status < 0) return raise_close_depth(L);
    lua_xmove(co, L, 1);
  }
  if (budget::ended(L)) return budget::raise_ended(L);
  if (status != LUA_ERRMEM && lua_type(L, -1) == LUA_TSTRING) {
    luaL_where(L, 1);
    lua_insert(L, -2);
    lua_concat(L, 2);
  }
  return lua_error(L);
}

// The end of a coroutine's body: its results, or its error raised again from here.
int finish_body(lua_State* L, int status, lua_KContext) {
  if (status != LUA_OK && status != LUA_YIELD) return lua_error(L);  // the error is on top
  return lua_gettop(L);
}

// A coroutine's main function: the mod's function (upvalue 1) under a protected call of
// its own. An error the budget hook raises leaves hooks off in the thread it unwinds, and
// Lua turns them back on only where a protected call catches it: a coroutine that died
// that way would run its to-be-closed `__close` handlers with no hook when it is closed.
// Caught here, the error finds hooks on while the thread's handlers run (counted, and
// after a spent budget stopped at their first instruction), and goes on from a plain C
// function, which leaves them on.
int coroutine_body(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  const int status = lua_pcallk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, 0, finish_body);
  return finish_body(L, status, 0);
}

// Pushes a new coroutine whose body runs the function at 1.
lua_State* push_coroutine(lua_State* L) {
  luaL_checktype(L, 1, LUA_TFUNCTION);
  lua_State* co = lua_newthread(L);
  lua_pushvalue(L, 1);
  lua_pushcclosure(L, coroutine_body, 1);
  lua_xmove(L, co, 1);
  return co;
}

int guarded_create(lua_State* L) {
  push_coroutine(L);
  return 1;
}

int guarded_wrap(lua_State* L) {
  push_coroutine(L);
  lua_pushcclosure(L, wrapped, 1);
  return 1;
}

}  // namespace

namespace detail {

// Calls the original function kept as upvalue 1 with every argument.
int call_original(lua_State* L) {
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

}  // namespace detail

namespace {

// ---- Metatables in use ----
// The collector reads a metatable's `__gc` once, when it is set, but its `__mode` at every
// cycle, so a table that serves as a metatable must never gain a weak-key mode later: an
// ephemeron chain makes the collector's atomic step quadratic, run in whatever entry
// allocates next. So a table becomes guarded the first time it serves as a metatable:
// its fields stay where they are (reads, `pairs`, `rawget` see them as before), and its
// own metatable becomes a guard that refuses a late `__mode` or `__gc` and passes every
// other new field to what the table's own metatable did with it. A metatable that already
// carries a (weak-value) mode serves through a copy, since a raw write to a present key
// cannot be stopped.

// Keys (by address) in a guard: the table's own metatable as the mod set it (false for
// none), and the copy that serves in a moded table's place; in a copy: the table it copies.
const char kGuardKey = 0;
const char kCopyKey = 0;
const char kCopyOfKey = 0;

// Whether the string at `index` names a field the guard keeps out of a metatable in use.
bool is_guarded_field(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TSTRING) return false;
  const char* key = lua_tostring(L, index);
  return std::strcmp(key, "__mode") == 0 || std::strcmp(key, "__gc") == 0;
}

// Whether the table at `index` serves as a metatable (its metatable is a guard).
bool in_use_as_metatable(lua_State* L, int index) {
  if (!lua_istable(L, index) || !lua_getmetatable(L, index)) return false;
  const bool guarded = lua_rawgetp(L, -1, &kGuardKey) != LUA_TNIL;
  lua_pop(L, 2);
  return guarded;
}

int refuse_field(lua_State* L, int key) {
  return luaL_error(L, "setmetatable: %s cannot be added to a table in use as a metatable",
                    lua_tostring(L, key));
}

// __newindex (table, key, value) of a guard; upvalue 1: the `__newindex` of the table's own
// metatable, which gets every other new field as it would have.
int guard_newindex(lua_State* L) {
  if (is_guarded_field(L, 2)) return refuse_field(L, 2);
  lua_settop(L, 3);
  switch (lua_type(L, lua_upvalueindex(1))) {
    case LUA_TNIL:
      lua_rawset(L, 1);
      return 0;
    case LUA_TFUNCTION:
      lua_pushvalue(L, lua_upvalueindex(1));
      lua_insert(L, 1);
      lua_call(L, 3, 0);
      return 0;
    default:
      lua_settable(L, lua_upvalueindex(1));
      return 0;
  }
}

// Whether the table at `index` has a raw `__mode`; `weak_keys` tells whether it is text
// holding "k" (an ephemeron table, or a wholly weak one: both are refused).
bool raw_mode(lua_State* L, int index, bool& weak_keys) {
  lua_pushliteral(L, "__mode");
  const int type = lua_rawget(L, index);
  weak_keys = type == LUA_TSTRING && std::strchr(lua_tostring(L, -1), 'k') != nullptr;
  lua_pop(L, 1);
  return type != LUA_TNIL;
}

bool has_raw_gc(lua_State* L, int index) {
  lua_pushliteral(L, "__gc");
  const bool has = lua_rawget(L, index) != LUA_TNIL;
  lua_pop(L, 1);
  return has;
}

// Raises unless the table at `index` may serve as a metatable.
void check_metatable(lua_State* L, int index) {
  bool weak_keys = false;
  raw_mode(L, index, weak_keys);
  if (weak_keys)
    luaL_error(L, "setmetatable: a metatable with weak keys (\"k\" in __mode) is not permitted");
  if (has_raw_gc(L, index))
    luaL_error(L, "setmetatable: a metatable with a __gc field is not permitted");
}

// Pushes a copy of the raw fields of the table at `index` but `__gc`, which must never
// become a finaliser.
void push_copy_without_gc(lua_State* L, int index) {
  push_copy(L, index);
  lua_pushliteral(L, "__gc");
  lua_pushnil(L);
  lua_rawset(L, -3);
}

// Pushes the raw field `name` of the table at `index`.
int raw_field(lua_State* L, int index, const char* name) {
  index = lua_absindex(L, index);
  lua_pushstring(L, name);
  return lua_rawget(L, index);
}

// Makes the table at `index` a metatable in use: its metatable becomes a guard with the
// fields of `fields` (a stack index of what serves as the table's metatable, or 0 for
// none) standing for `own` (what the mod set, which getmetatable answers), keeping the
// moded copy `copy` (a stack index, or 0).
void set_guard(lua_State* L, int index, int fields, int own, int copy) {
  index = lua_absindex(L, index);
  if (fields != 0) {
    fields = lua_absindex(L, fields);
    own = lua_absindex(L, own);
    push_copy_without_gc(L, fields);
    raw_field(L, fields, "__newindex");
  } else {
    lua_newtable(L);
    lua_pushnil(L);
  }
  lua_pushcclosure(L, guard_newindex, 1);
  lua_setfield(L, -2, "__newindex");
  if (fields != 0)
    lua_pushvalue(L, own);
  else
    lua_pushboolean(L, 0);
  lua_rawsetp(L, -2, &kGuardKey);
  if (copy != 0) {
    lua_pushvalue(L, copy);
    lua_rawsetp(L, -2, &kCopyKey);
  }
  lua_setmetatable(L, index);
}

// Pushes what serves on an object in place of the metatable at `index`, guarding the
// table first if it is not in use yet: the table itself, or its copy when it has a mode.
void push_serving(lua_State* L, int index) {
  index = lua_absindex(L, index);
  if (in_use_as_metatable(L, index)) {
    lua_getmetatable(L, index);
    if (lua_rawgetp(L, -1, &kCopyKey) == LUA_TNIL) {
      lua_pop(L, 2);
      lua_pushvalue(L, index);
    } else {
      lua_remove(L, -2);
    }
    return;
  }
  check_metatable(L, index);
  bool weak_keys = false;
  int copy = 0;
  if (raw_mode(L, index, weak_keys)) {
    push_copy(L, index);
    lua_pushvalue(L, index);
    lua_rawsetp(L, -2, &kCopyOfKey);
    copy = lua_gettop(L);
  }
  if (lua_getmetatable(L, index)) {
    // What serves may be a moded table's copy; the mod set the table it copies.
    if (lua_rawgetp(L, -1, &kCopyOfKey) == LUA_TNIL) {
      lua_pop(L, 1);
      lua_pushvalue(L, -1);
    }
    set_guard(L, index, -2, -1, copy);
    lua_pop(L, 2);
  } else {
    set_guard(L, index, 0, 0, copy);
  }
  if (copy == 0) lua_pushvalue(L, index);
}

}  // namespace

namespace detail {

int setmetatable(lua_State* L) {
  luaL_checktype(L, 1, LUA_TTABLE);
  const int type = lua_type(L, 2);
  luaL_argexpected(L, type == LUA_TNIL || type == LUA_TTABLE, 2, "nil or table");
  lua_settop(L, 2);
  if (lua_getmetatable(L, 1)) {
    if (raw_field(L, -1, "__metatable") != LUA_TNIL)
      return luaL_error(L, "cannot change a protected metatable");
    lua_pop(L, 2);
  }
  if (type == LUA_TTABLE) {
    push_serving(L, 2);
  } else {
    lua_pushnil(L);
  }
  const int serving = lua_gettop(L);
  if (in_use_as_metatable(L, 1)) {
    // The table is itself a metatable: it keeps a guard, now built from the new one.
    lua_getmetatable(L, 1);
    const int copy = lua_rawgetp(L, -1, &kCopyKey) != LUA_TNIL ? lua_gettop(L) : 0;
    if (type == LUA_TTABLE)
      set_guard(L, 1, serving, 2, copy);
    else
      set_guard(L, 1, 0, 0, copy);
  } else {
    lua_pushvalue(L, serving);
    lua_setmetatable(L, 1);
  }
  lua_settop(L, 1);
  return 1;
}

}  // namespace detail

namespace {

// getmetatable as the mod set it: a guard answers the table's own metatable, a moded
// metatable's copy the table it copies.
int guarded_getmetatable(lua_State* L) {
  luaL_checkany(L, 1);
  if (!lua_getmetatable(L, 1)) {
    lua_pushnil(L);
    return 1;
  }
  if (raw_field(L, -1, "__metatable") != LUA_TNIL) return 1;
  lua_pop(L, 1);
  if (lua_rawgetp(L, -1, &kGuardKey) != LUA_TNIL) {
    if (!lua_toboolean(L, -1)) lua_pushnil(L);
    return 1;
  }
  lua_pop(L, 1);
  if (lua_rawgetp(L, -1, &kCopyOfKey) != LUA_TNIL) return 1;
  lua_pop(L, 1);
  return 1;
}

int guarded_collectgarbage(lua_State* L) {
  const char* option = luaL_optstring(L, 1, "collect");
  static const char* const allowed[] = {"collect", "step", "count", "isrunning"};
  for (const char* name : allowed)
    if (std::strcmp(option, name) == 0) return call_original(L);
  return luaL_error(L, "collectgarbage: option \"%s\" is not permitted", option);
}

// Replaces table[name] (the table on top) by `fn` with the old value as its upvalue.
void wrap_field(lua_State* L, const char* name, lua_CFunction fn, bool keep_original) {
  if (keep_original) {
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, fn, 1);
  } else {
    lua_pushcfunction(L, fn);
  }
  lua_setfield(L, -2, name);
}

}  // namespace

namespace detail {

// Pushes a copy of the fields of the table at `index`.
void push_copy(lua_State* L, int index) {
  index = lua_absindex(L, index);
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
}
}  // namespace detail

namespace {

int guarded_rawset(lua_State* L) {
  if (is_sealed(L, 1)) return luaL_error(L, "rawset: a shared library table is read-only");
  if (in_use_as_metatable(L, 1) && is_guarded_field(L, 2)) return refuse_field(L, 2);
  return call_original(L);
}

}  // namespace

lua::Result<void> install_guards(lua_State* L) {
  auto body = [](lua_State* S) -> int {
    lua_pushglobaltable(S);
    wrap_field(S, "pcall", guarded_pcall, false);
    wrap_field(S, "xpcall", guarded_xpcall, false);
    wrap_field(S, "setmetatable", setmetatable, false);
    wrap_field(S, "getmetatable", guarded_getmetatable, false);
    wrap_field(S, "collectgarbage", guarded_collectgarbage, true);
    if (lua_getfield(S, -1, "coroutine") == LUA_TTABLE) {
      wrap_field(S, "create", guarded_create, false);
      wrap_field(S, "resume", guarded_resume, false);
      wrap_field(S, "wrap", guarded_wrap, false);
      wrap_field(S, "close", guarded_close, false);
    }
    lua_pop(S, 1);
    wrap_field(S, "rawset", guarded_rawset, true);
    // Before the charging copies the library: Lua names these functions by that copy.
    lua_getfield(S, -1, "string");
    string_patterns::set_functions(S);
    lua_pop(S, 1);
    charge_libraries(S);
    seal_libraries(S);
    lua_pop(S, 1);
    return 0;
  };
  return lua::protect(L, 0, 0, body);
}

}  // namespace orrvik_core::script::sandbox
