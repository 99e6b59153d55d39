// `game.set_sky_modifier`, `game.flash` and `game.set_precipitation`, and the installer of
// every weather function. Each reads its table into a record, brings the numbers into
// range (only `light_floor` is refused out of range) and hands it to the atmosphere
// service; without one (or with its slot poisoned) the answer is false or 0.
#include <fmt/format.h>

#include <algorithm>

#include "core/base/sanitise.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/script/lua_vm/weather.h"

namespace orrvik_core::script::lua_vm {
namespace {

// A flash's defaults and the reach it is kept within.
constexpr float kFlashIntensity = 1;
constexpr float kFlashColour = 1;
constexpr std::uint32_t kFlashAttackTicks = 1;
constexpr std::uint32_t kFlashDecayTicks = 6;
constexpr float kFlashRadius = 256;
constexpr float kMaxFlashRadius = 1024;
// What rain falls like when the mod leaves these out.
constexpr std::array<float, 3> kRainVelocity{0, -16, 0};
constexpr std::array<float, 3> kRainArea{16, 3, 16};

constexpr std::string_view kStarsRule =
    "game.set_sky_modifier: `stars` is a number from 0 to 1, the brightness of the stars";
constexpr std::string_view kLightFloorRule =
    "game.set_sky_modifier: `light_floor` is a number from 0 to 1, the least the frame is lit at";

// Field `key` as an unsigned 32-bit integer, `absent` for nil. Errors: a conversion.
lua::Result<std::uint32_t> ticks_field(lua_State* L, int table, std::string_view key,
                                       std::uint32_t absent) {
  auto ticks = ORRVIK_TRY(optional_integer<std::uint32_t>(L, table, key));
  return ticks.value_or(absent);
}

// Field `key` as a number, none for nil; `rule` is the whole error for anything else.
lua::Result<std::optional<double>> ruled_number(lua_State* L, int table, std::string_view key,
                                                std::string_view rule) {
  // Errors of the read itself (a metamethod's) pass on; only the conversion is ruled.
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  auto value = lua::to_number(L, -1);
  lua_pop(L, 1);
  if (!value && value.error().status != LUA_ERRRUN) return std::unexpected(value.error());
  if (!value) return lua::fail(std::string(rule));
  return *value;
}

lua::Result<atmosphere::SkyModifier> sky_modifier_of(lua_State* L, int table) {
  atmosphere::SkyModifier modifier;
  const auto sky = ORRVIK_TRY(rgb_in(L, table, "sky", {0, 0, 0}));
  if (sky) modifier.sky = *sky;
  // A `grade` table hides the top-level `saturation`.
  const bool graded = ORRVIK_TRY(push_field(L, table, "grade"));
  if (graded && !lua_istable(L, -1)) {
    auto refused = not_a_table(L, "grade");
    lua_pop(L, 1);
    return refused;
  }
  const int saturation_in = graded ? lua_gettop(L) : table;
  modifier.saturation = ORRVIK_TRY(f32_field(L, saturation_in, "saturation", 1));
  lua_pop(L, 1);
  modifier.intensity = ORRVIK_TRY(f32_field(L, table, "intensity", 1));
  modifier.sky_mix = ORRVIK_TRY(f32_field(L, table, "sky_mix", sky ? 1.0f : 0.0f));
  modifier.fog_distance = ORRVIK_TRY(f32_field(L, table, "fog_distance", 1));
  if (auto stars = ORRVIK_TRY(ruled_number(L, table, "stars", kStarsRule)))
    modifier.stars = as_f32(*stars);
  if (auto floor = ORRVIK_TRY(ruled_number(L, table, "light_floor", kLightFloorRule))) {
    if (!sanitise::within(*floor, 0.0, 1.0)) return lua::fail(std::string(kLightFloorRule));
    modifier.light_floor = static_cast<float>(*floor);
  }
  modifier.ease_ticks = ORRVIK_TRY(ticks_field(L, table, "ease_ticks", 0));
  return atmosphere::sanitise(modifier);
}

lua::Result<atmosphere::FlashRequest> flash_request(lua_State* L) {
  constexpr std::string_view kName = "flash";
  ORRVIK_TRY(table_argument(L, 1, kName));
  lua_settop(L, 1);
  if (!ORRVIK_TRY(push_field(L, 1, "pos"))) return lua::fail("flash needs a `pos` table");
  if (!lua_istable(L, -1)) return not_a_table(L, "pos");
  lua_pop(L, 1);
  atmosphere::FlashRequest request;
  atmosphere::Flash& flash = request.flash;
  const auto colour =
      ORRVIK_TRY(rgb_in(L, 1, "colour", {kFlashColour, kFlashColour, kFlashColour}));
  flash.colour = colour.value_or(std::array<float, 3>{kFlashColour, kFlashColour, kFlashColour});
  flash.intensity = ORRVIK_TRY(f32_field(L, 1, "intensity", kFlashIntensity));
  flash.attack_ticks = ORRVIK_TRY(ticks_field(L, 1, "attack_ticks", kFlashAttackTicks));
  flash.decay_ticks = ORRVIK_TRY(ticks_field(L, 1, "decay_ticks", kFlashDecayTicks));
  request.centre = ORRVIK_TRY(position_in(L, 1, "pos"));
  ORRVIK_TRY(push_field(L, 1, "pos"));
  request.domain = ORRVIK_TRY(domain_of(L, lua_gettop(L), kName, 1));
  lua_pop(L, 1);
  request.reach = ORRVIK_TRY(f32_field(L, 1, "radius", kFlashRadius));
  request.target = ORRVIK_TRY(player_field(L, 1, kName));
  // No sanitiser carries a flash: its ranges are kept here.
  flash.intensity =
      sanitise::clamp(flash.intensity, 0.0f, atmosphere::Flash::kMaxIntensity, kFlashIntensity);
  sanitise::clamp_each(flash.colour, 0.0f, atmosphere::Flash::kMaxColour, kFlashColour);
  flash.attack_ticks = std::min(flash.attack_ticks, atmosphere::Flash::kMaxAttackTicks);
  flash.decay_ticks = std::min(flash.decay_ticks, atmosphere::Flash::kMaxDecayTicks);
  request.reach = sanitise::clamp(request.reach, 0.0f, kMaxFlashRadius, kFlashRadius);
  sanitise::zero_non_finite(request.centre);
  return request;
}

lua::Result<int> flash_send(lua_State* L, const AtmosphereSlot& slot) {
  const atmosphere::FlashRequest request = ORRVIK_TRY(flash_request(L));
  const std::uint32_t told = served(
      slot, std::uint32_t{0}, [&](atmosphere::Access& weather) { return weather.flash(request); });
  lua_pushinteger(L, told);
  return 1;
}

lua::Result<atmosphere::Precipitation> precipitation_of(lua_State* L, int table) {
  constexpr std::string_view kName = "set_precipitation";
  atmosphere::Precipitation precipitation;
  precipitation.burst = ORRVIK_TRY(burst_of(L, table, kName));
  // The rain's own defaults apply only to a field left out: a table given is read as a
  // burst reads it, 0 for a missing axis.
  const std::pair<std::string_view, std::array<float, 3>*> kShaped[] = {
      {"velocity", &precipitation.burst.velocity}, {"area", &precipitation.burst.area}};
  for (const auto& [key, field] : kShaped) {
    const bool given = ORRVIK_TRY(push_field(L, table, key));
    lua_pop(L, 1);
    if (!given) *field = key == "velocity" ? kRainVelocity : kRainArea;
  }
  precipitation.rate = ORRVIK_TRY(f32_field(L, table, "rate", 0));
  precipitation.above = ORRVIK_TRY(f32_field(L, table, "above", 16));
  precipitation.ease_ticks = ORRVIK_TRY(ticks_field(L, table, "ease_ticks", 0));
  return atmosphere::sanitise_precipitation(std::move(precipitation));
}

// `game.{function}(player, table or nil)`: the record `read` makes of the table (none for
// nil) becomes the player's standing value through `set`; answers whether the player is
// online.
template <class Record, class Set>
lua::Result<int> set_standing(lua_State* L, const AtmosphereSlot& slot, std::string_view function,
                              lua::Result<Record> (*read)(lua_State*, int), Set set) {
  const identity::PlayerUuid player = ORRVIK_TRY(player_and_table(L, function));
  std::optional<Record> record;
  if (lua_istable(L, 2)) record = ORRVIK_TRY(read(L, 2));
  const bool online = served(slot, false, [&](atmosphere::Access& weather) {
    return (weather.*set)(player, std::move(record));
  });
  lua_pushboolean(L, online ? 1 : 0);
  return 1;
}

}  // namespace

lua::Result<std::optional<std::array<float, 3>>> rgb_in(lua_State* L, int table,
                                                        std::string_view key,
                                                        std::array<float, 3> missing) {
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  if (!lua_istable(L, -1)) {
    auto refused = not_a_table(L, key);
    lua_pop(L, 1);
    return refused;
  }
  const int at = lua_gettop(L);
  constexpr std::string_view kChannels[] = {"r", "g", "b"};
  std::array<float, 3> rgb = missing;
  for (std::size_t i = 0; i < rgb.size(); ++i) {
    auto named = optional_number(L, at, kChannels[i]);
    if (!named) {
      lua_settop(L, at - 1);
      return field_error(fmt::format("{}.{}", key, kChannels[i]), named.error());
    }
    ORRVIK_TRY(lua::index_at(L, at, static_cast<lua_Integer>(i + 1)));
    std::optional<double> placed;
    if (!lua_isnil(L, -1)) {
      auto number = lua::to_number(L, -1);
      if (!number) {
        lua_settop(L, at - 1);
        return field_error(fmt::format("{}[{}]", key, i + 1), number.error());
      }
      placed = *number;
    }
    lua_pop(L, 1);
    if (*named) {
      rgb[i] = as_f32(**named);
    } else if (placed) {
      rgb[i] = as_f32(*placed);
    }
  }
  lua_pop(L, 1);
  return rgb;
}

lua::Result<identity::PlayerUuid> player_and_table(lua_State* L, std::string_view function) {
  lua_settop(L, 2);
  auto text = lua::to_text(L, 1);
  if (!text) return lua::fail(argument_text(function, 1, text.error().text));
  if (!lua_isnil(L, 2)) ORRVIK_TRY(table_argument(L, 2, function));
  return player_of(L, 1, function);
}

lua::Result<void> install_atmosphere(lua_State* L, int game, std::string_view /*mod_id*/,
                                     const LuaVm& vm) {
  const auto& slot = vm.slots().atmosphere;
  ORRVIK_TRY(store_function(L, game, "set_sky_modifier", [slot](lua_State* S) {
    return set_standing(S, slot, "set_sky_modifier", sky_modifier_of,
                        &atmosphere::Access::set_sky_modifier);
  }));
  ORRVIK_TRY(
      store_function(L, game, "flash", [slot](lua_State* S) { return flash_send(S, slot); }));
  ORRVIK_TRY(store_function(L, game, "set_precipitation", [slot](lua_State* S) {
    return set_standing(S, slot, "set_precipitation", precipitation_of,
                        &atmosphere::Access::set_precipitation);
  }));
  ORRVIK_TRY(
      store_function(L, game, "set_clouds", [slot](lua_State* S) { return clouds_set(S, slot); }));
  return install_lightning(L, game, slot);
}

}  // namespace orrvik_core::script::lua_vm
