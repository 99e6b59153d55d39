/*
 * Turns values on a Lua stack into typed C++ values and reports a bad one as a lua::Failure whose
 * text says what was wrong. A field reader pushes the field, converts it and pops it before acting
 * on the outcome, so a failed conversion leaves the stack level. Small readers build larger ones:
 * a block position is three required integers plus a domain, and an entity id goes through the
 * general 64-bit reader. One registry table serves material lookups both ways, by key from id to
 * material and by a walk back.
 */
#include "core/script/lua_vm/readers.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>

#include "core/base/float_text.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/registry_keys.h"

namespace orrvik_core::script::lua_vm {

std::unexpected<lua::Failure> argument_field_error(std::string_view function, int position,
                                                   std::string_view key,
                                                   const lua::Failure& failure) {
  return std::unexpected(
      lua::Failure{failure.status,
                   argument_text(function, position, fmt::format("`{}`: {}", key, failure.text))});
}

// The popped value is not needed to build the error, so one pop serves both outcomes.
lua::Result<std::int32_t> required_i32_field(lua_State* L, int table, std::string_view key,
                                             std::string_view function, int position) {
  ORRVIK_TRY(push_field(L, table, key));
  auto value = lua::to_integer<std::int32_t>(L, -1);
  lua_pop(L, 1);
  if (!value) return argument_field_error(function, position, key, value.error());
  return *value;
}

// `index` is also printed as the argument number, so pass the argument's positive position, not a
// relative index such as -1.
lua::Result<identity::PlayerUuid> player_of(lua_State* L, int index, std::string_view what) {
  auto text = lua::to_text(L, index);
  if (!text) return lua::fail(argument_text(what, index, text.error().text));
  auto player = identity::PlayerUuid::from_hex(*text);
  if (!player)
    return lua::fail(
        fmt::format("{} takes a player UUID in hex, as a hook event reports one", what));
  return *player;
}

lua::Result<std::string> domain_of(lua_State* L, int table, std::string_view function,
                                   int position) {
  // An absent field still occupies a stack slot, hence the pop on this path too.
  if (!ORRVIK_TRY(push_field(L, table, "domain"))) {
    lua_pop(L, 1);
    return std::string("overworld");
  }
  auto text = lua::to_text(L, -1);
  lua_pop(L, 1);
  if (!text) return argument_field_error(function, position, "domain", text.error());
  return text->empty() ? std::string("overworld") : *std::move(text);
}

lua::Result<std::uint64_t> bits_from_lua(lua_State* L, int index, std::string_view name) {
  // Tested first because lua_type reports integers and floats alike as numbers, and a trip through
  // double would lose low bits above 2^53.
  if (lua_isinteger(L, index)) return static_cast<std::uint64_t>(lua_tointeger(L, index));
  if (lua_type(L, index) != LUA_TNUMBER)
    return lua::fail(fmt::format("{} must be an integer, not {}", name, lua::type_name(L, index)));
  const double v = static_cast<double>(lua_tonumber(L, index));
  // NaN fails both comparisons.
  if (!(v >= 0 && v < 0x1p64))
    return lua::fail(fmt::format("{} must be an integer, not number", name));
  // The trip through the integer must give the same bits back: a fraction does not, and
  // neither does -0, which comes back as +0.
  const auto whole = static_cast<std::uint64_t>(v);
  // Bits are compared because == would accept -0.0 as equal to 0.0. For example, 3.0 comes back
  // identical and yields 3, while 2.5 comes back as 2.0 and is refused.
  if (std::bit_cast<std::uint64_t>(static_cast<double>(whole)) != std::bit_cast<std::uint64_t>(v))
    return lua::fail(fmt::format("{} must be a whole number, not {}", name, float_text(v)));
  return whole;
}

// Reads the type from the top of the stack, so call it before popping the offending value.
std::unexpected<lua::Failure> not_a_table(lua_State* L, std::string_view key) {
  return field_error(key, lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}",
                                                               lua::type_name(L, -1))});
}

lua::Result<std::array<double, 3>> position_in(lua_State* L, int spec, std::string_view key) {
  ORRVIK_TRY(push_field(L, spec, key));
  if (!lua_istable(L, -1)) {
    auto refused = not_a_table(L, key);
    lua_pop(L, 1);
    return refused;
  }
  // An absolute index keeps naming the nested table while each axis is pushed above it.
  const int pos = lua_gettop(L);
  std::array<double, 3> out{};
  constexpr std::string_view kAxes[] = {"x", "y", "z"};
  for (std::size_t i = 0; i < out.size(); ++i) {
    ORRVIK_TRY(push_field(L, pos, kAxes[i]));
    auto coordinate = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!coordinate) {
      // The coordinate is already gone; this drops the nested table.
      lua_pop(L, 1);
      return field_error(fmt::format("{}.{}", key, kAxes[i]), coordinate.error());
    }
    out[i] = *coordinate;
  }
  lua_pop(L, 1);
  return out;
}

std::string quoted_list(std::span<const std::string_view> names) {
  std::string list = "[";
  for (std::size_t i = 0; i < names.size(); ++i)
    list += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", names[i]);
  return list + "]";
}

