// Cross-mod exports. A mod publishes one table with `game.export`; a mod that depends on
// it reads it with `game.exports`, always through a crossing: tables arrive as empty
// views whose metamethods read the owner's table, functions as wrappers that run as
// their owner and charge its failures to it, and a view or wrapper handed back to its
// owner is the owner's own value again. `orrvik.crossed` records what each view or
// wrapper stands for. Its keys and values are both weak, and each view or wrapper holds
// its own record: weak keys alone would make it an ephemeron table, through which two
// mods passing views and wrappers back and forth could lay a chain that makes the
// collector's atomic step quadratic.
//
// A failure lands on the mod whose code raised it: a function or a table's metamethods
// run across a crossing are their owner's code, whichever side made the call. When the
// failing mod still has code waiting further down (a caller whose callback or metamethod
// failed inside an exported function), the error carries on down through the mods between,
// which are not blamed for it and cannot catch it, until the failing mod's frames are gone.
#include "core/script/lua_vm/exports.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/base/log.h"
#include "core/script/budget.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/fault_trail.h"

namespace orrvik_core::script {
namespace {

constexpr std::string_view kViewMetatable = "exports are read-only";

// t[k] = v without metamethods, with k and v on top of the stack (both popped).
// Errors: the allocator's refusal.
lua::Result<void> raw_set(lua_State* L, int table) {
  table = lua_absindex(L, table);
  if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushvalue(L, table);
  lua_insert(L, -3);
  auto body = [](lua_State* S) -> int {
    lua_rawset(S, 1);
    return 0;
  };
  return lua::protect(L, 3, 0, body);
}

bool owner_faulted(const Crossing& c) {
  return c.faulted->with([&](const auto& set) { return set.contains(c.owner); });
}

bool reader_faulted(const Crossing& c) {
  return c.faulted->with([&](const auto& set) { return set.contains(c.reader); });
}

// The error carried on into the caller: its message, without the traceback of the frames
// it has left (the caller's entry adds its own).
lua::Failure carried(lua::Failure failure) {
  if (const auto cut = failure.text.find("\nstack traceback:"); cut != std::string::npos)
    failure.text.resize(cut);
  return failure;
}

// Settles a failure that came out of the owner's side of a crossing (its function, or its
// table's metamethods) while `call` was in progress: answers the error to raise on in the
// caller, or nothing when the caller carries on without the call's values.
std::optional<lua::Failure> settle(lua_State* L, const Crossing& c,
                                  const fault_trail::Crossed& call, fault_trail::Trail& trail,
                                  lua::Failure failure, std::string_view what) {
  // The caller's entry ran out of instructions or memory: that is the caller's to answer
  // for, so the error goes on to its entry and the owner is not blamed.
  if (failure.status == LUA_ERRMEM || budget::ended(L)) return failure;
  if (trail.unwinding) {
    // A disabled mod's frames are being carried away: the owner only passed the error on.
    // It goes on while that mod still has code further down.
    const auto below = call.below();
    const bool faulted_below = c.faulted->with([&](const auto& set) {
      return std::any_of(below.begin(), below.end(),
                         [&](const std::string& id) { return set.contains(id); });
    });
    if (faulted_below) return carried(std::move(failure));
    trail.unwinding = false;
    return std::nullopt;
  }
  const bool first = c.faulted->with([&](auto& set) { return set.emplace(c.owner).second; });
  if (first) {
    log::error(fmt::format("disabling mod after a failure in {}", what),
               {{"mod_id", c.owner}, {"caller", c.reader}, {"error", failure.text}});
    trail.faults.push_back({c.owner, c.reader, failure.text});
  }
  const auto below = call.below();
  if (std::find(below.begin(), below.end(), c.owner) == below.end()) return std::nullopt;
  // The owner has code waiting below (the caller's callback or metamethod failed inside
  // the function it called): that code is to run no more, so the error goes on down.
  trail.unwinding = true;
  return carried(std::move(failure));
}

// A disabled mod's code that would go on running (a call returning to it) is ended
// instead: the error carries its frames away.
lua::Result<int> stop_disabled_caller(const Crossing& c, fault_trail::Trail& trail) {
  trail.unwinding = true;
  return lua::fail(fmt::format("mod `{}` is disabled", c.reader));
}

fault_trail::Trail& trail_of(lua_State* L) {
  fault_trail::Trail* trail = fault_trail::of(L);
  if (trail == nullptr) throw std::logic_error("a crossing in a state with no fault trail");
  return *trail;
}

// The key (by address) under which a view's metatable holds its record.
const char kRecordKey = 0;
// The upvalue of a wrapper that holds its record (after the bound body and the function).
constexpr int kWrapperRecordUpvalue = 3;

// Records `made` (a view or wrapper) as standing for `raw`, owned by `owner`.
lua::Result<void> remember_crossing(lua_State* L, int made, int raw, const std::string& owner) {
  made = lua_absindex(L, made);
  raw = lua_absindex(L, raw);
  int top = lua_gettop(L);
  auto result = [&]() -> lua::Result<void> {
    ORRVIK_TRY(lua::get_registry(L, vm::kCrossedKey));
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      ORRVIK_TRY(lua::new_table(L));
      ORRVIK_TRY(lua::new_table(L, 0, 1));
      ORRVIK_TRY(lua::push_text(L, "kv"));
      ORRVIK_TRY(lua::set_field(L, -2, "__mode"));
      lua_setmetatable(L, -2);
      lua_pushvalue(L, -1);
      ORRVIK_TRY(lua::set_registry(L, vm::kCrossedKey));
    }
    int crossed = lua_gettop(L);
    lua_pushvalue(L, made);
    ORRVIK_TRY(lua::new_table(L, 0, 2));
    lua_pushvalue(L, raw);
    ORRVIK_TRY(lua::set_field(L, -2, "raw"));
    ORRVIK_TRY(lua::push_text(L, owner));
    ORRVIK_TRY(lua::set_field(L, -2, "owner"));
    // The record lives as long as what it describes, which holds it.
    auto hold = [](lua_State* S) -> int {
      if (lua_type(S, 1) == LUA_TTABLE) {
        lua_getmetatable(S, 1);
        lua_pushvalue(S, 2);
        lua_rawsetp(S, -2, &kRecordKey);
      } else {
        lua_pushvalue(S, 2);
        lua_setupvalue(S, 1, kWrapperRecordUpvalue);
      }
      return 0;
    };
    lua_pushvalue(L, made);
    lua_pushvalue(L, -2);
    ORRVIK_TRY(lua::protect(L, 2, 0, hold));
    return raw_set(L, crossed);
  }();
  lua_settop(L, top);
  return result;
}

// A written key as the read-only message shows it: Kind(value).
std::string key_text(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TNIL:
      return "Nil";
    case LUA_TBOOLEAN:
      return fmt::format("Boolean({})", lua_toboolean(L, index) != 0);
    case LUA_TNUMBER: {
      if (lua_isinteger(L, index)) return fmt::format("Integer({})", lua_tointeger(L, index));
      std::string number = fmt::format("{}", lua_tonumber(L, index));
      // A whole float keeps its point, as Lua writes it.
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      return fmt::format("Number({})", number);
    }
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      return fmt::format("String(\"{}\")", std::string_view(text, size));
    }
    case LUA_TTABLE:
      return "Table";
    case LUA_TFUNCTION:
      return "Function";
    case LUA_TUSERDATA:
      return "UserData";
    case LUA_TLIGHTUSERDATA:
      return "LightUserData";
    case LUA_TTHREAD:
      return "Thread";
    default:
      return "Other";
  }
}

