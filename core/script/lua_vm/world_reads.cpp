// `game.get_block`, `game.get_light` and `game.surface_at`: what a block holds, the light
// stored at it and the top of a column, read from the resident world without loading
// anything; with the block position and domain readers the world functions share.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/light/source.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/sight_access.h"

namespace orrvik_core::script::lua_vm {
namespace {

using ReaderSightSlot = ServiceSlot<sight::Access>;
using ReaderLightSlot = ServiceSlot<light::LightSource>;

// Blocks `surface_at` examines when the query names no depth.
constexpr std::uint32_t kSurfaceDepth = 64;
// The occupancy of a whole block.
constexpr std::uint32_t kWholeMask = 0x7FFFFFF;

// Field `key` as an integer of type `T`; none for nil. Errors: `reader_field_error`'s.
template <class T>
lua::Result<std::optional<T>> reader_integer(lua_State* L, int table, std::string_view key,
                                             std::string_view function, int position) {
  // A nil field still occupies a slot, so it is popped here before returning none.
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto value = lua::to_integer<T>(L, -1);
  lua_pop(L, 1);
  // The error names the function, the argument position and the field, so a script author can tell
  // which value was refused.
  if (!value) return argument_field_error(function, position, key, value.error());
  return *value;
}

// Field `key` as a Lua truth value (nil and false are false).
lua::Result<bool> reader_flag(lua_State* L, int table, std::string_view key) {
  // Whether the field was nil is ignored, since the pushed nil already reads as false.
  ORRVIK_TRY(push_field(L, table, key));
  const bool on = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  return on;
}

// Gives a table for a block that could be read and nil for one that could not. A uniform block
// answers with `material`, a mixed one with `cells`; both carry `occupancy`, so a script can test
// the filled cells without knowing which kind it got.
lua::Result<int> read_block(lua_State* L, const ReaderSightSlot& slot) {
  // Drops extra arguments and turns a missing one into nil, so index 1 exists for the readers
  // below.
  lua_settop(L, 1);
  const auto [domain, pos] = ORRVIK_TRY(block_position_argument(L, 1, "get_block"));
  // The callback just fetches the reading; the Lua tables are built after it has returned. An
  // empty result is a failure of the slot itself and becomes an error, while a missing world is a
  // normal reading that ends as nil.
  const auto reading = with_slot(slot, [&](sight::Access* sight) -> sight::Reading {
    if (sight == nullptr) return sight::reading::NoWorld{};
    return sight->block_at(domain, pos);
  });
  if (!reading) return lua::fail(std::string(kLeasePoisoned));
  if (const auto* block = std::get_if<sight::reading::Block>(&*reading)) {
    ORRVIK_TRY(lua::new_table(L, 0, 2));
    ORRVIK_TRY(set_integer_field(L, -1, "material", block->material));
    ORRVIK_TRY(set_integer_field(L, -1, "occupancy", block->occupancy));
    return 1;
  }
  if (const auto* mixed = std::get_if<sight::reading::Mixed>(&*reading)) {
    // A mixed block's mask is derived from its cells: non-zero ids at indices 0 and 4 alone give
    // 0x11.
    std::uint32_t occupancy = 0;
    for (std::size_t i = 0; i < mixed->cells.size(); ++i)
      if (mixed->cells[i] != 0) occupancy |= 1u << i;
    ORRVIK_TRY(lua::new_table(L, 0, 2));
    ORRVIK_TRY(cells_table(L, std::span<const MaterialId>(mixed->cells)));
    // The cells table lies on top of the result, which is therefore at -2 here and back at -1 for
    // the next line.
    ORRVIK_TRY(lua::set_field(L, -2, "cells"));
    ORRVIK_TRY(set_integer_field(L, -1, "occupancy", occupancy));
    return 1;
  }
  lua_pushnil(L);  // not resident, or no world
  return 1;
}

// The light at a block is one 16-bit word holding four 4-bit levels, unpacked here into a table
// with each level from 0 to 15.
lua::Result<int> read_light(lua_State* L, const ReaderLightSlot& slot) {
  lua_settop(L, 1);
  const auto [domain, pos] = ORRVIK_TRY(block_position_argument(L, 1, "get_light"));
  const auto word = with_slot(slot, [&](light::LightSource* source) -> std::uint16_t {
    // No light source reads as 0, so the script gets a table of four zeros, not the nil that
    // `get_block` gives without a world.
    return source == nullptr ? 0 : source->light_at(domain, pos);
  });
  if (!word) return lua::fail(std::string(kLightPoisoned));
  ORRVIK_TRY(lua::new_table(L, 0, 4));
  // Traced for 0xF2A7: `sun` is 15, `r` 2, `g` 10 and `b` 7. The top level needs no mask, as
  // nothing lies above it in 16 bits.
  ORRVIK_TRY(set_integer_field(L, -1, "sun", *word >> 12));
  ORRVIK_TRY(set_integer_field(L, -1, "r", (*word >> 8) & 15));
  ORRVIK_TRY(set_integer_field(L, -1, "g", (*word >> 4) & 15));
  ORRVIK_TRY(set_integer_field(L, -1, "b", *word & 15));
  return 1;
}

// Arguments are read and checked in full before the world is asked, so a malformed query is an
// error even when no world is present.
lua::Result<int> read_surface(lua_State* L, const ReaderSightSlot& slot) {
  constexpr std::string_view kName = "surface_at";
  lua_settop(L, 1);
  ORRVIK_TRY(table_argument(L, 1, kName));
  const std::int32_t x = ORRVIK_TRY(required_i32_field(L, 1, "x", kName, 1));
  const std::int32_t z = ORRVIK_TRY(required_i32_field(L, 1, "z", kName, 1));
  const std::int32_t from = ORRVIK_TRY(required_i32_field(L, 1, "from", kName, 1));
  // The default replaces just an absent depth; an explicit 0 is passed on as 0.
  const std::uint32_t depth =
      ORRVIK_TRY(reader_integer<std::uint32_t>(L, 1, "depth", kName, 1)).value_or(kSurfaceDepth);
  const bool skip_passable = ORRVIK_TRY(reader_flag(L, 1, "skip_passable"));
  const bool skip_fluid = ORRVIK_TRY(reader_flag(L, 1, "skip_fluid"));
  const std::string domain = ORRVIK_TRY(domain_of(L, 1, kName, 1));
  // Two optionals are nested here. The outer one is empty when the slot failed, which raises an
  // error; the inner one is empty when there is no world or no surface was found, which gives nil.
  const auto surface = with_slot(slot, [&](sight::Access* sight) -> std::optional<sight::Surface> {
    if (sight == nullptr) return std::nullopt;
    return sight->surface_at(domain, x, z, from, depth, skip_passable, skip_fluid);
  });
  if (!surface) return lua::fail(std::string(kLeasePoisoned));
  if (!*surface) {
    lua_pushnil(L);
    return 1;
  }
  const sight::Surface& found = **surface;
  const bool fluid = found.kind == sight::Surface::Kind::Fluid;
  // The size hint matches the fields set below: three for a solid surface, plus `fluid` and
  // `volume` for a fluid one.
  ORRVIK_TRY(lua::new_table(L, 0, fluid ? 5 : 3));
  ORRVIK_TRY(set_integer_field(L, -1, "y", found.y));
  // For a fluid, `material` and `occupancy` are still set, as 0, so both fields exist in either
  // kind of answer.
  ORRVIK_TRY(set_integer_field(L, -1, "material", fluid ? 0 : found.material));
  ORRVIK_TRY(set_integer_field(L, -1, "occupancy", fluid ? 0 : found.occupancy));
  if (fluid) {
    // The low five bits are the volume and the bits above them the fluid: 0x4A gives fluid 2 and
    // volume 10.
    ORRVIK_TRY(set_integer_field(L, -1, "fluid", found.fluid >> 5));
    ORRVIK_TRY(set_integer_field(L, -1, "volume", found.fluid & 31));
  }
  return 1;
}

}  // namespace

// Reads `x`, `y` and `z` in that order and stops at the first that is not a number, naming that
// axis in the error. The values stay doubles; no rounding to a block happens here.
lua::Result<std::array<double, 3>> point_argument(lua_State* L, int position,
                                                  std::string_view function) {
  ORRVIK_TRY(table_argument(L, position, function));
  std::array<double, 3> point{};
  constexpr std::string_view kAxes[] = {"x", "y", "z"};
  for (std::size_t i = 0; i < point.size(); ++i) {
    ORRVIK_TRY(push_field(L, position, kAxes[i]));
    auto value = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!value) return argument_field_error(function, position, kAxes[i], value.error());
    point[i] = *value;
  }
  return point;
}

// The slot is copied into the closure, so the registered function keeps no reference to `vm`. What
// the slot holds is looked up at each call through `with_slot`, not fixed at registration.
lua::Result<void> block_reader(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "get_block",
                        [held = vm.slots().sight](lua_State* S) { return read_block(S, held); });
}

lua::Result<void> light_reader(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "get_light",
                        [held = vm.slots().light](lua_State* S) { return read_light(S, held); });
}

// Shares the sight slot with `get_block`, so a failed slot makes both functions raise the same
// error.
lua::Result<void> surface_reader(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "surface_at",
                        [held = vm.slots().sight](lua_State* S) { return read_surface(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