lua::Result<std::optional<identity::PlayerUuid>> player_field(lua_State* L, int table,
                                                              std::string_view function) {
  auto text = ORRVIK_TRY(optional_text(L, table, "player"));
  if (!text) return std::nullopt;
  auto player = identity::PlayerUuid::from_hex(*text);
  if (!player)
    return lua::fail(
        fmt::format("{}: `player` is a player's UUID in hex, not `{}`", function, *text));
  return *player;
}

lua::Result<std::optional<std::uint64_t>> entity_id_in(lua_State* L, int table) {
  // A relative index would name a different slot once anything is pushed.
  table = lua_absindex(L, table);
  if (!ORRVIK_TRY(push_field(L, table, "entity"))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto id = bits_from_lua(L, -1, "an entity id");
  lua_pop(L, 1);
  if (!id) return std::unexpected(std::move(id).error());
  return *id;
}

lua::Result<MaterialId> material_of(lua_State* L, int index) {
  if (lua_isinteger(L, index)) {
    const lua_Integer id = lua_tointeger(L, index);
    // Checked before narrowing, so -1 and 65536 are refused instead of being cast to some other
    // material.
    if (id < 0 || id > 65535) return lua::fail(fmt::format("material id {} is out of range", id));
    return static_cast<MaterialId>(id);
  }
  // lua_isstring would also accept numbers. This way a float such as 3.0 is refused, while the
  // string "5" is looked up as a name.
  if (lua_type(L, index) != LUA_TSTRING)
    return lua::fail(fmt::format("material must be a block id or a numeric material, got {}",
                                 lua::type_name(L, index)));
  std::size_t size = 0;
  const char* data = lua_tolstring(L, index, &size);
  // The view borrows Lua's own bytes, which stay valid because the string remains on the stack
  // during the lookup.
  return registered_material(L, std::string_view(data, size));
}

lua::Result<MaterialId> registered_material(lua_State* L, std::string_view id) {
  ORRVIK_TRY(lua::get_registry(L, vm::kBlocksKey));
  if (auto entry = lua::get_field(L, -1, id); !entry) {
    lua_pop(L, 1);
    return std::unexpected(entry.error());
  }
  // Nil gets its own message, so an unknown id is told apart from an entry that holds something
  // other than a material.
  auto material =
      lua_isnil(L, -1)
          ? lua::Result<MaterialId>(lua::fail(fmt::format("no block registered with id `{}`", id)))
          : lua::to_integer<MaterialId>(L, -1);
  lua_pop(L, 2);
  return material;
}

// A malformed entry fails the call only if the walk meets it before a match. When several ids
// share a material, which one is returned depends on Lua's unspecified table order.
lua::Result<std::optional<std::string>> block_name_of(lua_State* L, MaterialId material) {
  const int top = lua_gettop(L);
  ORRVIK_TRY(lua::get_registry(L, vm::kBlocksKey));
  if (!lua_istable(L, -1)) {
    lua_settop(L, top);
    return std::nullopt;
  }
  const int blocks = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, blocks) != 0) {
    // Keys are read as they are: converting a key in place would break the walk.
    if (lua_type(L, -2) != LUA_TSTRING) {
      // The message is built before the stack is reset, since it reads the key's type from there.
      auto failure = lua::fail(fmt::format("expected a string, got {}", lua::type_name(L, -2)));
      lua_settop(L, top);
      return failure;
    }
    auto value = lua::to_integer<MaterialId>(L, -1);
    if (!value) {
      lua_settop(L, top);
      return std::unexpected(std::move(value).error());
    }
    // Drops the value but leaves the key, which lua_next needs to find the next entry.
    lua_pop(L, 1);
    if (*value == material) {
      std::size_t size = 0;
      const char* key = lua_tolstring(L, -1, &size);
      // Copied before the reset, because Lua guarantees the key's pointer only while the string is
      // on the stack.
      std::string id(key, size);
      lua_settop(L, top);
      return std::optional<std::string>(std::move(id));
    }
  }
  lua_settop(L, top);
  return std::nullopt;
}

std::string hex_bytes(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half of each byte comes first: 0xA5 becomes "a5".
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return text;
}

lua::Result<int> refusal(lua_State* L, std::string_view reason) {
  if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushnil(L);
  if (auto pushed = lua::push_text(L, reason); !pushed) {
    // Takes the nil back off, so a failed push leaves nothing behind.
    lua_pop(L, 1);
    return std::unexpected(std::move(pushed).error());
  }
  return 2;
}

lua::Result<BlockPos> block_fields_argument(lua_State* L, int position, std::string_view function) {
  // Checked first, so the field reads below index a table.
  ORRVIK_TRY(table_argument(L, position, function));
  BlockPos pos;
  pos.x = ORRVIK_TRY(required_i32_field(L, position, "x", function, position));
  pos.y = ORRVIK_TRY(required_i32_field(L, position, "y", function, position));
  pos.z = ORRVIK_TRY(required_i32_field(L, position, "z", function, position));
  return pos;
}

lua::Result<std::pair<std::string, BlockPos>> block_position_argument(lua_State* L, int position,
                                                                      std::string_view function) {
  // Coordinates are read before the domain, so when both are wrong the coordinate is the one
  // reported.
  const BlockPos pos = ORRVIK_TRY(block_fields_argument(L, position, function));
  std::string domain = ORRVIK_TRY(domain_of(L, position, function, position));
  return std::pair(std::move(domain), pos);
}

}  // namespace orrvik_core::script::lua_vm
