/*
 * Turns values on the Lua stack into the C++ numbers and chunk positions the generation functions
 * work with, or into error text when they do not fit. `gen_integer` is the shared rule:
 * `chunk_pos_in` applies it to each coordinate, while `seed_in` and `whole_number` convert by
 * rules of their own. Failures come back as results for the caller to pass on, and a fetched or
 * converted value is popped before the result is returned.
 */
#include "core/script/lua_vm/gen_args.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/base/float_text.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/readers.h"

namespace orrvik_core::script::lua_vm {

template <class T>
lua::Result<T> gen_integer(lua_State* L, int index) {
  const int type = lua_type(L, index);
  if (type != LUA_TNUMBER && type != LUA_TSTRING)
    return lua::fail(fmt::format("expected an integer, got {}", lua::type_name(L, index)));
  int at = lua_absindex(L, index);
  // `lua_isinteger` is false for a string even when it reads as a number, so the string is first
  // converted into a real number value in a new stack slot. `at` then points there, and the slot
  // is popped once its value has been read.
  if (type == LUA_TSTRING) {
    if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
    if (lua_stringtonumber(L, lua_tostring(L, at)) == 0)
      return lua::fail(fmt::format("expected an integer, got string \"{}\"", lua_tostring(L, at)));
    at = lua_gettop(L);
  }
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  const bool is_integer = lua_isinteger(L, at);
  const lua_Integer integer = is_integer ? lua_tointeger(L, at) : 0;
  const double number = static_cast<double>(lua_tonumber(L, at));
  if (type == LUA_TSTRING) lua_pop(L, 1);
  // For `std::uint8_t`, 255.9 and -0.5 pass and become 255 and 0, while 256.0 and -1.0 are
  // refused. NaN fails both comparisons, so it is refused too.
  const long double value = is_integer ? static_cast<long double>(integer) : number;
  // Long double holds every 64-bit bound exactly, so the open interval is exact too.
  const bool fits = is_integer ? value >= lo && value <= hi
                               : value > static_cast<long double>(lo) - 1 &&
                                     value < static_cast<long double>(hi) + 1;
  if (!fits) {
    const std::string shown = is_integer ? std::to_string(integer) : float_text(number);
    return lua::fail(fmt::format("{} does not fit in {}..{}", shown, lo, hi));
  }
  return static_cast<T>(is_integer ? integer : static_cast<long double>(std::trunc(number)));
}

// The template's body is visible only here, so a further `T` needs its own line or its callers
// will not link.
template lua::Result<std::uint8_t> gen_integer<std::uint8_t>(lua_State*, int);
template lua::Result<std::uint16_t> gen_integer<std::uint16_t>(lua_State*, int);
template lua::Result<std::int32_t> gen_integer<std::int32_t>(lua_State*, int);
template lua::Result<std::uint32_t> gen_integer<std::uint32_t>(lua_State*, int);
template lua::Result<std::int64_t> gen_integer<std::int64_t>(lua_State*, int);
template lua::Result<std::uint64_t> gen_integer<std::uint64_t>(lua_State*, int);

lua::Result<std::uint64_t> seed_in(lua_State* L, int table, std::string_view key) {
  if (auto read = lua::index_field(L, table, key); !read) return std::unexpected(read.error());
  auto seed = lua_isnil(L, -1) ? lua::Result<std::uint64_t>(0) : bits_from_lua(L, -1, "a seed");
  lua_pop(L, 1);
  return seed;
}

std::optional<std::int64_t> whole_number(lua_State* L, int index) {
  int is_number = 0;
  const lua_Integer value = lua_tointegerx(L, index, &is_number);
  // The flag decides, since 0 is also a valid value: 3.0 gives 3, while 3.5 gives none.
  if (is_number == 0) return std::nullopt;
  return value;
}

lua::Result<ChunkPos> chunk_pos_in(lua_State* L, int table, std::string_view function) {
  // Made absolute because each field pushed below would shift a negative index.
  table = lua_absindex(L, table);
  std::int32_t xyz[3] = {};
  const char* keys[3] = {"x", "y", "z"};
  for (int i = 0; i < 3; ++i) {
    if (auto read = lua::index_field(L, table, keys[i]); !read) return std::unexpected(read.error());
    auto value = gen_integer<std::int32_t>(L, -1);
    // Popped before the check, so a bad coordinate leaves nothing on the stack.
    lua_pop(L, 1);
    if (!value) return lua::fail(fmt::format("{}: `pos.{}` {}", function, keys[i], value.error().text));
    xyz[i] = *value;
  }
  return ChunkPos{xyz[0], xyz[1], xyz[2]};
}

std::string argument_text(std::string_view qualified, int position, std::string_view text) {
  return lua::argument_error(qualified, position, text);
}

lua::Result<float> number_arg(lua_State* L, int position, std::string_view qualified) {
  auto value = lua::to_number(L, position);
  if (!value) return lua::fail(lua::argument_error(qualified, position, value.error().text));
  return static_cast<float>(*value);
}

lua::Result<void> table_argument(lua_State* L, int position, std::string_view function) {
  if (lua_istable(L, position)) return {};
  return lua::fail(lua::argument_error(
      function, position, fmt::format("expected a table, got {}", lua::type_name(L, position))));
}

}  // namespace orrvik_core::script::lua_vm
