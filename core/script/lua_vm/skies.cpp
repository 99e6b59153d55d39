// `game.register_sky` and `game.register_clouds`: the day and night sky of the world and
// of each domain, and the cloud deck, with the readers that pick one registration per
// slot (a mod outside the reference set first, then the smallest mod id).
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "core/base/float_order.h"
#include "core/base/float_text.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::registration {
namespace {

// Any key outside this list makes `register_sky` fail, so a misspelt optional field is reported
// instead of silently ignored. A new field must be added here as well as read below.
constexpr std::string_view kSkyFields[] = {"day_length_ticks", "keyframes", "domain",
                                           "start_time", "cave_fog"};
// The accepted keys of a keyframe's `grade`. `validate_grade` treats `tint` and `offset` as
// triples and the rest as single numbers, so a new knob needs a branch there too.
constexpr std::string_view kGradeFields[] = {"exposure", "contrast", "saturation",
                                             "gamma",    "tint",     "offset"};
// These are the names a mod writes. The stored entry differs: `drift`, `colour` and `shade` are
// split into one number per component.
constexpr std::string_view kCloudFields[] = {"base",   "thickness", "cell",  "detail",
                                             "frequency", "octaves", "towers", "drift",
                                             "evolve", "colour",    "shade"};
// Counted in bytes, not characters, so text outside ASCII reaches it sooner. A domain of exactly
// 128 bytes is still accepted.
constexpr std::size_t kMaxDomainBytes = 128;
// Gamma has a lower bound above zero, while the other single knobs may go down to 0.
constexpr float kMinGamma = 0.1f;

using Triple = std::array<float, 3>;

// Returns the error half of a result, which converts to any `lua::Result<T>`. That is why
// functions with different value types can all return it directly.
std::unexpected<lua::Failure> sky_fail(std::string_view rule) {
  return lua::fail(fmt::format("register_sky: {}", rule));
}

// The value on top as a number (popped). Errors: the conversion's, as "<prefix>: `<name>`:".
lua::Result<float> pop_as_number(lua_State* L, std::string_view prefix, std::string_view name) {
  // The value is popped before the error test, so success and failure leave the same stack. The
  // number is narrowed to `float` here, which is why the range checks of the callers look at the
  // narrowed value.
  auto number = lua::to_number(L, -1);
  lua_pop(L, 1);
  if (!number) return conversion(prefix, name, number.error());
  return static_cast<float>(*number);
}

// Elements 1..3 of the table at `table` (raw) as numbers; none when one is not a number.
std::optional<Triple> raw_triple(lua_State* L, int table) {
  // The length must be exactly three, so `{1, 2, 3, 4}` is refused as well as a short list.
  if (!lua_istable(L, table) || lua_rawlen(L, table) != 3) return std::nullopt;
  Triple out{};
  for (int i = 0; i < 3; ++i) {
    lua_rawgeti(L, table, i + 1);
    // A nil element is turned into a failure by hand, so a hole in the list counts as "not a
    // number" without depending on what the conversion makes of nil.
    auto number = lua_isnil(L, -1) ? lua::Result<double>(lua::fail("nil")) : lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!number) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<float>(*number);
  }
  return out;
}

// Both ends are included. Infinities and NaN are refused whatever the bounds.
bool within(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi; }

lua::Result<void> check_knob(std::string_view knob, float v, float lo, float hi) {
  if (within(v, lo, hi)) return {};
  return sky_fail(fmt::format("`grade.{}` must be {}..={}, got {}", knob, float_text(lo),
                              float_text(hi), float_text(v)));
}

