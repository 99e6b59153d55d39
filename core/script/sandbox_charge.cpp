// The library functions charged to the budget for the work they do in C.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/script/budget.h"
#include "core/script/sandbox.h"
#include "core/script/sandbox_parts.h"

namespace orrvik_core::script::sandbox {

using namespace detail;

namespace {

// ---- Library work charged to the budget ----
// The count hook sees only Lua instructions, so a library function that loops in C is
// charged its work, one instruction per element or per `kTextBytesPerInstruction` bytes
// of text (a walk of the heap per `kBytesPerInstruction`):
// before the call by what its arguments ask for (so a huge range fails at once), after it
// by the text it made.
using budget::kBytesPerInstruction;
using budget::kTextBytesPerInstruction;

std::uint64_t saturating_product(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

// The bytes of the strings at stack slots from..top.
std::uint64_t string_bytes(lua_State* L, int from) {
  std::uint64_t bytes = 0;
  for (int i = from; i <= lua_gettop(L); ++i)
    if (lua_type(L, i) == LUA_TSTRING) bytes += lua_rawlen(L, i);
  return bytes;
}

// The integer at `index`, or `otherwise` when it is absent or no integer.
lua_Integer integer_or(lua_State* L, int index, lua_Integer otherwise) {
  int is_integer = 0;
  lua_Integer value = lua_tointegerx(L, index, &is_integer);
  return is_integer ? value : otherwise;
}

// Elements in first..last.
std::uint64_t span(lua_Integer first, lua_Integer last) {
  if (last < first) return 0;
  return static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
}

// The length of the table at 1 (through `__len`, which runs as the mod's code), or 0.
lua_Integer table_length(lua_State* L) {
  if (lua_type(L, 1) != LUA_TTABLE) return 0;
  return luaL_len(L, 1);
}

std::uint64_t rep_work(lua_State* L) {  // string.rep(s, n [, sep])
  const lua_Integer n = integer_or(L, 2, 0);
  if (n <= 0) return 0;
  const std::uint64_t piece = (lua_type(L, 1) == LUA_TSTRING ? lua_rawlen(L, 1) : 32) +
                              (lua_type(L, 3) == LUA_TSTRING ? lua_rawlen(L, 3) : 0);
  // An empty piece still costs a turn of the copying loop.
  return saturating_product(static_cast<std::uint64_t>(n), std::max<std::uint64_t>(piece, 1)) /
             kTextBytesPerInstruction +
         1;
}
std::uint64_t move_work(lua_State* L) {  // table.move(a, f, e, t [, a2])
  return span(integer_or(L, 2, 1), integer_or(L, 3, 0));
}
// The elements from `pos` (at `at`) to the end of the table at 1, which shift.
std::uint64_t shift_work(lua_State* L, int at) {
  const lua_Integer length = table_length(L);
  return span(integer_or(L, at, length), length);
}
std::uint64_t insert_work(lua_State* L) {  // table.insert(t, [pos,] v)
  return lua_gettop(L) >= 3 ? shift_work(L, 2) : 0;
}
std::uint64_t remove_work(lua_State* L) {  // table.remove(t [, pos])
  return lua_gettop(L) >= 2 ? shift_work(L, 2) : 0;
}
// The range i..j (j defaulting to the table's length) given from argument `at`.
std::uint64_t range_work(lua_State* L, int at) {
  const lua_Integer j = lua_isnoneornil(L, at + 1) ? table_length(L) : integer_or(L, at + 1, 0);
  return span(integer_or(L, at, 1), j);
}
std::uint64_t concat_work(lua_State* L) {
  return range_work(L, 3);
}  // (t, sep, i, j)
std::uint64_t unpack_work(lua_State* L) {
  return range_work(L, 2);
}  // (t, i, j)
// collectgarbage(["collect"]) walks the heap, and so may a step of any size but 0.
std::uint64_t heap_work(lua_State* L) {
  const char* option = lua_tostring(L, 1);
  const bool walks = option == nullptr || std::strcmp(option, "collect") == 0 ||
                     (std::strcmp(option, "step") == 0 && integer_or(L, 2, 0) != 0);
  if (!walks) return 0;
  return static_cast<std::uint64_t>(lua_gc(L, LUA_GCCOUNT, 0)) * 1024 / kBytesPerInstruction;
}
// string.byte(s [, i [, j]]): the bytes it reads; string.sub(s [, i [, j]]) copies no more
// than its result, which is charged after. Neither reads the rest of a long subject.
std::uint64_t slice_work(lua_State* L) {
  if (lua_type(L, 1) != LUA_TSTRING) return 0;
  const auto length = static_cast<lua_Integer>(lua_rawlen(L, 1));
  auto position = [length](lua_Integer at) {
    return at >= 0 ? at : std::max<lua_Integer>(length + at + 1, 0);
  };
  const lua_Integer first = std::max<lua_Integer>(position(integer_or(L, 2, 1)), 1);
  const lua_Integer last = std::min(position(integer_or(L, 3, first)), length);
  return span(first, last) / kTextBytesPerInstruction;
}
std::uint64_t no_work(lua_State*) {
  return 0;
}
// string.pack(fmt, ...) pads a value to the size its format gives ("c1000000" over an empty
// string): the sizes written in the format, together, bound what it adds.
std::uint64_t pack_work(lua_State* L) {
  std::size_t length = 0;
  const char* format = lua_tolstring(L, 1, &length);
  if (format == nullptr) return 0;
  std::uint64_t sizes = 0;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && format[i] >= '0' && format[i] <= '9') {
      number =
          std::min<std::uint64_t>(number * 10 + static_cast<unsigned>(format[i] - '0'), UINT32_MAX);
    } else {
      sizes += number;
      number = 0;
    }
  }
  return sizes / kTextBytesPerInstruction;
}

using Estimate = std::uint64_t (*)(lua_State*);
constexpr Estimate kEstimates[] = {nullptr,     rep_work,    move_work,   insert_work,
                                   remove_work, concat_work, unpack_work, heap_work,
                                   slice_work,  no_work,     pack_work};
enum EstimateIndex : int {
  kBytesOnly,
  kRep,
  kMove,
  kInsert,
  kRemove,
  kConcat,
  kUnpack,
  kHeap,
  kSlice,  // estimates below read no whole string: its bytes are not charged before
  kCopyOnly,
  kPack
};

// Upvalues: the original function, its estimate's index and, for some, a work charged
// for every call.
// Every value given or answered counts one instruction too: a call with a wide vararg
// copies and walks all of it.
int charged_call(lua_State* L) {
  const lua_Integer index = lua_tointeger(L, lua_upvalueindex(2));
  const Estimate estimate = kEstimates[index];
  std::uint64_t work = static_cast<std::uint64_t>(lua_tointeger(L, lua_upvalueindex(3))) +
                       static_cast<std::uint64_t>(lua_gettop(L));
  if (index < kSlice || index == kPack) work += string_bytes(L, 1) / kTextBytesPerInstruction;
  if (estimate != nullptr) work += estimate(L);
  budget::charge(L, work);
  const int results = call_original(L);
  budget::charge(
      L, string_bytes(L, 1) / kTextBytesPerInstruction + static_cast<std::uint64_t>(results));
  return results;
}

// ---- Base functions that charge themselves ----
// Lua's own, called directly (so their errors name them and point where Lua's do), with
// the work charged first: a wide vararg handed on, a byte-by-byte compare of equal strings.

int charged_select(lua_State* L) {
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
  budget::charge(L, static_cast<std::uint64_t>(n - i));
  return n - static_cast<int>(i);
}

int charged_assert(lua_State* L) {
  if (lua_toboolean(L, 1)) {
    budget::charge(L, static_cast<std::uint64_t>(lua_gettop(L)));
    return lua_gettop(L);
  }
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
  if (lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING &&
      lua_rawlen(L, 1) == lua_rawlen(L, 2))
    budget::charge(L, lua_rawlen(L, 1) / kBytesPerInstruction);
  lua_pushboolean(L, lua_rawequal(L, 1, 2));
  return 1;
}

// Replaces table[name] (the table on top) by its charged form.
void charge_field(lua_State* L, const char* name, EstimateIndex estimate) {
  lua_getfield(L, -1, name);
  lua_pushinteger(L, estimate);
  lua_pushcclosure(L, charged_call, 2);
  lua_setfield(L, -2, name);
}

}  // namespace

