/*
 * Gives Lua a seeded random stream as a handle with methods. `rng_stream` checks its table and
 * name, reads a chunk position and a seed from the table, and pushes a handle holding a generator
 * built from the three. Later method calls borrow that handle and draw from the generator inside
 * it, and bad arguments come back as error results.
 */
#include "core/script/lua_vm/stream_handle.h"

#include <array>

#include "core/script/lua_vm/gen_args.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::lua_vm {
namespace {

constexpr std::string_view kFunction = "rng_stream";

lua::Result<int> below(lua_State* L, const lua::MethodCall& call) {
  auto self = lua::borrow<StreamHandle>(L, 1, StreamHandle::type(), call, true);
  if (!self) return std::unexpected(std::move(self).error());
  auto bound = gen_integer<std::uint64_t>(L, 2);
  if (!bound) return lua::fail(lua::argument_error(call.qualified, 2, bound.error().text));
  // A draw of 2^63 - 1 still fits a Lua integer; 2^63 would turn negative in the cast, so it is
  // pushed as the float 9223372036854775808.0 instead.
  const std::uint64_t drawn = (*self)->rng.below(*bound);
  // Above the integers Lua can hold the draw crosses as the nearest float.
  if (drawn < (std::uint64_t{1} << 63)) lua_pushinteger(L, static_cast<lua_Integer>(drawn));
  else lua_pushnumber(L, static_cast<lua_Number>(drawn));
  return 1;
}

lua::Result<int> next_bool(lua_State* L, const lua::MethodCall& call) {
  auto self = lua::borrow<StreamHandle>(L, 1, StreamHandle::type(), call, true);
  if (!self) return std::unexpected(std::move(self).error());
  lua_pushboolean(L, (*self)->rng.next_bool() ? 1 : 0);
  return 1;
}

constexpr std::array<lua::Method, 2> kStreamMethods = {{{"below", below}, {"next_bool", next_bool}}};

}  // namespace

// Pushing and borrowing both go through this one static object, so they agree on the handle's type
// and method table.
const lua::HandleType& StreamHandle::type() {
  static constexpr lua::HandleType kType = lua::handle_type<StreamHandle>("StreamHandle", kStreamMethods);
  return kType;
}

// All inputs are checked before the handle is made, so a failed call pushes no handle.
lua::Result<int> rng_stream(lua_State* L) {
  if (auto is_table = table_argument(L, 1, kFunction); !is_table)
    return std::unexpected(is_table.error());
  auto name = lua::to_text(L, 2);
  if (!name) return lua::fail(lua::argument_error(kFunction, 2, name.error().text));
  if (unicode::first_invalid_utf8(*name))
    return lua::fail(lua::argument_error(kFunction, 2, "the name is not valid UTF-8"));
  auto pos = chunk_pos_in(L, 1, kFunction);
  if (!pos) return std::unexpected(std::move(pos).error());
  auto seed = seed_in(L, 1, "seed");
  if (!seed) return std::unexpected(std::move(seed).error());
  // The label is the name as the mod gave it: two mods naming one stream share it.
  auto pushed = lua::push_handle(L, StreamHandle::type(),
                                 StreamHandle{detgen::StreamRng(*seed, *pos, *name)});
  if (!pushed) return std::unexpected(std::move(pushed).error());
  return 1;
}

}  // namespace orrvik_core::script::lua_vm