// The view's metamethods; the underlying table is upvalue 2 of each.
lua::Result<int> view_index(lua_State* L, const Crossing& c) {
  lua_settop(L, 2);
  lua_pushvalue(L, lua_upvalueindex(2));
  // The key crosses to the owner too: a key `pairs` handed out finds its entry again,
  // and the owner's own __index never receives the reader's tables unguarded.
  ORRVIK_TRY(crossing(L, 2, Crossing{c.reader, c.owner, c.faulted}));
  // Through the owner's own metatable, if its table has one: the owner's code, which runs
  // no more once the owner is disabled.
  if (!lua_getmetatable(L, 3) || owner_faulted(c)) {
    lua_settop(L, 4);
    lua_rawget(L, 3);
    ORRVIK_TRY(crossing(L, 4, c));
    return 1;
  }
  lua_pop(L, 1);
  auto body = [](lua_State* S) -> int {
    lua_gettable(S, 1);
    return 1;
  };
  fault_trail::Trail& trail = trail_of(L);
  std::optional<lua::Failure> failed;
  {
    fault_trail::Crossed call(trail, c.reader, c.owner);
    if (auto read = lua::protect(L, 2, 1, body); !read)
      failed = settle(L, c, call, trail, std::move(read).error(),
                      "a metamethod of a table it handed to another mod");
    else if (reader_faulted(c))
      return stop_disabled_caller(c, trail);
  }
  if (failed) return std::unexpected(std::move(*failed));
  if (lua_gettop(L) < 3) lua_pushnil(L);  // the read failed: the caller gets nothing
  ORRVIK_TRY(crossing(L, 3, c));
  return 1;
}

