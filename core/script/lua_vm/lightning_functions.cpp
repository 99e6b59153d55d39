// `game.lightning` and `game.set_rainbow`: a drawn bolt for the players near its top, and
// a standing rainbow for one player. A bolt given no seed takes one from its function's
// own counter and its six coordinates, so two such bolts differ and a freshly loaded mod
// repeats the same sequence.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include "core/base/rng.h"
#include "core/base/sanitise.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/weather.h"

namespace orrvik_core::script::lua_vm {
namespace {

// The calls of one installed `game.lightning` that took no seed.
using BoltCounter = std::atomic<std::uint64_t>;

// A bolt's defaults: colour, width, branches, lasting ticks and reach.
constexpr std::array<float, 3> kBoltColour{0.85f, 0.8f, 1.0f};
constexpr float kBoltWidth = 0.4f;
constexpr std::int64_t kBoltBranches = 3;
constexpr std::int64_t kBoltTicks = 8;
constexpr float kBoltRadius = 256;

constexpr std::array<std::string_view, 2> kRainbowFields{"intensity", "ease_ticks"};

// The seed of a bolt given none: SplitMix64's mix over the counter's value, then over the
// bits of each coordinate as read, in the order from.x, from.y, from.z, to.x, to.y, to.z.
std::uint64_t derived_seed(std::uint64_t count, const std::array<double, 3>& from,
                           const std::array<double, 3>& to) {
  std::uint64_t s = detgen::mix(count);
  for (const auto* end : {&from, &to})
    for (const double c : *end) s = detgen::mix(s ^ std::bit_cast<std::uint64_t>(c));
  return s;
}

// The table field `end` ("from" or "to") of the spec, which a bolt needs; pushed.
lua::Result<int> bolt_end(lua_State* L, std::string_view end) {
  if (!ORRVIK_TRY(push_field(L, 1, end)))
    return lua::fail(fmt::format("lightning needs a `{}` table", end));
  if (!lua_istable(L, -1)) return not_a_table(L, end);
  return lua_gettop(L);
}

// Field `key` of the table as an optional integer clamped to lo..hi; `absent` for nil.
lua::Result<std::int64_t> clamped_integer(lua_State* L, int table, std::string_view key,
                                          std::int64_t lo, std::int64_t hi, std::int64_t absent) {
  auto value = ORRVIK_TRY(optional_integer<std::int64_t>(L, table, key));
  return value ? std::clamp(*value, lo, hi) : absent;
}

lua::Result<atmosphere::LightningRequest> lightning_request(lua_State* L, BoltCounter& counter) {
  constexpr std::string_view kName = "lightning";
  ORRVIK_TRY(table_argument(L, 1, kName));
  lua_settop(L, 1);
  const int from = ORRVIK_TRY(bolt_end(L, "from"));
  const int to = ORRVIK_TRY(bolt_end(L, "to"));
  lightning::Strike strike;
  strike.domain = ORRVIK_TRY(domain_of(L, from, kName, 1));
  auto to_domain = ORRVIK_TRY(optional_text(L, to, "domain"));
  if (to_domain && !to_domain->empty() && *to_domain != strike.domain)
    return lua::fail(
        fmt::format("lightning: `from` is in `{}` and `to` in `{}`; a bolt is in one domain",
                    strike.domain, *to_domain));
  lua_settop(L, 1);
  lightning::Lightning& bolt = strike.bolt;
  bolt.colour = ORRVIK_TRY(rgb_in(L, 1, "colour", kBoltColour)).value_or(kBoltColour);
  std::optional<std::uint64_t> seed;
  if (ORRVIK_TRY(push_field(L, 1, "seed"))) seed = ORRVIK_TRY(bits_from_lua(L, -1, "a seed"));
  lua_pop(L, 1);
  bolt.from = ORRVIK_TRY(position_in(L, 1, "from"));
  bolt.to = ORRVIK_TRY(position_in(L, 1, "to"));
  bolt.width = ORRVIK_TRY(f32_field(L, 1, "width", kBoltWidth));
  bolt.branches = static_cast<std::uint8_t>(
      ORRVIK_TRY(clamped_integer(L, 1, "branches", 0, lightning::kMaxBranches, kBoltBranches)));
  bolt.ticks = static_cast<std::uint16_t>(
      ORRVIK_TRY(clamped_integer(L, 1, "ticks", 0, lightning::kMaxTicks, kBoltTicks)));
  strike.radius = ORRVIK_TRY(f32_field(L, 1, "radius", kBoltRadius));
  strike.player = ORRVIK_TRY(player_field(L, 1, kName));
  bolt.seed = seed ? *seed : derived_seed(counter.fetch_add(1), bolt.from, bolt.to);
  strike = lightning::sanitise_lightning(std::move(strike));
  return atmosphere::LightningRequest{std::move(strike.domain), strike.bolt, strike.radius,
                                      strike.player};
}

lua::Result<int> lightning_send(lua_State* L, BoltCounter& counter, const AtmosphereSlot& slot) {
  const atmosphere::LightningRequest request = ORRVIK_TRY(lightning_request(L, counter));
  const std::uint32_t told = served(slot, std::uint32_t{0}, [&](atmosphere::Access& weather) {
    return weather.lightning(request);
  });
  lua_pushinteger(L, told);
  return 1;
}

// Field `key` of the rainbow as a number (an integer or a float, nothing else); none for
// nil. Errors: "set_rainbow: `{key}` must be a number, not {type}".
lua::Result<std::optional<double>> rainbow_number(lua_State* L, int table, std::string_view key) {
  ORRVIK_TRY(push_field(L, table, key));
  std::optional<double> value;
  if (lua_type(L, -1) == LUA_TNUMBER) {
    value = static_cast<double>(lua_tonumber(L, -1));
  } else if (!lua_isnil(L, -1)) {
    return lua::fail(
        fmt::format("set_rainbow: `{}` must be a number, not {}", key, lua::type_name(L, -1)));
  }
  lua_pop(L, 1);
  return value;
}

// The rainbow table at `table` (`rainbow_of`): its keys first, then the two numbers.
lua::Result<atmosphere::Rainbow> rainbow_of(lua_State* L, int table) {
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushnil(L);
  // lua_next only raises for a key the walk did not hand out; none is pushed here.
  while (lua_next(L, table) != 0) {
    lua_pop(L, 1);
    if (lua_type(L, -1) != LUA_TSTRING)
      return lua::fail("set_rainbow takes named fields, `{ intensity = 0.8 }`, not a list");
    std::size_t size = 0;
    const char* data = lua_tolstring(L, -1, &size);
    const std::string_view key(data, size);
    if (std::ranges::find(kRainbowFields, key) == kRainbowFields.end())
      return lua::fail(fmt::format("set_rainbow: unknown field `{}`. The fields are {}.", key,
                                   quoted_list(kRainbowFields)));
  }
  const auto intensity = ORRVIK_TRY(rainbow_number(L, table, "intensity"));
  const auto ease = ORRVIK_TRY(rainbow_number(L, table, "ease_ticks"));
  if (!intensity)
    return lua::fail("set_rainbow needs `intensity`, a number from 0 to 1 (nil for no rainbow)");
  atmosphere::Rainbow rainbow;
  // A magnitude beyond the f32 range becomes an infinity here, and so 0.
  rainbow.intensity = sanitise::clamp(static_cast<float>(*intensity), 0.0f,
                                      atmosphere::Rainbow::kMaxIntensity, 0.0f);
  const double ticks = ease ? *ease : 0.0;
  rainbow.ease_ticks =
      std::isnan(ticks)
          ? 0
          : static_cast<std::uint32_t>(std::clamp(ticks, 0.0, double{atmosphere::kMaxEaseTicks}));
  return rainbow;
}

lua::Result<int> rainbow_set(lua_State* L, const AtmosphereSlot& slot) {
  constexpr std::string_view kName = "set_rainbow";
  lua_settop(L, 2);
  // A number is not taken for a player's text here.
  if (lua_type(L, 1) != LUA_TSTRING)
    return lua::fail(
        fmt::format("set_rainbow takes a player UUID in hex, as a hook event reports one, not {}",
                    lua::type_name(L, 1)));
  const identity::PlayerUuid player = ORRVIK_TRY(player_of(L, 1, kName));
  std::optional<atmosphere::Rainbow> rainbow;
  if (!lua_isnil(L, 2)) {
    if (!lua_istable(L, 2))
      return lua::fail(
          fmt::format("set_rainbow takes {{ intensity, ease_ticks? }}, or nil for none, not {}",
                      lua::type_name(L, 2)));
    rainbow = ORRVIK_TRY(rainbow_of(L, 2));
  }
  const bool online = served(slot, false, [&](atmosphere::Access& weather) {
    return weather.set_rainbow(player, rainbow);
  });
  lua_pushboolean(L, online ? 1 : 0);
  return 1;
}

}  // namespace

lua::Result<void> install_lightning(lua_State* L, int game, const AtmosphereSlot& slot) {
  ORRVIK_TRY(store_function(L, game, "lightning",
                            [slot, counter = std::make_shared<BoltCounter>(0)](lua_State* S) {
                              return lightning_send(S, *counter, slot);
                            }));
  return store_function(L, game, "set_rainbow",
                        [slot](lua_State* S) { return rainbow_set(S, slot); });
}

}  // namespace orrvik_core::script::lua_vm
