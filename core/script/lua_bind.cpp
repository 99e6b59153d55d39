// The binding layer's conversions, protected operations and the one trampoline through
// which every engine function is entered from Lua.
#include "core/script/lua_bind.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "core/base/error.h"
#include "core/base/float_text.h"
#include "core/script/budget.h"
#include "core/script/chunk_scan.h"
#include "core/script/engine_costs.h"

namespace orrvik_core::script::lua {
namespace {

// Registry key (by address) of the metatable shared by every engine function's userdata.
const char kCallableMeta = 0;

// Lua's own number-to-text rule: integers in decimal, floats as "%.14g" with ".0" added
// when the result would read as an integer. Written here so no Lua allocation is needed.
std::string number_text(lua_State* L, int index) {
  if (lua_isinteger(L, index)) return fmt::format("{}", lua_tointeger(L, index));
  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, LUA_NUMBER_FMT,
                        static_cast<LUAI_UACNUMBER>(lua_tonumber(L, index)));
  std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

std::string got(std::string_view expected, lua_State* L, int index) {
  return fmt::format("expected {}, got {}", expected, type_name(L, index));
}

// Registry key (by address) of the cache of interned field names: a sequence of strings,
// each a name the layer pushed before, in the slot its hash picks. A name found there is
// pushed as the string Lua already holds, which allocates nothing and so cannot raise: a
// raw read by such a name needs no protected call. Content is compared on every hit, so
// a slot another name took over only costs the slow path.
const char kKeyCacheKey = 0;
constexpr lua_Integer kKeyCacheSlots = 256;
// Names up to this length are Lua's short strings, interned once; longer ones are not.
constexpr std::size_t kCachedKeyBytes = 40;

lua_Integer key_slot(std::string_view key) {
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (unsigned char c : key) hash = (hash ^ c) * 16777619u;
  return static_cast<lua_Integer>(hash % kKeyCacheSlots) + 1;
}

// Pushes `key` when the cache holds it; false, with nothing pushed, otherwise. Never raises.
bool push_cached_key(lua_State* L, std::string_view key) {
  if (key.size() > kCachedKeyBytes || !lua_checkstack(L, 2)) return false;
  const int top = lua_gettop(L);
  if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kKeyCacheKey) == LUA_TTABLE &&
      lua_rawgeti(L, -1, key_slot(key)) == LUA_TSTRING) {
    std::size_t size = 0;
    const char* data = lua_tolstring(L, -1, &size);  // a string: read in place
    if (std::string_view(data, size) == key) {
      lua_remove(L, -2);
      return true;
    }
  }
  lua_settop(L, top);
  return false;
}

// Pushes `key` inside a protected body (it may allocate), keeping a short one in the cache.
void push_key(lua_State* S, std::string_view key) {
  if (push_cached_key(S, key)) return;
  lua_pushlstring(S, key.data(), key.size());
  if (key.size() > kCachedKeyBytes) return;
  if (lua_rawgetp(S, LUA_REGISTRYINDEX, &kKeyCacheKey) != LUA_TTABLE) {
    lua_pop(S, 1);
    lua_createtable(S, static_cast<int>(kKeyCacheSlots), 0);
    lua_pushvalue(S, -1);
    lua_rawsetp(S, LUA_REGISTRYINDEX, &kKeyCacheKey);
  }
  lua_pushvalue(S, -2);
  lua_rawseti(S, -2, key_slot(key));
  lua_pop(S, 1);
}

// A table read as Lua code reads it is a raw read when no metatable can step in.
bool reads_raw(lua_State* L, int table) {
  if (lua_type(L, table) != LUA_TTABLE || !lua_checkstack(L, 1)) return false;
  if (lua_getmetatable(L, table) == 0) return true;
  lua_pop(L, 1);
  return false;
}

int drop_callable(lua_State* L) {
  static_cast<Callable*>(lua_touserdata(L, 1))->~Callable();
  return 0;
}