// The grade table at `grade` into `out`, knobs in the table's own order.
lua::Result<void> validate_grade(lua_State* L, int grade, vm::SkyKeyframe& out) {
  // Unknown names are refused before any knob is read, so the loop below needs no branch for them.
  if (auto key = unknown_key(L, grade, kGradeFields))
    return sky_fail(fmt::format("unknown `grade` field `{}`", *key));
  lua_pushnil(L);
  while (lua_next(L, grade) != 0) {
    int value = lua_gettop(L);
    // The key's type is tested before it is read as text. Converting a numeric key to a string in
    // place, as `lua_tolstring` does, would confuse the next `lua_next`. Entries whose key is not
    // a string are skipped.
    if (lua_type(L, value - 1) != LUA_TSTRING) {
      lua_pop(L, 1);
      continue;
    }
    std::string knob = ORRVIK_TRY(lua::to_text(L, value - 1));
    if (knob == "tint" || knob == "offset") {
      bool tint = knob == "tint";
      // Tint runs 0 to 4 per channel and offset -1 to 1, so `{0.5, 1, 4}` is a valid tint but
      // fails as an offset at its third channel.
      float lo = tint ? 0.0f : -1.0f;
      float hi = tint ? 4.0f : 1.0f;
      if (!lua_istable(L, value) || lua_rawlen(L, value) != 3)
        return sky_fail(fmt::format("`grade.{}` must be three numbers, {{r, g, b}}", knob));
      Triple& target = tint ? out.tint : out.offset;
      for (int i = 0; i < 3; ++i) {
        lua_rawgeti(L, value, i + 1);
        float v = ORRVIK_TRY(pop_as_number(L, "register_sky", fmt::format("grade.{}", knob)));
        ORRVIK_TRY(check_knob(knob, v, lo, hi));
        target[static_cast<std::size_t>(i)] = v;
      }
    } else {
      // `pop_as_number` consumes what it reads, so it is given a copy. The original stays at
      // `value`, and the key below it remains in place for the next step.
      lua_pushvalue(L, value);
      float v = ORRVIK_TRY(pop_as_number(L, "register_sky", fmt::format("grade.{}", knob)));
      // The single knobs share the upper bound 4 and differ only below: gamma starts at
      // `kMinGamma`, the others at 0.
      float lo = knob == "gamma" ? kMinGamma : 0.0f;
      ORRVIK_TRY(check_knob(knob, v, lo, 4.0f));
      if (knob == "exposure") out.exposure = v;
      if (knob == "contrast") out.contrast = v;
      if (knob == "saturation") out.saturation = v;
      if (knob == "gamma") out.gamma = v;
    }
    // Leaves just the key on top, which is what `lua_next` needs to find the following pair.
    lua_settop(L, value - 1);
  }
  return {};
}

}  // namespace

// Reads one keyframe into a plain value without changing the mod's table. `time`, `intensity`,
// `sky` and `sun` are required; `grade` and `stars` may be missing and then keep the defaults of
// `vm::SkyKeyframe`. `register_sky` passes `ColourCheck::Numbers`, the strict form.
lua::Result<vm::SkyKeyframe> validate_keyframe(lua_State* L, int keyframe, ColourCheck check) {
  vm::SkyKeyframe out;
  // Reads a required number from 0 to 1, ends included. `needs` is the message for a missing
  // field; a value of the wrong type or out of range gets its own.
  auto unit = [&](std::string_view key, std::string_view needs) -> lua::Result<float> {
    ORRVIK_TRY(field(L, keyframe, key));
    if (lua_isnil(L, -1)) return sky_fail(needs);
    float v = ORRVIK_TRY(pop_as_number(L, "register_sky", key));
    if (!within(v, 0.0f, 1.0f))
      return sky_fail(fmt::format("keyframe {} must be 0..=1, got {}", key, float_text(v)));
    return v;
  };
  out.time = ORRVIK_TRY(unit("time", "every keyframe needs a `time`"));
  out.intensity = ORRVIK_TRY(unit("intensity", "every keyframe needs an `intensity`"));
  for (std::string_view key : {"sky", "sun"}) {
    ORRVIK_TRY(field(L, keyframe, key));
    if (!lua_istable(L, -1)) return sky_fail(fmt::format("every keyframe needs a `{}` colour", key));
    // The length is noted before the pop because the test below needs it apart from the numbers.
    // With a check other than `Numbers`, a table of three elements that are not all numbers
    // passes, and the colour keeps its default.
    const bool three = lua_rawlen(L, -1) == 3;
    auto colour = raw_triple(L, lua_gettop(L));
    lua_pop(L, 1);
    if (!three || (!colour && check == ColourCheck::Numbers))
      return sky_fail(fmt::format("`{}` must be three numbers, {{r, g, b}}", key));
    // Colours are checked for count and type only; unlike `time` and `intensity`, they have no
    // range applied here.
    if (colour) (key == "sky" ? out.sky : out.sun) = *colour;
  }
  if (ORRVIK_TRY(optional_table(L, keyframe, "grade", "register_sky"))) {
    ORRVIK_TRY(validate_grade(L, lua_gettop(L), out));
  }
  // `optional_table` leaves one value on the stack whether or not there was a table, so this pop
  // serves both cases.
  lua_pop(L, 1);
  ORRVIK_TRY(field(L, keyframe, "stars"));
  if (!lua_isnil(L, -1)) {
    out.stars = ORRVIK_TRY(pop_as_number(L, "register_sky", "stars"));
    if (!within(out.stars, 0.0f, 1.0f))
      return sky_fail(fmt::format("keyframe stars must be 0..=1, got {}", float_text(out.stars)));
  } else {
    lua_pop(L, 1);
  }
  return out;
}

