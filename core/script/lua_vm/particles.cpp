// `game.emit_particles` and `game.show_over`: a burst of particles at a place and a row of
// pictures over an entity, for the players near them. Numbers are clamped, never
// refused; wrong types are errors; the answer is how many players were told.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/world/particle_access.h"
#include "core/base/sanitise.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/present.h"

namespace orrvik_core::script::lua_vm {
namespace {

using ParticleSlot = ServiceSlot<particle::Access>;

// Defaults of a badge.
constexpr float kBadgeSeconds = 2.0f;
constexpr float kBadgeSize = 0.4f;
constexpr std::uint8_t kBadgeCount = 1;
// Particles of a burst when the mod names no count.
constexpr std::int64_t kBurstCount = 8;

// A colour channel: NaN gives 255, else clamp(v, 0, 1) × 255 with the fraction dropped.
std::uint8_t channel_byte(double v) {
  // This test has to come first: std::clamp hands NaN back unchanged, and converting NaN to an
  // integer is undefined.
  if (std::isnan(v)) return 255;
  // For example, 0.5 gives 127.5 and so 127, while -2 gives 0 and 7 gives 255.
  return static_cast<std::uint8_t>(std::clamp(v, 0.0, 1.0) * 255.0);
}

// `colour` { r, g, b, a } of the table, by name; opaque white when absent, 255 for a
// channel not given. Errors: "{name}: `colour` is a table { r, g, b, a }"; a conversion.
lua::Result<std::array<std::uint8_t, 4>> particle_colour(lua_State* L, int table,
                                                         std::string_view name) {
  std::array<std::uint8_t, 4> rgba{255, 255, 255, 255};
  // push_field leaves a value on the stack even when it reports the field absent, so the default
  // path pops too.
  if (!ORRVIK_TRY(push_field(L, table, "colour"))) {
    lua_pop(L, 1);
    return rgba;
  }
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return lua::fail(fmt::format("{}: `colour` is a table {{ r, g, b, a }}", name));
  }
  // An absolute index, so it still names the colour table while the channel reads push and pop
  // above it.
  const int at = lua_gettop(L);
  constexpr std::string_view kChannels[] = {"r", "g", "b", "a"};
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    auto v = ORRVIK_TRY(optional_number(L, at, kChannels[i]));
    // { r = 1, g = 0 } becomes 255, 0, 255, 255.
    rgba[i] = v ? channel_byte(*v) : 255;
  }
  lua_pop(L, 1);
  return rgba;
}

// A table { x, y, z } in field `key`, each axis 0 when missing; (0, 0, 0) when absent.
// Errors: "{name}: `{key}` is a table { x, y, z }"; a conversion.
lua::Result<std::array<float, 3>> particle_vector(lua_State* L, int table, std::string_view key,
                                                  std::string_view name) {
  std::array<float, 3> out{};
  if (!ORRVIK_TRY(push_field(L, table, key))) {
    lua_pop(L, 1);
    return out;
  }
  if (!lua_istable(L, -1)) {
    lua_pop(L, 1);
    return lua::fail(fmt::format("{}: `{}` is a table {{ x, y, z }}", name, key));
  }
  const int at = lua_gettop(L);
  constexpr std::string_view kAxes[] = {"x", "y", "z"};
  // { y = 2 } gives (0, 2, 0); huge finite values are held to the float range by as_f32.
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = ORRVIK_TRY(f32_field(L, at, kAxes[i], 0.0f));
  lua_pop(L, 1);
  return out;
}

// An optional integer field clamped into lo..hi; `absent` when nil. Errors: a conversion.
lua::Result<std::int64_t> clamped_count(lua_State* L, int table, std::int64_t lo, std::int64_t hi,
                                        std::int64_t absent) {
  auto count = ORRVIK_TRY(optional_integer<std::int64_t>(L, table, "count"));
  // Clamping happens in 64 bits, before the callers narrow the result: a count of 70000 becomes
  // 65535 in particle_emit instead of wrapping to 4464. `absent` is returned unclamped, so it has
  // to lie in range already.
  return count ? std::clamp(*count, lo, hi) : absent;
}

// Reads and converts all fields first and calls the service last, so a conversion error means that
// no particles were sent.
lua::Result<int> particle_emit(lua_State* L, const ParticleSlot& slot) {
  constexpr std::string_view kName = "emit_particles";
  ORRVIK_TRY(table_argument(L, 1, kName));
  lua_settop(L, 1);
  // A missing `pos` and one of another type get the same text. The table stays on the stack,
  // because the axes and the domain are both read from it.
  if (!ORRVIK_TRY(push_field(L, 1, "pos")) || !lua_istable(L, -1))
    return lua::fail("emit_particles needs a `pos` table");
  const int pos = lua_gettop(L);
  particle::Emission emission;
  // This assigns the whole burst, so it must run before `pos` and `count` are filled in below;
  // burst_of sets neither.
  emission.burst = ORRVIK_TRY(burst_of(L, 1, kName));
  constexpr std::string_view kAxes[] = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    ORRVIK_TRY(push_field(L, pos, kAxes[i]));
    auto coordinate = lua::to_number(L, -1);
    lua_pop(L, 1);
    // Unlike the axes of `velocity` and `area`, these have no default: one that does not convert
    // ends the call with an error naming it, such as pos.y.
    if (!coordinate) return field_error(fmt::format("pos.{}", kAxes[i]), coordinate.error());
    emission.burst.pos[i] = *coordinate;
  }
  emission.burst.count =
      static_cast<std::uint16_t>(ORRVIK_TRY(clamped_count(L, 1, 0, 65535, kBurstCount)));
  auto domain = ORRVIK_TRY(optional_text(L, pos, "domain"));
  // The domain comes from the `pos` table, not from the argument table, and an empty one counts as
  // absent.
  emission.domain = domain && !domain->empty() ? *std::move(domain) : std::string("overworld");
  emission.radius = ORRVIK_TRY(f32_field(L, 1, "radius", particle::kRadiusSubstitute));
  emission.player = ORRVIK_TRY(player_field(L, 1, kName));
  // Apart from `count`, the numbers have only been fitted to a float so far; their limits are
  // applied here, on the complete emission.
  emission = particle::sanitise(std::move(emission));
  const std::uint32_t told = served(slot, std::uint32_t{0}, [&](particle::Access& particles) {
    return particles.emit(emission.domain, emission.burst, emission.radius, emission.player);
  });
  lua_pushinteger(L, told);
  return 1;
}