// invoke_callable's answer when the error value is on top, ready to be raised.
constexpr int kRaise = -2;
static_assert(kRaise != kCallTop);

// The body's frame: every C++ object of the call lives and dies here. Answers the number
// of results, kCallTop, or kRaise with the error value on top of the stack.
// The engine's own time, from here until the body has returned, is not the script's.
[[gnu::noinline]] int invoke_callable(lua_State* L) noexcept {
  auto* callable = static_cast<Callable*>(lua_touserdata(L, lua_upvalueindex(1)));
  budget::enter_engine(L);
  Result<int> result = [&]() -> Result<int> {
    try {
      return callable->invoke(L);
    } catch (const std::exception& e) {
      return fail(fmt::format("internal error: {}", e.what()));
    } catch (...) {
      return fail("internal error");
    }
  }();
  budget::leave_engine(L);
  if (result) return *result >= 0 || *result == kCallTop ? *result : 0;
  // Push "<where>: <text>"; when even that cannot be allocated, the allocator's own
  // error value stands in for it.
  const std::string& text = result.error().text;
  auto push = [&](lua_State* S) -> int {
    luaL_where(S, 2);
    lua_pushlstring(S, text.data(), text.size());
    lua_concat(S, 2);
    return 1;
  };
  if (!lua_checkstack(L, 4)) {
    lua_pushnil(L);
    return kRaise;
  }
  lua_pushcfunction(L, &detail::run_protected<decltype(push)>);
  lua_pushlightuserdata(L, &push);
  lua_pcall(L, 1, 1, 0);  // leaves the message, or the allocation error, on top
  return kRaise;
}

// Charges an armed entry what the call's arguments ask of the function, before its body
// runs: a call past the budget raises here and does none of its work.
void charge_declared(lua_State* L) {
  const auto* callable = static_cast<const Callable*>(lua_touserdata(L, lua_upvalueindex(1)));
  if (callable->cost == nullptr || budget::remaining(L) == UINT64_MAX) return;
  budget::charge(L, engine_costs::work_of(*callable->cost, L));
}

// The one place where an engine function's cost is charged and its error becomes a Lua
// error: nothing with a destructor is alive in this frame.
int trampoline(lua_State* L) {
  charge_declared(L);
  int results = invoke_callable(L);
  if (results == kRaise) return lua_error(L);
  if (results == kCallTop) {
    lua_call(L, 0, 1);
    return 1;
  }
  return results;
}

// Adds Lua's traceback to the error text. Runs inside the protected call (so inside the
// caller's budget); a value's __tostring is not consulted once the budget has run out.
int message_handler(lua_State* L) {
  int type = lua_type(L, 1);
  if (type == LUA_TSTRING || type == LUA_TNUMBER) {
    lua_pushvalue(L, 1);
  } else if (!budget::ended(L) && luaL_callmeta(L, 1, "__tostring") &&
             lua_type(L, -1) == LUA_TSTRING) {
    // the text is on top
  } else {
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
  }
  // Concatenated rather than formatted, so a text holding a zero byte stays whole.
  lua_pushliteral(L, "\n");
  luaL_traceback(L, L, nullptr, 1);
  lua_concat(L, 3);
  return 1;
}

}  // namespace

std::string_view type_name(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return "boolean";
    case LUA_TLIGHTUSERDATA: return "lightuserdata";
    case LUA_TNUMBER: return lua_isinteger(L, index) ? "integer" : "number";
    case LUA_TSTRING: return "string";
    case LUA_TTABLE: return "table";
    case LUA_TFUNCTION: return "function";
    case LUA_TTHREAD: return "thread";
    case LUA_TUSERDATA: return "userdata";
    default: return "other";
  }
}

Result<std::string> to_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, index, &size);
      return std::string(data, size);
    }
    case LUA_TNUMBER: return number_text(L, index);
    default: return fail(got("a string", L, index));
  }
}