// An absent `cave_fog` is an empty optional and not an error; the entry then has no such field,
// and `sky_from_entry` keeps its own default colour. Given channels are clamped to 0..1 instead of
// refused.
lua::Result<std::optional<std::array<float, 3>>> cave_fog_of(lua_State* L, int spec) {
  ORRVIK_TRY(field(L, spec, "cave_fog"));
  int fog = lua_gettop(L);
  if (lua_isnil(L, fog)) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  if (!lua_istable(L, fog)) return sky_fail("`cave_fog` must be three numbers, {r, g, b}");
  Triple out{};
  constexpr std::string_view kChannels[] = {"r", "g", "b"};
  for (int i = 0; i < 3; ++i) {
    ORRVIK_TRY(field(L, fog, kChannels[i]));
    // Nil is made a failure, so a missing named channel and one that is not a number both fall
    // through to the position.
    auto named = lua_isnil(L, -1) ? lua::Result<double>(lua::fail("")) : lua::to_number(L, -1);
    lua_pop(L, 1);
    // The choice is made per channel: `{r = 0.2, 0.5, 0.6, 0.7}` gives 0.2, 0.6, 0.7, as the name
    // wins for red and the other two come from elements 2 and 3.
    if (!named) {
      lua_rawgeti(L, fog, i + 1);
      named = lua_isnil(L, -1) ? lua::Result<double>(lua::fail("")) : lua::to_number(L, -1);
      lua_pop(L, 1);
    }
    // Finiteness is tested before the clamp, which would otherwise turn infinity into 1 and let
    // NaN through. It is tested on the narrowed value, since a number like 1e300 is finite as a
    // `double` but not as a `float`.
    if (!named || !std::isfinite(static_cast<float>(*named)))
      return sky_fail(fmt::format(
          "`cave_fog` must be three numbers, {{r, g, b}}; `{}` is missing or not a number",
          kChannels[i]));
    out[static_cast<std::size_t>(i)] = std::clamp(static_cast<float>(*named), 0.0f, 1.0f);
  }
  lua_pop(L, 1);
  return out;
}