lua::Result<int> view_newindex(lua_State* L, const Crossing& c) {
  return lua::fail(
      fmt::format("the exports of `{}` are read-only (writing {})", c.owner, key_text(L, 2)));
}

lua::Result<int> view_len(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, lua_upvalueindex(2))));
  return 1;
}

// `pairs` walks a snapshot of the owner's table taken now. Its keys are crossed as its
// values are: a table or function used as a key is the owner's as much as a value is, and
// handing it out raw would make it writable (or callable as the reader).
lua::Result<int> view_pairs(lua_State* L, const Crossing& c) {
  lua_settop(L, 0);
  const int raw = lua_upvalueindex(2);
  if (!lua_checkstack(L, 4)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  // Counted first, so the whole snapshot is charged before it is taken (what a crossed table
  // or function makes, the allocator charges) and sized once: grown key by key, it rehashed
  // again and again.
  lua_Integer entries = 0;
  lua_pushnil(L);
  while (lua_next(L, raw) != 0) {
    lua_pop(L, 1);
    ++entries;
  }
  ORRVIK_TRY(lua::charge(L, static_cast<std::uint64_t>(entries) * engine_costs::kSnapshotEntryWork));
  const lua_Integer sequence =
      std::min(static_cast<lua_Integer>(lua_rawlen(L, raw)), entries);
  constexpr lua_Integer kMostSized = std::numeric_limits<int>::max();
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min(sequence, kMostSized)),
                            static_cast<int>(std::min(entries - sequence, kMostSized))));
  const int snapshot = 1;
  lua_pushnil(L);
  while (lua_next(L, raw) != 0) {
    int value = lua_gettop(L);
    ORRVIK_TRY(crossing(L, value - 1, c));
    ORRVIK_TRY(crossing(L, value, c));
    ORRVIK_TRY(raw_set(L, snapshot));
    lua_settop(L, value - 1);
  }
  lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  ORRVIK_TRY(lua::get_field(L, -1, "next"));
  lua_remove(L, -2);
  lua_insert(L, snapshot);
  lua_pushnil(L);
  return 3;
}

// Pushes a new view of the table at `table`.
lua::Result<void> cross_table(lua_State* L, int table, const Crossing& c) {
  table = lua_absindex(L, table);
  int top = lua_gettop(L);
  auto made = [&]() -> lua::Result<void> {
    ORRVIK_TRY(lua::new_table(L));
    int view = lua_gettop(L);
    ORRVIK_TRY(lua::new_table(L, 0, 5));
    int meta = lua_gettop(L);
    auto put = [&](std::string_view name, auto body) -> lua::Result<void> {
      lua_pushvalue(L, table);
      ORRVIK_TRY(lua::push_function(L, "ExportView." + std::string(name), std::move(body), 1));
      return lua::set_field(L, meta, name);
    };
    ORRVIK_TRY(put("__index", [c = Crossing(c)](lua_State* S) { return view_index(S, c); }));
    ORRVIK_TRY(put("__newindex", [c = Crossing(c)](lua_State* S) { return view_newindex(S, c); }));
    ORRVIK_TRY(put("__len", [](lua_State* S) { return view_len(S); }));
    ORRVIK_TRY(put("__pairs", [c = Crossing(c)](lua_State* S) { return view_pairs(S, c); }));
    ORRVIK_TRY(lua::push_text(L, kViewMetatable));
    ORRVIK_TRY(lua::set_field(L, meta, "__metatable"));
    lua_setmetatable(L, view);
    return remember_crossing(L, view, table, c.owner);
  }();
  if (!made) lua_settop(L, top);
  return made;
}