Result<double> to_number(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNUMBER: return static_cast<double>(lua_tonumber(L, index));
    case LUA_TSTRING: {
      if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
      if (lua_stringtonumber(L, lua_tostring(L, index)) == 0)
        return fail(fmt::format("expected a number, got string \"{}\"", lua_tostring(L, index)));
      double value = static_cast<double>(lua_tonumber(L, -1));
      lua_pop(L, 1);
      return value;
    }
    default: return fail(got("a number", L, index));
  }
}

std::string pop_error_text(lua_State* L) {
  std::string text;
  switch (lua_type(L, -1)) {
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -1, &size);
      text.assign(data, size);
      break;
    }
    case LUA_TNUMBER: text = number_text(L, -1); break;
    default: text = fmt::format("(error object is a {} value)", type_name(L, -1)); break;
  }
  lua_pop(L, 1);
  return text;
}

namespace detail {

Failure failure_from_top(lua_State* L, int status) { return Failure{status, pop_error_text(L)}; }

Result<double> whole_number(lua_State* L, int index, bool& is_integer, lua_Integer& integer) {
  int type = lua_type(L, index);
  if (type != LUA_TNUMBER && type != LUA_TSTRING) return fail(got("an integer", L, index));
  int at = index;
  if (type == LUA_TSTRING) {
    if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
    if (lua_stringtonumber(L, lua_tostring(L, index)) == 0)
      return fail(fmt::format("expected an integer, got string \"{}\"", lua_tostring(L, index)));
    at = -1;
  }
  is_integer = lua_isinteger(L, at);
  integer = is_integer ? lua_tointeger(L, at) : 0;
  double value = static_cast<double>(lua_tonumber(L, at));
  std::string text = is_integer ? std::string() : number_text(L, at);
  if (type == LUA_TSTRING) lua_pop(L, 1);
  if (!is_integer && (!std::isfinite(value) || std::floor(value) != value))
    return fail(fmt::format("{} is not a whole number", text));
  return value;
}

std::string range_text(const std::string& value, const std::string& min, const std::string& max) {
  return fmt::format("{} does not fit in {}..{}", value, min, max);
}

std::string float_text(double value) { return orrvik_core::float_text(value); }

const engine_costs::Cost* cost_named(std::string_view name) {
  return name.empty() ? nullptr : engine_costs::find(name);
}

Result<void> push_callable(lua_State* L, std::size_t size, Callable* (*place)(void*, void*),
                           void* from, int upvalues, const engine_costs::Cost* cost) {
  // The upvalues arrive as the body's arguments 1..upvalues.
  auto body = [&](lua_State* S) -> int {
    if (lua_rawgetp(S, LUA_REGISTRYINDEX, &kCallableMeta) != LUA_TTABLE) {
      lua_pop(S, 1);
      lua_createtable(S, 0, 2);
      lua_pushcfunction(S, drop_callable);
      lua_setfield(S, -2, "__gc");
      lua_pushliteral(S, "engine function");
      lua_setfield(S, -2, "__metatable");
      lua_pushvalue(S, -1);
      lua_rawsetp(S, LUA_REGISTRYINDEX, &kCallableMeta);
    }
    void* at = lua_newuserdatauv(S, size, 0);
    place(at, from)->cost = cost;  // cannot throw: the callable is moved (checked at compile time)
    lua_insert(S, -2);
    lua_setmetatable(S, -2);
    lua_insert(S, 1);
    lua_pushcclosure(S, trampoline, upvalues + 1);
    return 1;
  };
  return protect(L, upvalues, 1, body);
}

}  // namespace detail

const engine_costs::Cost* declared_cost(lua_State* L, int index) {
  if (lua_tocfunction(L, index) != trampoline || !lua_checkstack(L, 1)) return nullptr;
  if (lua_getupvalue(L, index, 1) == nullptr) return nullptr;
  const auto* callable = static_cast<const Callable*>(lua_touserdata(L, -1));
  lua_pop(L, 1);
  return callable == nullptr ? nullptr : callable->cost;
}