namespace {

// Pushes a new table holding the keyframe's values: the registry keeps its own copy, so
// a mod changing its table afterwards changes nothing.
lua::Result<void> push_keyframe(lua_State* L, const vm::SkyKeyframe& k) {
  ORRVIK_TRY(lua::new_table(L, 0, 6));
  int table = lua_gettop(L);
  // Both helpers write to the table just below the value they push, so they fill whichever table
  // is on top at the time. That is how the same two serve the keyframe first and its grade
  // afterwards.
  auto number = [&](std::string_view key, float v) -> lua::Result<void> {
    lua_pushnumber(L, v);
    return lua::set_field(L, -2, key);
  };
  auto triple = [&](std::string_view key, const Triple& v) -> lua::Result<void> {
    ORRVIK_TRY(lua::new_table(L, 3));
    for (int i = 0; i < 3; ++i) {
      lua_pushnumber(L, v[static_cast<std::size_t>(i)]);
      lua_rawseti(L, -2, i + 1);
    }
    return lua::set_field(L, -2, key);
  };
  ORRVIK_TRY(number("time", k.time));
  ORRVIK_TRY(number("intensity", k.intensity));
  ORRVIK_TRY(triple("sky", k.sky));
  ORRVIK_TRY(triple("sun", k.sun));
  ORRVIK_TRY(number("stars", k.stars));
  // From here the new grade table is on top and receives the following six values. Each is
  // written, defaults included, so a stored keyframe carries a complete grade.
  ORRVIK_TRY(lua::new_table(L, 0, 6));
  ORRVIK_TRY(number("exposure", k.exposure));
  ORRVIK_TRY(number("contrast", k.contrast));
  ORRVIK_TRY(number("saturation", k.saturation));
  ORRVIK_TRY(number("gamma", k.gamma));
  ORRVIK_TRY(triple("tint", k.tint));
  ORRVIK_TRY(triple("offset", k.offset));
  // Uses the absolute index taken at the start, because the grade table is on top and goes into
  // the keyframe's table under it.
  ORRVIK_TRY(lua::set_field(L, table, "grade"));
  return {};
}

// Checks the whole spec, building a separate entry as it goes, and writes to the registry only at
// the end. A call that fails part way leaves an earlier registration of the same mod and domain as
// it was.
lua::Result<int> register_sky(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_sky"));
  // Drops extra arguments so that the spec at index 1 is the only thing below the values pushed
  // from here on.
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  if (auto key = unknown_key(L, 1, kSkyFields))
    return sky_fail(fmt::format("unknown field `{}`", *key));
  ORRVIK_TRY(field(L, 1, "day_length_ticks"));
  auto day = lua::to_integer<std::uint32_t>(L, -1);
  // Nil is noted separately before the pop, and an absent value and one that does not convert then
  // share one message.
  bool absent = lua_isnil(L, -1);
  lua_pop(L, 1);
  if (absent || !day) return sky_fail("missing required field `day_length_ticks`");
  if (*day == 0) return sky_fail("day_length_ticks must be at least 1; a day of no ticks never advances");

  ORRVIK_TRY(field(L, 1, "keyframes"));
  int given = lua_gettop(L);
  if (!lua_istable(L, given)) return sky_fail("missing required field `keyframes`");
  // The copies go into this new table, so the mod's own list is not the one that is kept.
  ORRVIK_TRY(lua::new_table(L));
  int keyframes = lua_gettop(L);
  // The list is walked to its first nil instead of trusting its length. With entries at 1, 2 and
  // 4, the first two are taken and the fourth is not looked at.
  for (lua_Integer i = 1;; ++i) {
    lua_rawgeti(L, given, i);
    if (lua_isnil(L, -1)) {
      lua_pop(L, 1);
      break;
    }
    if (!lua_istable(L, -1))
      return sky_fail(fmt::format("keyframe {}: expected a table, got {}", i,
                                  lua::type_name(L, -1)));
    auto keyframe = ORRVIK_TRY(validate_keyframe(L, lua_gettop(L), ColourCheck::Numbers));
    // The mod's keyframe is removed before its copy is pushed, and `lua_rawseti` takes the copy,
    // so each pass ends with the stack as it began.
    lua_pop(L, 1);
    ORRVIK_TRY(push_keyframe(L, keyframe));
    lua_rawseti(L, keyframes, i);
  }
  // Also catches a list whose first element is nil, since the walk then stops before storing
  // anything.
  if (lua_rawlen(L, keyframes) == 0)
    return sky_fail("`keyframes` is empty; a sky with no colours has nothing to draw");

  ORRVIK_TRY(field(L, 1, "domain"));
  // Left empty when the mod names no domain, which makes this the default sky.
  std::optional<std::string> domain;
  if (!lua_isnil(L, -1)) {
    auto text = lua::to_text(L, -1);
    if (!text) return conversion("register_sky", "domain", text.error());
    // The value is shown as a quoted, escaped string ("{:?}"): quotes, backslashes and
    // control characters come out as escapes, so the message stays one readable line.
    if (text->empty() || text->size() > kMaxDomainBytes || unicode::find_white_space(*text))
      return sky_fail(fmt::format("`domain` must be a domain id, got {:?}", *text));
    domain = std::move(*text);
  }
  lua_pop(L, 1);

  ORRVIK_TRY(lua::new_table(L, 0, 6));
  int entry = lua_gettop(L);
  ORRVIK_TRY(lua::push_text(L, mod_id));
  ORRVIK_TRY(lua::set_field(L, entry, "mod_id"));
  // The field is omitted for the default sky, and that absence is what `LuaVm::sky_for` matches
  // when asked without a domain.
  if (domain) {
    ORRVIK_TRY(lua::push_text(L, *domain));
    ORRVIK_TRY(lua::set_field(L, entry, "domain"));
  }
  lua_pushinteger(L, *day);
  ORRVIK_TRY(lua::set_field(L, entry, "day_length_ticks"));
  lua_pushvalue(L, keyframes);
  ORRVIK_TRY(lua::set_field(L, entry, "keyframes"));

  ORRVIK_TRY(field(L, 1, "start_time"));
  if (!lua_isnil(L, -1)) {
    auto start = lua::to_number(L, -1);
    // Any finite number is accepted, whatever its size, and stored as given; `sky_from_entry`
    // wraps it into a day when it is read, so 1.25 later becomes 0.25.
    if (!start || !std::isfinite(static_cast<float>(*start)))
      return sky_fail("start_time must be a number, 0..1");
    lua_pushnumber(L, static_cast<float>(*start));
    ORRVIK_TRY(lua::set_field(L, entry, "start_time"));
  }
  lua_pop(L, 1);
  if (auto fog = ORRVIK_TRY(cave_fog_of(L, 1))) {
    ORRVIK_TRY(lua::new_table(L, 3));
    for (int i = 0; i < 3; ++i) {
      lua_pushnumber(L, (*fog)[static_cast<std::size_t>(i)]);
      lua_rawseti(L, -2, i + 1);
    }
    ORRVIK_TRY(lua::set_field(L, entry, "cave_fog"));
  }
  ORRVIK_TRY(registry_table(L, vm::kSkiesKey));
  lua_pushvalue(L, entry);
  // The key joins mod and domain, so registering again for the same pair replaces the earlier sky,
  // while one mod can still hold a sky for each of several domains. The default sky's key ends in
  // a bare `|`.
  ORRVIK_TRY(lua::set_field(L, -2, fmt::format("{}|{}", mod_id, domain.value_or(""))));
  return 0;
}

// A number field of the cloud spec, `absent` when nil.
lua::Result<float> cloud_number(lua_State* L, int table, std::string_view key, float absent) {
  ORRVIK_TRY(field(L, table, key));
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
    return absent;
  }
  return pop_as_number(L, "register_clouds", key);
}