namespace detail {

// Charges the library functions of the global table on top. Lua names a function in its
// argument errors by finding it among the loaded modules, which no mod reads: they are
// given the original functions, so a charged one still names itself ("string.rep").
void charge_libraries(lua_State* L) {
  luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  for (const char* library : {"string", "table", "utf8", "math"}) {
    if (lua_getfield(L, -2, library) == LUA_TTABLE) {
      push_copy(L, -1);
      lua_setfield(L, -3, library);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  struct Charged {
    const char* library;
    const char* name;
    EstimateIndex estimate;
  };
  static const Charged charged[] = {
      {"string", "rep", kRep},
      {"string", "format", kBytesOnly},
      {"string", "upper", kBytesOnly},
      {"string", "lower", kBytesOnly},
      {"string", "reverse", kBytesOnly},
      {"string", "sub", kCopyOnly},
      {"string", "byte", kSlice},
      {"string", "char", kBytesOnly},
      {"string", "pack", kPack},
      {"string", "unpack", kBytesOnly},
      {"string", "find", kBytesOnly},
      {"string", "match", kBytesOnly},
      {"string", "gmatch", kBytesOnly},
      {"string", "gsub", kBytesOnly},
      {"table", "concat", kConcat},
      {"table", "unpack", kUnpack},
      {"table", "move", kMove},
      {"table", "insert", kInsert},
      {"table", "remove", kRemove},
      {"table", "pack", kBytesOnly},
      {"math", "max", kBytesOnly},
      {"math", "min", kBytesOnly},
      {"utf8", "len", kBytesOnly},
      {"utf8", "char", kBytesOnly},
      {"utf8", "codepoint", kBytesOnly},
      {"utf8", "offset", kBytesOnly},
      {nullptr, "collectgarbage", kHeap},
      {nullptr, "tonumber", kBytesOnly},
  };
  for (const Charged& c : charged) {
    if (c.library != nullptr)
      lua_getfield(L, -1, c.library);
    else
      lua_pushvalue(L, -1);
    if (lua_istable(L, -1)) charge_field(L, c.name, c.estimate);  // a library not opened
    lua_pop(L, 1);
  }
  for (const luaL_Reg& own :
       {luaL_Reg{"select", charged_select}, luaL_Reg{"assert", charged_assert},
        luaL_Reg{"rawequal", charged_rawequal}}) {
    lua_pushcfunction(L, own.func);
    lua_setfield(L, -2, own.name);
  }
  // The sort charges each of its comparisons itself.
  if (lua_getfield(L, -1, "table") == LUA_TTABLE) {
    lua_pushcfunction(L, sort);
    lua_setfield(L, -2, "sort");
  }
  lua_pop(L, 1);
}
}  // namespace detail

lua::Result<void> charge_by_bytes(lua_State* L, std::uint64_t per_call) {
  auto body = [per_call](lua_State* S) -> int {
    lua_pushinteger(S, kBytesOnly);
    lua_pushinteger(S, static_cast<lua_Integer>(per_call));
    lua_pushcclosure(S, charged_call, 3);
    return 1;
  };
  return lua::protect(L, 1, 1, body);
}

bool charged_by_bytes(lua_State* L, int index) {
  return lua_tocfunction(L, index) == charged_call;
}

}  // namespace orrvik_core::script::sandbox