// Argument 1 is the entity and argument 2 the table of options. As in particle_emit, every field
// is converted before the service is called.
lua::Result<int> particle_badge(lua_State* L, const ParticleSlot& slot) {
  constexpr std::string_view kName = "show_over";
  ORRVIK_TRY(table_argument(L, 2, kName));
  lua_settop(L, 2);
  particle::Badge badge;
  badge.entity = ORRVIK_TRY(bits_from_lua(L, 1, "an entity id"));
  badge.colour = ORRVIK_TRY(particle_colour(L, 2, kName));
  badge.count = static_cast<std::uint8_t>(
      ORRVIK_TRY(clamped_count(L, 2, 0, particle::kMaxBadgeCount, kBadgeCount)));
  // There is no presence test here, unlike for `texture` in burst_of: an absent `picture` is left
  // to content_hash.
  badge.picture = ORRVIK_TRY(content_hash(L, 2, "picture"));
  const float seconds = ORRVIK_TRY(f32_field(L, 2, "seconds", kBadgeSeconds));
  const float size = ORRVIK_TRY(f32_field(L, 2, "size", kBadgeSize));
  const float radius = ORRVIK_TRY(f32_field(L, 2, "radius", particle::kRadiusSubstitute));
  const auto player = ORRVIK_TRY(player_field(L, 2, kName));
  // as_f32 lets NaN and infinities through, so these values still need sanitise::clamp, which also
  // receives each field's default.
  badge.seconds = sanitise::clamp(seconds, 0.0f, particle::kMaxBadgeSeconds, kBadgeSeconds);
  badge.size = sanitise::clamp(size, 0.0f, particle::kMaxBadgeSize, kBadgeSize);
  // The radius is not part of the badge and travels as an argument of its own.
  const float within =
      sanitise::clamp(radius, 0.0f, particle::kMaxRadius, particle::kRadiusSubstitute);
  const std::uint32_t told = served(slot, std::uint32_t{0}, [&](particle::Access& particles) {
    return particles.show_over(badge, within, player);
  });
  lua_pushinteger(L, told);
  return 1;
}

}  // namespace

// Converting a finite double beyond the float range is undefined, so 1e300 is first brought down
// to the largest float. NaN and infinities skip the clamp and convert as they are.
float as_f32(double value) {
  constexpr double kMost = std::numeric_limits<float>::max();
  if (std::isfinite(value)) value = std::clamp(value, -kMost, kMost);
  return static_cast<float>(value);
}

lua::Result<float> f32_field(lua_State* L, int table, std::string_view key, float absent) {
  auto value = ORRVIK_TRY(optional_number(L, table, key));
  return value ? as_f32(*value) : absent;
}

// Reads the part of a burst that does not depend on where it happens; the caller supplies position
// and count and applies the limits. The first field that fails to convert ends the read.
lua::Result<particle::Burst> burst_of(lua_State* L, int table, std::string_view name) {
  // The reads below push values, which would shift what a negative index refers to.
  table = lua_absindex(L, table);
  particle::Burst burst;
  burst.colour = ORRVIK_TRY(particle_colour(L, table, name));
  burst.size = ORRVIK_TRY(f32_field(L, table, "size", particle::kSizeSubstitute));
  burst.lifetime = ORRVIK_TRY(f32_field(L, table, "lifetime", particle::kLifetimeSubstitute));
  burst.velocity = ORRVIK_TRY(particle_vector(L, table, "velocity", name));
  burst.spread = ORRVIK_TRY(f32_field(L, table, "spread", 0.0f));
  burst.area = ORRVIK_TRY(particle_vector(L, table, "area", name));
  burst.gravity = ORRVIK_TRY(f32_field(L, table, "gravity", 0.0f));
  const bool collide_given = ORRVIK_TRY(push_field(L, table, "collide"));
  // An absent `collide` means true, and the pushed value is looked at only when one was given.
  burst.collide = !collide_given || lua::to_boolean(L, -1);
  lua_pop(L, 1);
  // Pushed only to learn whether it is there, since content_hash reads the field again by key.
  // Without it, burst.texture keeps its initial value.
  const bool textured = ORRVIK_TRY(push_field(L, table, "texture"));
  lua_pop(L, 1);
  if (textured) burst.texture = ORRVIK_TRY(content_hash(L, table, "texture"));
  return burst;
}

lua::Result<void> install_particles(lua_State* L, int game, const ParticleSlot& slot) {
  game = lua_absindex(L, game);
  // Each function holds its own copy of the slot, because the reference passed in may end before
  // Lua makes the call.
  ORRVIK_TRY(store_function(L, game, "emit_particles",
                            [held = slot](lua_State* S) { return particle_emit(S, held); }));
  return store_function(L, game, "show_over",
                        [held = slot](lua_State* S) { return particle_badge(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