// The named value, else element `position`, else `absent`; both read.
lua::Result<float> named_or_positional(lua_State* L, int table, std::string_view name,
                                       int position, std::string_view prefix, float absent) {
  ORRVIK_TRY(field(L, table, name));
  std::optional<float> named;
  if (!lua_isnil(L, -1)) named = ORRVIK_TRY(pop_as_number(L, prefix, name));
  else lua_pop(L, 1);
  // The position is read even when the name was given, so a malformed element there is an error
  // although its value would not have been used.
  lua_rawgeti(L, table, position);
  std::optional<float> positional;
  if (!lua_isnil(L, -1)) positional = ORRVIK_TRY(pop_as_number(L, prefix, name));
  else lua_pop(L, 1);
  // The name outranks the position, and the position outranks the default.
  return named.value_or(positional.value_or(absent));
}

// Missing channels are filled one at a time from `absent`. With the shade default, `{r = 1}` gives
// 1, 0.44, 0.58, not a colour with two zero channels.
lua::Result<Triple> cloud_colour(lua_State* L, int spec, std::string_view key, Triple absent) {
  if (!ORRVIK_TRY(optional_table(L, spec, key, "register_clouds"))) {
    lua_pop(L, 1);
    return absent;
  }
  int table = lua_gettop(L);
  constexpr std::string_view kChannels[] = {"r", "g", "b"};
  Triple out{};
  for (int i = 0; i < 3; ++i) {
    auto c = static_cast<std::size_t>(i);
    out[c] = ORRVIK_TRY(named_or_positional(L, table, kChannels[c], i + 1, "register_clouds",
                                            absent[c]));
  }
  lua_pop(L, 1);
  return out;
}

// Builds a complete `CloudLayer` from the spec and the defaults, sanitises it, and stores it flat.
// Values of the wrong type are errors here; whatever `atmosphere::sanitise_clouds` does to the
// numbers happens before they are stored.
lua::Result<int> register_clouds(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_clouds"));
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  if (auto key = unknown_key(L, 1, kCloudFields))
    return lua::fail(fmt::format("register_clouds: unknown field `{}`", *key));
  atmosphere::CloudLayer layer;
  // Without a `drift` table the layer keeps the drift it was constructed with. With one, an axis
  // left out is 0: `{x = 2}` drifts by 2 and 0.
  if (ORRVIK_TRY(optional_table(L, 1, "drift", "register_clouds"))) {
    int drift = lua_gettop(L);
    layer.drift_x = ORRVIK_TRY(named_or_positional(L, drift, "x", 1, "register_clouds", 0.0f));
    layer.drift_z = ORRVIK_TRY(named_or_positional(L, drift, "z", 2, "register_clouds", 0.0f));
  }
  lua_pop(L, 1);
  // Reads a small whole number. Only nil selects the default; a value that does not convert to
  // `std::uint8_t` is reported under its field name.
  auto level = [&](std::string_view key, std::uint8_t absent) -> lua::Result<std::uint8_t> {
    ORRVIK_TRY(field(L, 1, key));
    std::uint8_t v = absent;
    if (!lua_isnil(L, -1)) {
      auto read = lua::to_integer<std::uint8_t>(L, -1);
      if (!read) return conversion("register_clouds", key, read.error());
      v = *read;
    }
    lua_pop(L, 1);
    return v;
  };
  layer.base = ORRVIK_TRY(cloud_number(L, 1, "base", 256.0f));
  layer.thickness = ORRVIK_TRY(cloud_number(L, 1, "thickness", 64.0f));
  layer.cell = ORRVIK_TRY(cloud_number(L, 1, "cell", 8.0f));
  layer.detail = ORRVIK_TRY(level("detail", 1));
  layer.frequency = ORRVIK_TRY(cloud_number(L, 1, "frequency", atmosphere::kFrequencySubstitute));
  layer.octaves = ORRVIK_TRY(level("octaves", 3));
  layer.towers = ORRVIK_TRY(cloud_number(L, 1, "towers", 0.0f));
  layer.evolve = ORRVIK_TRY(cloud_number(L, 1, "evolve", 0.0f));
  layer.colour = ORRVIK_TRY(cloud_colour(L, 1, "colour", {1.0f, 1.0f, 1.0f}));
  layer.shade = ORRVIK_TRY(cloud_colour(L, 1, "shade", {0.42f, 0.44f, 0.58f}));
  // Runs after all fields are filled and before any is stored, so the registry holds the adjusted
  // layer and not the mod's raw numbers.
  layer = atmosphere::sanitise_clouds(layer);

  // Fourteen floats and two integers make the sixteen fields. The names must match `kNames` in
  // `LuaVm::registered_clouds`, which gives up on an entry when one of them is missing.
  ORRVIK_TRY(lua::new_table(L, 0, 16));
  int entry = lua_gettop(L);
  const std::pair<std::string_view, float> values[] = {
      {"base", layer.base},         {"thickness", layer.thickness}, {"cell", layer.cell},
      {"frequency", layer.frequency}, {"towers", layer.towers},     {"drift_x", layer.drift_x},
      {"drift_z", layer.drift_z},   {"evolve", layer.evolve},       {"colour0", layer.colour[0]},
      {"colour1", layer.colour[1]}, {"colour2", layer.colour[2]},   {"shade0", layer.shade[0]},
      {"shade1", layer.shade[1]},   {"shade2", layer.shade[2]}};
  for (const auto& [key, v] : values) {
    lua_pushnumber(L, v);
    ORRVIK_TRY(lua::set_field(L, entry, key));
  }
  lua_pushinteger(L, layer.detail);
  ORRVIK_TRY(lua::set_field(L, entry, "detail"));
  lua_pushinteger(L, layer.octaves);
  ORRVIK_TRY(lua::set_field(L, entry, "octaves"));
  ORRVIK_TRY(registry_table(L, vm::kCloudsKey));
  lua_pushvalue(L, entry);
  // The mod id is the whole key, so a mod has one cloud deck and a later call replaces it.
  ORRVIK_TRY(lua::set_field(L, -2, mod_id));
  return 0;
}

}  // namespace