// Calling a wrapper: the function (upvalue 2) runs as its owner with its arguments
// crossed to the owner and its results crossed back.
lua::Result<int> call_wrapped(lua_State* L, const Crossing& c) {
  if (owner_faulted(c)) return 0;
  fault_trail::Trail& trail = trail_of(L);
  if (reader_faulted(c)) return stop_disabled_caller(c, trail);
  int nargs = lua_gettop(L);
  if (!lua_checkstack(L, nargs + 4))
    return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  const Crossing back{c.reader, c.owner, c.faulted};
  lua_pushvalue(L, lua_upvalueindex(2));
  for (int i = 1; i <= nargs; ++i) ORRVIK_TRY(crossing(L, i, back));
  int base = nargs + 1;  // where the function sits; its results start here
  {
    fault_trail::Crossed call(trail, c.reader, c.owner);
    if (auto called = lua::call(L, nargs, LUA_MULTRET); !called) {
      auto failed = settle(L, c, call, trail, std::move(called).error(),
                           "a function it exported");
      if (failed) return std::unexpected(std::move(*failed));
      lua_settop(L, nargs);
      return 0;
    }
  }
  if (reader_faulted(c)) return stop_disabled_caller(c, trail);
  int results = lua_gettop(L) - nargs;
  for (int i = base; i <= lua_gettop(L); ++i) {
    ORRVIK_TRY(crossing(L, i, c));
    lua_replace(L, i);
  }
  return results;
}

// Pushes a new wrapper of the function at `function`.
lua::Result<void> cross_function(lua_State* L, int function, const Crossing& c) {
  function = lua_absindex(L, function);
  lua_pushvalue(L, function);
  lua_pushnil(L);  // the record's place
  ORRVIK_TRY(lua::push_function(
      L, [c = Crossing(c)](lua_State* S) { return call_wrapped(S, c); }, 2));
  if (auto recorded = remember_crossing(L, -1, function, c.owner); !recorded) {
    lua_pop(L, 1);
    return recorded;
  }
  return {};
}

// The frozen flag by its truth value. Errors: the binding's.
lua::Result<bool> exports_frozen(lua_State* L) {
  ORRVIK_TRY(lua::get_registry(L, vm::kFrozenKey));
  bool flag = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  return flag;
}

// `game.export(exports)`.
lua::Result<int> export_table(lua_State* L, const std::string& mod_id) {
  if (lua_type(L, 1) != LUA_TTABLE)
    return lua::fail(fmt::format("bad argument #1 to 'export' (table expected, got {})",
                                 lua_isnone(L, 1) ? "no value" : lua::type_name(L, 1)));
  lua_settop(L, 1);
  if (ORRVIK_TRY(exports_frozen(L)))
    return lua::fail(fmt::format(
        "mod `{}`: game.export is for the registration window; the registries are frozen", mod_id));
  ORRVIK_TRY(lua::get_registry(L, vm::kExportsKey));
  if (!lua_istable(L, 2)) {
    lua_settop(L, 1);
    ORRVIK_TRY(lua::new_table(L));
  }
  ORRVIK_TRY(lua::get_field(L, 2, mod_id));
  if (!lua_isnil(L, 3))
    return lua::fail(fmt::format(
        "mod `{}`: game.export was already called; export one table, built before you call it",
        mod_id));
  lua_pop(L, 1);
  lua_pushvalue(L, 1);
  ORRVIK_TRY(lua::set_field(L, 2, mod_id));
  ORRVIK_TRY(lua::set_registry(L, vm::kExportsKey));
  return 0;
}

// `game.exports(mod_id)`: nil unless the caller may read it and it is there to read.
lua::Result<int> read_exports(lua_State* L, const std::string& caller,
                              const std::shared_ptr<FaultedSet>& faulted) {
  auto id = lua::to_text(L, 1);
  if (!id) return lua::fail(fmt::format("bad argument #1 to 'exports' ({})", id.error().text));
  lua_settop(L, 0);
  auto nothing = [&] {
    lua_settop(L, 0);
    lua_pushnil(L);
    return 1;
  };
  ORRVIK_TRY(lua::get_registry(L, vm::kDepsKey));
  ORRVIK_TRY(lua::get_field(L, 1, caller));
  ORRVIK_TRY(lua::get_field(L, 2, *id));
  if (lua_type(L, 3) != LUA_TBOOLEAN || lua_toboolean(L, 3) == 0) return nothing();
  Crossing c{*id, caller, faulted};
  if (owner_faulted(c)) return nothing();
  ORRVIK_TRY(lua::get_registry(L, vm::kExportsKey));
  ORRVIK_TRY(lua::get_field(L, 4, *id));
  if (lua_isnil(L, 5)) return nothing();
  ORRVIK_TRY(crossing(L, 5, c));
  return 1;
}

}  // namespace