Result<void> push_text(lua_State* L, std::string_view text) {
  auto body = [&](lua_State* S) -> int {
    lua_pushlstring(S, text.data(), text.size());
    return 1;
  };
  return protect(L, 0, 1, body);
}

Result<void> new_table(lua_State* L, int sequence, int fields) {
  auto body = [&](lua_State* S) -> int {
    lua_createtable(S, sequence, fields);
    return 1;
  };
  return protect(L, 0, 1, body);
}

// A protected body runs in a frame of its own, so the table travels as an argument.
Result<void> set_field(lua_State* L, int table, std::string_view key) {
  table = lua_absindex(L, table);
  if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushvalue(L, table);
  lua_insert(L, -2);
  auto body = [&](lua_State* S) -> int {
    luaL_checktype(S, 1, LUA_TTABLE);
    lua_pushlstring(S, key.data(), key.size());
    lua_insert(S, -2);
    lua_rawset(S, 1);
    return 0;
  };
  return protect(L, 2, 0, body);
}

Result<void> get_field(lua_State* L, int table, std::string_view key) {
  if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  if (lua_type(L, table) != LUA_TTABLE) {
    lua_pushnil(L);
    return {};
  }
  table = lua_absindex(L, table);
  if (push_cached_key(L, key)) {
    lua_rawget(L, table);
    return {};
  }
  lua_pushvalue(L, table);
  auto body = [&](lua_State* S) -> int {
    push_key(S, key);
    lua_rawget(S, 1);
    return 1;
  };
  return protect(L, 1, 1, body);
}

Result<void> index_field(lua_State* L, int table, std::string_view key) {
  if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  table = lua_absindex(L, table);
  if (reads_raw(L, table) && push_cached_key(L, key)) {
    lua_rawget(L, table);
    return {};
  }
  lua_pushvalue(L, table);
  auto body = [&](lua_State* S) -> int {
    push_key(S, key);
    lua_gettable(S, 1);
    return 1;
  };
  return protect(L, 1, 1, body);
}

Result<void> index_at(lua_State* L, int table, lua_Integer n) {
  if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushvalue(L, table);
  auto body = [n](lua_State* S) -> int {
    lua_geti(S, 1, n);
    return 1;
  };
  return protect(L, 1, 1, body);
}

Result<void> append(lua_State* L, int table) {
  table = lua_absindex(L, table);
  if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushvalue(L, table);
  lua_insert(L, -2);
  auto body = [](lua_State* S) -> int {
    luaL_checktype(S, 1, LUA_TTABLE);
    lua_rawseti(S, 1, static_cast<lua_Integer>(lua_rawlen(S, 1)) + 1);
    return 0;
  };
  return protect(L, 2, 0, body);
}

