// Argument readers of the world-generation API: its integer rule (floats truncate toward
// zero), 64-bit seeds read from Lua values, whole numbers, and the chunk position table
// a generator receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/coords.h"
#include "core/script/lua_bind.h"

namespace orrvik_core::script::lua_vm {

/// "bad argument #{position} to '{qualified}' ({text})".
std::string argument_text(std::string_view qualified, int position, std::string_view text);

/// An integer of type `T` by the generation API's rule: a Lua integer in range as it is,
/// a float strictly between (minimum - 1) and (maximum + 1) truncated toward zero, a
/// string that Lua reads as such a number. Errors: the conversion's text.
template <class T>
[[nodiscard]] lua::Result<T> gen_integer(lua_State* L, int index);

/// The seed under `key` of the table at `table`, read as Lua code reads it (a
/// metamethod's error passes on): nil gives 0, anything else `bits_from_lua` "a seed".
[[nodiscard]] lua::Result<std::uint64_t> seed_in(lua_State* L, int table, std::string_view key);

/// Lua's own integer conversion of the value at `index` (an integer, a float with an
/// exact integer value, a string holding one); none for anything else. Never raises.
std::optional<std::int64_t> whole_number(lua_State* L, int index);

/// `pos.x`, `pos.y`, `pos.z` of the table at `table`, read in that order as signed 32-bit
/// integers; `function` names the caller in errors.
/// Errors: "{function}: `pos.{key}` {conversion text}" for the first that fails, or the
/// error a metamethod raised.
[[nodiscard]] lua::Result<ChunkPos> chunk_pos_in(lua_State* L, int table, std::string_view function);

/// Argument `position` of a method as an integer of type `T` by the generation rule.
/// Errors: the binding's argument error naming the method and the position.
template <class T>
[[nodiscard]] lua::Result<T> integer_arg(lua_State* L, int position, std::string_view qualified) {
  auto value = gen_integer<T>(L, position);
  if (!value) return lua::fail(argument_text(qualified, position, value.error().text));
  return *value;
}

/// Argument `position` of a method as a number, as f32. Errors: as `integer_arg`.
[[nodiscard]] lua::Result<float> number_arg(lua_State* L, int position, std::string_view qualified);

/// Fails with the binding's argument error unless the value at `position` is a table.
[[nodiscard]] lua::Result<void> table_argument(lua_State* L, int position,
                                               std::string_view function);

}  // namespace orrvik_core::script::lua_vm