lua::Result<std::optional<std::string>> uncross(lua_State* L, int index) {
  index = lua_absindex(L, index);
  int type = lua_type(L, index);
  // Only views (tables) and wrappers (functions) are ever recorded.
  if (type != LUA_TTABLE && type != LUA_TFUNCTION) return std::nullopt;
  int top = lua_gettop(L);
  ORRVIK_TRY(lua::get_registry(L, vm::kCrossedKey));
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return std::nullopt;
  }
  lua_pushvalue(L, index);
  if (lua_rawget(L, -2) != LUA_TTABLE) {
    lua_settop(L, top);
    return std::nullopt;
  }
  int record = lua_gettop(L);
  auto owner = [&]() -> lua::Result<std::string> {
    ORRVIK_TRY(lua::get_field(L, record, "owner"));
    auto text = lua::to_text(L, -1);
    lua_pop(L, 1);
    return text;
  }();
  if (!owner) {
    lua_settop(L, top);
    return std::nullopt;  // not a record this file wrote
  }
  if (auto raw = lua::get_field(L, record, "raw"); !raw) {
    lua_settop(L, top);
    return std::unexpected(std::move(raw).error());
  }
  lua_replace(L, top + 1);
  lua_settop(L, top + 1);
  return std::optional<std::string>(std::move(*owner));
}

lua::Result<void> crossing(lua_State* L, int index, const Crossing& c) {
  index = lua_absindex(L, index);
  if (!lua_checkstack(L, 4)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  const int type = lua_type(L, index);
  // A table or function is looked up among the crossed (a view going back, say) first.
  if (type == LUA_TTABLE || type == LUA_TFUNCTION)
    ORRVIK_TRY(lua::charge(L, engine_costs::kCrossedLookupWork));
  auto recorded = ORRVIK_TRY(uncross(L, index));
  if (recorded) {
    // Back to its owner: the owner's own value. To a third mod: crossed anew from the
    // owner, never a view of a view.
    if (*recorded == c.reader) return {};
    int raw = lua_gettop(L);
    auto crossed = crossing(L, raw, Crossing{std::move(*recorded), c.reader, c.faulted});
    lua_remove(L, raw);
    return crossed;
  }
  switch (type) {
    case LUA_TTABLE:
      ORRVIK_TRY(lua::charge(L, engine_costs::kCrossingWork));
      return cross_table(L, index, c);
    case LUA_TFUNCTION:
      ORRVIK_TRY(lua::charge(L, engine_costs::kCrossingWork));
      return cross_function(L, index, c);
    case LUA_TTHREAD:
      // A coroutine resumed by another mod would hand it its owner's tables unguarded.
      return lua::fail(fmt::format("a coroutine of `{}` cannot cross to `{}`", c.owner, c.reader));
    default:
      lua_pushvalue(L, index);
      return {};
  }
}

std::expected<void, vm::ScriptError> install_exports(lua_State* L, std::string_view mod_id,
                                                     int game,
                                                     std::shared_ptr<FaultedSet> faulted) {
  game = lua_absindex(L, game);
  auto put = [&](std::string_view name, auto body) -> std::expected<void, vm::ScriptError> {
    if (auto made = lua::push_function(L, "game." + std::string(name), std::move(body)); !made)
      return std::unexpected(install_error(std::move(made).error().text));
    if (auto stored = lua::set_field(L, game, name); !stored)
      return std::unexpected(install_error(std::move(stored).error().text));
    return {};
  };
  ORRVIK_TRY(
      put("export", [id = std::string(mod_id)](lua_State* S) { return export_table(S, id); }));
  return put("exports", [id = std::string(mod_id), faulted = std::move(faulted)](lua_State* S) {
    return read_exports(S, id, faulted);
  });
}

}  // namespace orrvik_core::script