Result<lua_Integer> copy_strings(lua_State* L, int list) {
  // A size hint only: the copy grows as it goes past it.
  constexpr lua_Unsigned kPresized = 64;
  if (!lua_checkstack(L, 1)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushvalue(L, list);
  lua_Integer copied = 0;
  auto body = [&](lua_State* S) -> int {
    luaL_checktype(S, 1, LUA_TTABLE);
    lua_createtable(S, static_cast<int>(std::min(lua_rawlen(S, 1), kPresized)), 0);
    while (lua_rawgeti(S, 1, copied + 1) == LUA_TSTRING) lua_rawseti(S, 2, ++copied);
    lua_pop(S, 1);
    return 1;
  };
  ORRVIK_TRY(protect(L, 1, 1, body));
  return copied;
}

Result<int> make_ref(lua_State* L) {
  int ref = LUA_NOREF;
  auto body = [&](lua_State* S) -> int {
    ref = luaL_ref(S, LUA_REGISTRYINDEX);
    return 0;
  };
  auto made = protect(L, 1, 0, body);
  if (!made) return std::unexpected(std::move(made).error());
  return ref;
}

Result<void> set_registry(lua_State* L, std::string_view key) {
  return set_field(L, LUA_REGISTRYINDEX, key);
}

Result<void> get_registry(lua_State* L, std::string_view key) {
  return get_field(L, LUA_REGISTRYINDEX, key);
}

namespace {

// Bytes the parser is handed at a time: between two pieces the budget looks at its clock,
// so work the count cannot foresee (name lookups through deeply nested functions) is
// still stopped by the processor-time allowance while compiling.
constexpr std::size_t kCompilePiece = 4096;

// Source bytes compiled in the time of one instruction: the parser spends tens of
// nanoseconds on a byte of dense code, several instructions' worth; one byte an
// instruction leaves a mod's budget room for a 20 MB init.lua and a HUD script 200 KB.
constexpr std::uint64_t kSourceBytes = 1;

struct Pieces {
  std::string_view text;  // what is left to hand over
};

// lua_load's reader. It runs inside the parser's protected call, so it may raise.
const char* next_piece(lua_State* L, void* data, std::size_t* size) {
  auto* pieces = static_cast<Pieces*>(data);
  if (!budget::charge_quietly(L, 0)) budget::raise_ended(L);
  *size = std::min(pieces->text.size(), kCompilePiece);
  const char* piece = pieces->text.data();
  pieces->text.remove_prefix(*size);
  return *size == 0 ? nullptr : piece;
}

// The chunk name as Lua shows it: without its leading '@' or '='.
std::string_view shown_name(const std::string& chunk_name) {
  std::string_view name = chunk_name;
  if (!name.empty() && (name.front() == '@' || name.front() == '=')) name.remove_prefix(1);
  return name;
}

}  // namespace

Result<void> compile(lua_State* L, std::string_view text, const std::string& chunk_name, int env) {
  if (env != 0) env = lua_absindex(L, env);
  if (!lua_checkstack(L, 3)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  // The parser's work is known from the text: refused or charged before it starts. The
  // bytes first, so that a source longer than the arming pays for is not even scanned.
  if (!budget::charge_quietly(L, chunk_scan::compile_work(text.size(), {}, kSourceBytes)))
    return fail(fmt::format("{} (compiling {} bytes)", budget::kExceededText, text.size()));
  const chunk_scan::Shape shape = chunk_scan::scan(text);
  if (shape.labels > chunk_scan::kMaxLabels || shape.gotos > chunk_scan::kMaxGotos)
    return fail(fmt::format(
        "{}: a chunk may hold at most {} labels and {} goto statements; this one holds {} "
        "and {}",
        shown_name(chunk_name), chunk_scan::kMaxLabels, chunk_scan::kMaxGotos, shape.labels,
        shape.gotos));
  if (!budget::charge_quietly(L, chunk_scan::compile_work(0, shape, kSourceBytes)))
    return fail(fmt::format("{} (compiling {} labels against {} jumps)", budget::kExceededText,
                            shape.labels, shape.labels + shape.gotos + shape.breaks));
  // lua_load runs the parser protected: it reports and never raises.
  Pieces pieces{text};
  int status = lua_load(L, next_piece, &pieces, chunk_name.c_str(), "t");
  if (status != LUA_OK) return std::unexpected(detail::failure_from_top(L, status));
  if (env != 0) {
    lua_pushvalue(L, env);
    if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
  }
  return {};
}

Result<void> call(lua_State* L, int nargs, int nresults) {
  if (!lua_checkstack(L, 2)) return std::unexpected(Failure{LUA_ERRMEM, "stack overflow"});
  int base = lua_gettop(L) - nargs;  // the function's index
  lua_pushcfunction(L, message_handler);
  lua_insert(L, base);
  int status = lua_pcall(L, nargs, nresults, base);
  lua_remove(L, base);
  if (status != LUA_OK) return std::unexpected(detail::failure_from_top(L, status));
  return {};
}

}  // namespace orrvik_core::script::lua