// Both functions are installed with the mod's id, which they need for the open check and for the
// key of what they register.
lua::Result<void> install_sky(lua_State* L, int game, std::string_view mod_id) {
  ORRVIK_TRY(install(L, game, mod_id, "register_sky", &register_sky));
  return install(L, game, mod_id, "register_clouds", &register_clouds);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {
namespace {

using registration::RawKeys;

// Key names the sky readers use, by position.
enum Key : int {
  // The order must match `kSkyNames` entry for entry: the enumerators are positions in that array,
  // and a name inserted in just one of the two shifts every later read to the wrong field.
  kMod, kDomain, kKeyframes, kDay, kStart, kFog, kTime, kIntensity, kSkyColour, kSun, kGrade,
  kStars, kExposure, kContrast, kSaturation, kGamma, kTint, kOffset,
};
constexpr std::string_view kSkyNames[] = {
    "mod_id", "domain", "keyframes", "day_length_ticks", "start_time", "cave_fog", "time",
    "intensity", "sky", "sun", "grade", "stars", "exposure", "contrast", "saturation", "gamma",
    "tint", "offset"};

// Gives none if any of the three elements is not a number, dropping those already read. It does
// not test the length, so further elements are ignored, unlike in `raw_triple`.
std::optional<std::array<float, 3>> read_triple(lua_State* L, int table, const RawKeys& keys,
                                                int key) {
  keys.get(L, table, key);
  int at = lua_gettop(L);
  std::optional<std::array<float, 3>> out;
  if (lua_istable(L, at)) {
    std::array<float, 3> v{};
    bool ok = true;
    for (int i = 0; i < 3 && ok; ++i) {
      lua_rawgeti(L, at, i + 1);
      auto f = registration::pop_f32(L);
      ok = f.has_value();
      if (f) v[static_cast<std::size_t>(i)] = *f;
    }
    if (ok) out = v;
  }
  // Cuts back to below the fetched value, whatever it was, so callers find the stack unchanged.
  lua_settop(L, at - 1);
  return out;
}

// Rebuilds a sky from a table, tolerating what it cannot read: broken keyframes are skipped and
// optional values fall back. None is returned if `keyframes` is not a table, no keyframe is
// usable, or the day length cannot be read.
std::optional<vm::Sky> sky_from_entry(lua_State* L, int entry, const RawKeys& keys,
                                      std::string mod_id, std::optional<std::string> domain) {
  using registration::pop_f32;
  int top = lua_gettop(L);
  // The last three values stand in until the entry supplies its own: a day of 1 tick, a start of
  // 0.35 and a dark fog. The day length does not survive, because an entry without one is refused
  // below.
  vm::Sky sky{std::move(mod_id), std::move(domain), {}, 1, 0.35f, {0.05f, 0.05f, 0.06f}};
  keys.get(L, entry, kKeyframes);
  int list = lua_gettop(L);
  if (!lua_istable(L, list)) {
    lua_settop(L, top);
    return std::nullopt;
  }
  // The sequence ends at the first missing entry: a list with a hole may report a length
  // past it, and what lies beyond was never checked.
  for (lua_Integer i = 1;; ++i) {
    lua_rawgeti(L, list, i);
    int k = lua_gettop(L);
    if (lua_isnil(L, k)) break;
    if (lua_istable(L, k)) {
      vm::SkyKeyframe frame;
      keys.get(L, k, kTime);
      auto time = pop_f32(L);
      keys.get(L, k, kIntensity);
      auto intensity = pop_f32(L);
      auto colour = read_triple(L, k, keys, kSkyColour);
      auto sun = read_triple(L, k, keys, kSun);
      // The four required parts stand or fall together. A keyframe lacking one is left out, and
      // the walk continues with the next.
      if (time && intensity && colour && sun) {
        frame.time = *time;
        frame.intensity = *intensity;
        frame.sky = *colour;
        frame.sun = *sun;
        keys.get(L, k, kStars);
        frame.stars = std::clamp(pop_f32(L).value_or(0.0f), 0.0f, 1.0f);
        keys.get(L, k, kGrade);
        int grade = lua_gettop(L);
        if (lua_istable(L, grade)) {
          std::pair<int, float*> knobs[] = {{kExposure, &frame.exposure},
                                            {kContrast, &frame.contrast},
                                            {kSaturation, &frame.saturation},
                                            {kGamma, &frame.gamma}};
          for (auto [key, target] : knobs) {
            keys.get(L, grade, key);
            // A knob that is missing or unreadable leaves the default of `vm::SkyKeyframe` in
            // place, so a partial grade still works.
            if (auto v = pop_f32(L)) *target = *v;
          }
          if (auto v = read_triple(L, grade, keys, kTint)) frame.tint = *v;
          if (auto v = read_triple(L, grade, keys, kOffset)) frame.offset = *v;
        }
        // Removes the grade and anything above it but keeps the keyframe; the cut at the end of
        // the pass then removes that as well.
        lua_settop(L, k);
        sky.keyframes.push_back(frame);
      }
    }
    lua_settop(L, list);
  }
  lua_settop(L, top);
  // Tested before the sort and before the remaining fields, since a sky without keyframes is no
  // answer whatever else it holds.
  if (sky.keyframes.empty()) return std::nullopt;
  // Keyframes of equal time keep the mod's order.
  sort_by_total_order(sky.keyframes, [](const vm::SkyKeyframe& k) { return k.time; });
  keys.get(L, entry, kDay);
  auto day = registration::pop_integer<std::uint32_t>(L);
  if (!day) return std::nullopt;
  sky.day_length_ticks = *day;
  keys.get(L, entry, kStart);
  float start = pop_f32(L).value_or(0.35f);
  if (!std::isfinite(start)) start = 0.35f;
  // Removes the whole days and keeps the sign: 2.25 becomes 0.25, and -0.25 stays negative until 1
  // is added, giving 0.75.
  start -= std::trunc(start);
  if (start < 0.0f) start += 1.0f;
  // Adding 1 to a tiny negative such as -1e-9 rounds to exactly 1 in a `float`. That is the same
  // moment as 0, and storing 0 keeps the result below 1.
  sky.start_time = start < 1.0f ? start : 0.0f;
  if (auto fog = read_triple(L, entry, keys, kFog)) sky.cave_fog = *fog;
  return sky;
}

}  // namespace

// Reads a sky straight from a table, without the registry, so the result has an empty mod id and
// no domain.
std::optional<vm::Sky> registration::sky_of_table(lua_State* L, int table) {
  // The key names are pushed onto the stack next, which would make a relative index such as -1
  // point at one of them instead of the table.
  table = lua_absindex(L, table);
  const int top = lua_gettop(L);
  std::optional<vm::Sky> sky;
  RawKeys keys;
  if (keys.push(L, kSkyNames)) sky = sky_from_entry(L, table, keys, {}, std::nullopt);
  // Restores the stack in either case, including when the names could not all be pushed.
  lua_settop(L, top);
  return sky;
}

// Picks one sky for exactly the slot asked for. A domain without a registration gives none; this
// function does not fall back to the default sky.
std::optional<vm::Sky> LuaVm::sky_for(std::optional<std::string_view> domain) const {
  lua_State* L = state();
  // (is a reference mod, mod id) ranks the candidates; the smallest wins.
  std::optional<std::pair<bool, std::string>> best;
  std::optional<vm::Sky> answer;
  registration::walk_entries(
      L, vm::kSkiesKey, kSkyNames, [&](std::string, int entry, const RawKeys& keys) {
        keys.get(L, entry, kDomain);
        auto own = lua_type(L, -1) == LUA_TSTRING ? registration::pop_text(L)
                                                  : (lua_pop(L, 1), std::nullopt);
        // With a domain given, an entry that has none differs from it and is skipped. Without one,
        // every entry that names a domain is skipped.
        if (domain ? own != *domain : own.has_value()) return;
        keys.get(L, entry, kMod);
        auto mod_id = lua_type(L, -1) == LUA_TSTRING ? registration::pop_text(L)
                                                     : (lua_pop(L, 1), std::nullopt);
        if (!mod_id) return;
        // False sorts before true, so a mod outside the reference set named `zeta` beats a
        // reference mod named `alpha`. Within the same group the smaller id wins, `a` before `b`.
        // The outcome therefore does not depend on the order in which the table is walked.
        std::pair<bool, std::string> rank{reference_mods_.contains(*mod_id), *mod_id};
        if (best && !(rank < *best)) return;
        // The rank is recorded before the entry is read. If the best-ranked entry turns out
        // unreadable, the answer is none and not the sky of the runner-up.
        best = rank;
        answer = sky_from_entry(L, entry, keys, std::move(*mod_id),
                                domain ? std::optional<std::string>(*domain) : std::nullopt);
      });
  return answer;
}

// Works in two passes: the first collects the distinct domains, the second asks `sky_for` about
// each. The ranking rule thus lives in one place, and the result has at most one sky per slot, in
// sorted order.
std::vector<vm::Sky> LuaVm::registered_skies() const {
  lua_State* L = state();
  std::set<std::optional<std::string>> domains;  // none (the default sky) sorts first
  registration::walk_entries(L, vm::kSkiesKey, kSkyNames,
                             [&](std::string, int entry, const RawKeys& keys) {
                               keys.get(L, entry, kDomain);
                               domains.insert(lua_type(L, -1) == LUA_TSTRING
                                                  ? registration::pop_text(L)
                                                  : (lua_pop(L, 1), std::nullopt));
                             });
  std::vector<vm::Sky> skies;
  for (const auto& domain : domains)
    if (auto sky = sky_for(domain ? std::optional<std::string_view>(*domain) : std::nullopt))
      skies.push_back(std::move(*sky));
  return skies;
}

// Chooses among mods by the same rank as `sky_for`, but there is a single slot for the whole
// world, and the mod id comes from the table key instead of a field.
std::optional<atmosphere::CloudLayer> LuaVm::registered_clouds() const {
  lua_State* L = state();
  // The positions matter: the loop reads 3 and 5 as integers and the rest as floats, and the
  // assignments at the end use the same numbers.
  constexpr std::string_view kNames[] = {
      "base",    "thickness", "cell",    "detail",  "frequency", "octaves",
      "towers",  "drift_x",   "drift_z", "evolve",  "colour0",   "colour1",
      "colour2", "shade0",    "shade1",  "shade2"};
  std::optional<std::pair<bool, std::string>> best;
  std::optional<atmosphere::CloudLayer> answer;
  registration::walk_entries(L, vm::kCloudsKey, kNames, [&](std::string mod_id, int entry,
                                                              const RawKeys& keys) {
    std::pair<bool, std::string> rank{reference_mods_.contains(mod_id), mod_id};
    if (best && !(rank < *best)) return;
    best = rank;
    // Clears what a lower-ranked mod left behind, because the early returns below would otherwise
    // let that layer stand as the answer for this one.
    answer.reset();
    std::array<std::optional<float>, 16> v;
    std::optional<std::uint8_t> detail;
    std::optional<std::uint8_t> octaves;
    // All sixteen values are fetched and popped before any is judged, so the returns below leave
    // nothing on the stack.
    for (int i = 0; i < 16; ++i) {
      keys.get(L, entry, i);
      if (i == 3)
        detail = registration::pop_integer<std::uint8_t>(L);
      else if (i == 5)
        octaves = registration::pop_integer<std::uint8_t>(L);
      else
        v[static_cast<std::size_t>(i)] = registration::pop_f32(L);
    }
    // Positions 3 and 5 are skipped since they were read into `detail` and `octaves` and are empty
    // in `v`. One missing value rejects the layer as a whole; no default is filled in at this
    // stage.
    for (int i = 0; i < 16; ++i)
      if (i != 3 && i != 5 && !v[static_cast<std::size_t>(i)]) return;
    if (!detail || !octaves) return;
    atmosphere::CloudLayer layer;
    layer.base = *v[0];
    layer.thickness = *v[1];
    layer.cell = *v[2];
    layer.detail = *detail;
    layer.frequency = *v[4];
    layer.octaves = *octaves;
    layer.towers = *v[6];
    layer.drift_x = *v[7];
    layer.drift_z = *v[8];
    layer.evolve = *v[9];
    layer.colour = {*v[10], *v[11], *v[12]};
    layer.shade = {*v[13], *v[14], *v[15]};
    answer = layer;
  });
  return answer;
}

}  // namespace orrvik_core::script
