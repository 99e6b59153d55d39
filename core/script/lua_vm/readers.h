// The readers every runtime `game` function shares, one copy each: player ids, the
// `domain` field, 64-bit handles, materials by number or id, the block id of a material,
// 32 bytes as hex text, the block position argument, and the `nil, reason` answer.
// They run on the thread executing Lua, touch no service slot and change no state.
// Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/uuid.h"
#include "core/script/lua_bind.h"
#include "core/world/coords.h"
#include "core/world/material.h"

namespace orrvik_core::script::lua_vm {

/// The player the value at `index` spells as 64 hex digits, either case (a number is
/// read as its text). Errors: "{what} takes a player UUID in hex, as a hook event reports
/// one"; a value that is not text: the binding's argument error for argument `index` of
/// `what`.
[[nodiscard]] lua::Result<identity::PlayerUuid> player_of(lua_State* L, int index,
                                                          std::string_view what);

/// The `domain` field of the table at `table`: "overworld" when absent, nil or empty,
/// else the text unchanged (whether such a domain exists is the service's to decide).
/// Errors: the field's conversion error, as an argument error of `function` at `position`.
[[nodiscard]] lua::Result<std::string> domain_of(lua_State* L, int table, std::string_view function,
                                                 int position);

/// The 64 bits of the value at `index`, which `name` names in errors ("an entity id"): an
/// integer's bits unchanged (-1 is all bits set); a float in [0, 2^64) that converts to an
/// integer and back to the very same bits, that integer.
/// Errors: "{name} must be a whole number, not {float}" for a float in that range that
/// does not come back (a fraction, or -0); "{name} must be an integer, not {kind}" for
/// anything else ("number" for a float out of range or NaN; strings are not coerced).
[[nodiscard]] lua::Result<std::uint64_t> bits_from_lua(lua_State* L, int index,
                                                       std::string_view name);

/// The optional `player` field of the spec table at `table`: none when absent, else a
/// player id of 64 hex digits. `function` names the caller in the error.
/// Errors: "{function}: `player` is a player's UUID in hex, not `{text}`"; a value that is
/// not text: the field's conversion error.
[[nodiscard]] lua::Result<std::optional<identity::PlayerUuid>> player_field(
    lua_State* L, int table, std::string_view function);

/// Field `key` of the spec table at `spec` as { x, y, z }, each axis a required number,
/// read in that order. Errors: "`{key}`: expected a table, got {type}"; "`{key}.{axis}`:
/// {conversion}" for the first axis that does not read.
[[nodiscard]] lua::Result<std::array<double, 3>> position_in(lua_State* L, int spec,
                                                             std::string_view key);

/// The names as ["a", "b", ...], the list that unknown-field errors show.
std::string quoted_list(std::span<const std::string_view> names);

/// The optional `entity` field of the spec table at `table`: none for nil, else
/// `bits_from_lua` under "an entity id". Errors: those of `bits_from_lua`.
[[nodiscard]] lua::Result<std::optional<std::uint64_t>> entity_id_in(lua_State* L, int table);

/// The material the value at `index` names: an integer 0..65535 is the id (registered or
/// not); a string is looked up unchanged among the registered ids (`orrvik.blocks`).
/// Errors: "material id {n} is out of range", "no block registered with id `{s}`",
/// "material must be a block id or a numeric material, got {kind}".
[[nodiscard]] lua::Result<MaterialId> material_of(lua_State* L, int index);

/// The material registered under exactly `id` (a block or an item) in `orrvik.blocks`.
/// Errors: "no block registered with id `{id}`"; an entry that is not a material id.
[[nodiscard]] lua::Result<MaterialId> registered_material(lua_State* L, std::string_view id);

/// The first id of `orrvik.blocks`, in the table's own walk, whose material is `material`;
/// none when no id carries it. No reverse index: every call walks the table.
/// Errors: an entry that does not read as (text, material id): the binding's conversion.
[[nodiscard]] lua::Result<std::optional<std::string>> block_name_of(lua_State* L,
                                                                    MaterialId material);

/// 32 bytes as 64 lower-case hex digits in byte order (the text `PlayerUuid::to_hex`
/// writes; also content hashes).
std::string hex_bytes(const std::array<std::uint8_t, 32>& bytes);

/// Pushes nil and `reason`, the two values of a request the world declines; answers 2.
/// Errors: the allocator's refusal (nothing pushed).
[[nodiscard]] lua::Result<int> refusal(lua_State* L, std::string_view reason);

/// `x`, `y`, `z` of the table argument at `position` of `function`, read in that order as
/// signed 32-bit integers; the `domain` field is not read. Errors: as
/// `block_position_argument`'s.
[[nodiscard]] lua::Result<BlockPos> block_fields_argument(lua_State* L, int position,
                                                          std::string_view function);

/// The block position argument at `position` of `function`: a table whose `x`, `y`, `z`
/// are read in that order as signed 32-bit integers, then its `domain` (`domain_of`).
/// Errors: the binding's argument error for a value that is not a table, or naming the
/// field that does not convert.
[[nodiscard]] lua::Result<std::pair<std::string, BlockPos>> block_position_argument(
    lua_State* L, int position, std::string_view function);

/// Field `key` of the table argument at `position` of `function` as a signed 32-bit
/// integer, required. Errors: the binding's argument error naming the field.
[[nodiscard]] lua::Result<std::int32_t> required_i32_field(lua_State* L, int table,
                                                           std::string_view key,
                                                           std::string_view function, int position);

/// A conversion failure of field `key` of argument `position` of `function` as the
/// binding's argument error, keeping the failure's status.
std::unexpected<lua::Failure> argument_field_error(std::string_view function, int position,
                                                   std::string_view key,
                                                   const lua::Failure& failure);

}  // namespace orrvik_core::script::lua_vm
