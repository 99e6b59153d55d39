// `game.set_clouds`: the cloud amounts one player is under and the coarse map laid over
// the world, as standing values. Unlike the other weather functions it refuses names
// outside its two field lists; the map is read, and refused, before the top level.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/float_text.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/registration.h"
#include "core/script/lua_vm/weather.h"

namespace orrvik_core::script::lua_vm {
namespace {

constexpr std::array<std::string_view, 8> kCloudFields{
    "cover", "darkness",      "base",        "ease_ticks",
    "map",   "stratocumulus", "altocumulus", "cumulonimbus"};
constexpr std::array<std::string_view, 8> kCloudMapFields{
    "origin", "cell", "size", "cover", "darkness", "stratocumulus", "altocumulus", "cumulonimbus"};

// A share 0..1 as a byte of 255ths, the half going up; a value that is not finite is 0.
std::uint8_t share_byte(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::uint8_t>(std::floor(std::clamp(v, 0.0, 1.0) * 255.0 + 0.5));
}

// Field `key` of the table at `table`, which must be a table; pushed. Errors: a missing or
// mistyped field's conversion, naming it as `shown`.
lua::Result<int> required_table(lua_State* L, int table, std::string_view key,
                                std::string_view shown) {
  ORRVIK_TRY(push_field(L, table, key));
  if (!lua_istable(L, -1)) return not_a_table(L, shown);
  return lua_gettop(L);
}

// Field `key` of `table`, a number, required. Errors: its conversion naming `shown`.
lua::Result<double> required_number(lua_State* L, int table, std::string_view key,
                                    std::string_view shown) {
  ORRVIK_TRY(push_field(L, table, key));
  auto value = lua::to_number(L, -1);
  lua_pop(L, 1);
  if (!value) return field_error(shown, value.error());
  return *value;
}

// The list of shares in `map.{name}` as bytes: exactly `size` × `size` of them (raw
// length and reads). `optional` lets nil give an empty list.
lua::Result<std::vector<std::uint8_t>> share_list(lua_State* L, int map, std::string_view name,
                                                  std::uint8_t size, bool optional) {
  const std::string shown = fmt::format("map.{}", name);
  if (optional) {
    const bool given = ORRVIK_TRY(push_field(L, map, name));
    lua_pop(L, 1);
    if (!given) return std::vector<std::uint8_t>{};
  }
  const int list = ORRVIK_TRY(required_table(L, map, name, shown));
  const std::size_t wanted = std::size_t{size} * size;
  const lua_Unsigned held = lua_rawlen(L, list);
  if (held != wanted)
    return lua::fail(
        fmt::format("set_clouds: `map.{}` holds {} values for a {} x {} grid, which wants {}", name,
                    held, size, size, wanted));
  std::vector<std::uint8_t> bytes(wanted);
  for (std::size_t i = 0; i < wanted; ++i) {
    lua_rawgeti(L, list, static_cast<lua_Integer>(i + 1));
    auto value = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!value) return field_error(fmt::format("{}[{}]", shown, i + 1), value.error());
    bytes[i] = share_byte(*value);
  }
  lua_pop(L, 1);
  return bytes;
}

// The `map` table at `map` (`cloud_map_of`); none when it cannot be laid over the world.
lua::Result<std::optional<atmosphere::CloudMap>> cloud_map_of(lua_State* L, int map) {
  if (auto unknown = registration::unknown_key(L, map, kCloudMapFields))
    return lua::fail(fmt::format("set_clouds: unknown field `{}` in `map`. The fields are {}.",
                                 *unknown, quoted_list(kCloudMapFields)));
  atmosphere::CloudMap cloud_map;
  const int origin = ORRVIK_TRY(required_table(L, map, "origin", "map.origin"));
  ORRVIK_TRY(push_field(L, map, "size"));
  auto size = lua::to_integer<std::uint8_t>(L, -1);
  lua_pop(L, 1);
  if (!size) return field_error("map.size", size.error());
  if (*size < 1 || *size > atmosphere::kMaxCloudMapSize)
    return lua::fail(fmt::format("set_clouds: `map.size` is 1..={}, got {}",
                                 atmosphere::kMaxCloudMapSize, *size));
  cloud_map.size = *size;
  const double cell = ORRVIK_TRY(required_number(L, map, "cell", "map.cell"));
  if (!std::isfinite(cell) || !(cell > 0))
    return lua::fail(fmt::format("set_clouds: `map.cell` is how many blocks a cell covers, got {}",
                                 float_text(cell)));
  cloud_map.cell = as_f32(cell);
  cloud_map.origin_x = as_f32(ORRVIK_TRY(required_number(L, origin, "x", "map.origin.x")));
  cloud_map.origin_z = as_f32(ORRVIK_TRY(required_number(L, origin, "z", "map.origin.z")));
  lua_pop(L, 1);
  cloud_map.cover = ORRVIK_TRY(share_list(L, map, "cover", *size, false));
  cloud_map.darkness = ORRVIK_TRY(share_list(L, map, "darkness", *size, false));
  cloud_map.stratocumulus = ORRVIK_TRY(share_list(L, map, "stratocumulus", *size, true));
  cloud_map.altocumulus = ORRVIK_TRY(share_list(L, map, "altocumulus", *size, true));
  cloud_map.cumulonimbus = ORRVIK_TRY(share_list(L, map, "cumulonimbus", *size, true));
  return atmosphere::sanitise_cloud_map(std::move(cloud_map));
}

lua::Result<atmosphere::Clouds> cloud_state_of(lua_State* L, int spec) {
  if (auto unknown = registration::unknown_key(L, spec, kCloudFields))
    return lua::fail(fmt::format("set_clouds: unknown field `{}`. The fields are {}.", *unknown,
                                 quoted_list(kCloudFields)));
  atmosphere::Clouds clouds;
  clouds.cover = ORRVIK_TRY(f32_field(L, spec, "cover", 0));
  clouds.darkness = ORRVIK_TRY(f32_field(L, spec, "darkness", 0));
  if (auto base = ORRVIK_TRY(optional_number(L, spec, "base"))) clouds.base = as_f32(*base);
  auto ease = ORRVIK_TRY(optional_integer<std::uint32_t>(L, spec, "ease_ticks"));
  clouds.ease_ticks = ease.value_or(0);
  clouds.stratocumulus = ORRVIK_TRY(f32_field(L, spec, "stratocumulus", 0));
  clouds.altocumulus = ORRVIK_TRY(f32_field(L, spec, "altocumulus", 0));
  clouds.cumulonimbus = ORRVIK_TRY(f32_field(L, spec, "cumulonimbus", 0));
  return atmosphere::sanitise_cloud_state(clouds);
}

}  // namespace

lua::Result<int> clouds_set(lua_State* L, const AtmosphereSlot& slot) {
  const identity::PlayerUuid player = ORRVIK_TRY(player_and_table(L, "set_clouds"));
  std::optional<atmosphere::Clouds> clouds;
  std::optional<atmosphere::CloudMap> cloud_map;
  if (lua_istable(L, 2)) {
    if (ORRVIK_TRY(push_field(L, 2, "map"))) {
      if (!lua_istable(L, -1)) return not_a_table(L, "map");
      cloud_map = ORRVIK_TRY(cloud_map_of(L, lua_gettop(L)));
    }
    lua_settop(L, 2);
    clouds = ORRVIK_TRY(cloud_state_of(L, 2));
  }
  // One lock over both, so no other call lands between the map and the amounts.
  const bool online = served(slot, false, [&](atmosphere::Access& weather) {
    weather.set_cloud_map(player, std::move(cloud_map));
    return weather.set_clouds(player, clouds);
  });
  lua_pushboolean(L, online ? 1 : 0);
  return 1;
}

}  // namespace orrvik_core::script::lua_vm
