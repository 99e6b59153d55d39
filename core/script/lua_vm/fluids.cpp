// `game.register_fluid`: a fluid, the block it is drawn as and the numbers the fluid
// simulation and the client use for it.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/float_text.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

// `register_fluid` builds its `SpecFields` from these keys and runs `refuse_unknown` against them
// before it reads any value but the id.
constexpr std::string_view kFluidFields[] = {"id",        "material",      "waterlogs_at",
                                             "tick_rate", "evaporates",    "color",
                                             "opacity",   "light_falloff", "washes"};

// An integer field that falls back to `fallback` when it does not read as a `T`.
template <class T>
lua::Result<T> integer_or(lua_State* L, const SpecFields& spec, std::string_view key,
                          T fallback) {
  // Two kinds of failure part here: an error from the push goes up to the caller, while a value
  // that does not convert is swallowed and replaced. An `evaporates` of -1 therefore registers as
  // 0 and raises nothing.
  ORRVIK_TRY(spec.push(L, key));
  auto value = lua::to_integer<T>(L, -1);
  lua_pop(L, 1);
  return value ? *value : fallback;
}

}  // namespace

/// The fluid's colour seen from inside: `color` {r, g, b}, each 0..=255, 255 when absent.
lua::Result<std::array<std::uint8_t, 3>> fluid_colour(lua_State* L, const SpecFields& spec,
                                                      std::string_view prefix) {
  // `optional_table` leaves one value on the stack whether or not the table is there, so both ways
  // out pop exactly one.
  bool has_color = ORRVIK_TRY(optional_table(L, spec, "color", prefix));
  int color = lua_gettop(L);
  std::array<std::uint8_t, 3> rgb{255, 255, 255};
  if (!has_color) {
    lua_pop(L, 1);
    return rgb;
  }
  auto channels = ORRVIK_TRY(read_channels(L, color, prefix, "color", 255, 255));
  // The narrowing cast relies on `read_channels` having refused anything outside 0..=255; a larger
  // number would wrap silently.
  for (int c = 0; c < 3; ++c) rgb[c] = static_cast<std::uint8_t>(channels[c]);
  lua_pop(L, 1);
  return rgb;
}

namespace {

// Every range check stands before `fresh_entry` and `file_record`, so a spec refused for a bad
// number files no record. Keep new checks above those two calls.
lua::Result<int> register_fluid(lua_State* L, const std::string& mod_id) {
  SpecFields spec(kFluidFields);
  std::string id = ORRVIK_TRY(open_spec(L, "register_fluid", mod_id, spec));
  ORRVIK_TRY(refuse_unknown(L, "register_fluid", id, spec));
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  std::string prefix = fmt::format("register_fluid(\"{}\")", qualified);

  ORRVIK_TRY(spec.push(L, "material"));
  auto material_name = lua::to_text(L, -1);
  lua_pop(L, 1);
  // A `material` that is present but does not read as text gets this same message. Whether a block
  // of that name exists is not checked here; the name is only qualified and filed.
  if (!material_name)
    return lua::fail(fmt::format(
        "{}: missing required field `material`. A fluid is drawn as a registered block; name "
        "the one it should look like.",
        prefix));
  std::string material = ORRVIK_TRY(qualify(mod_id, *material_name));

  // The default of 14 is the smallest majority of 27 cells: 13 filled cells leave the fluid room,
  // 14 count as floor.
  auto waterlogs_at = ORRVIK_TRY(integer_or<std::uint32_t>(L, spec, "waterlogs_at", 14));
  if (waterlogs_at < 1 || waterlogs_at > 27)
    return lua::fail(fmt::format(
        "{}: waterlogs_at must be 1..=27, got {}. It is how many of a block's 27 cells must be "
        "filled before this fluid treats it as floor.",
        prefix, waterlogs_at));
  auto tick_rate = ORRVIK_TRY(integer_or<std::uint8_t>(L, spec, "tick_rate", 1));
  // Only a value that reads as 0 gets here, because an absent or unreadable one has already become
  // 1.
  if (tick_rate == 0)
    return lua::fail(fmt::format(
        "{}: tick_rate must be at least 1, got 0. A fluid that updates every zeroth tick never "
        "moves, which reads as the engine ignoring the mod.",
        prefix));
  auto evaporates = ORRVIK_TRY(integer_or<std::uint32_t>(L, spec, "evaporates", 0));
  auto rgb = ORRVIK_TRY(fluid_colour(L, spec, prefix));
  ORRVIK_TRY(spec.push(L, "opacity"));
  auto number = lua::to_number(L, -1);
  lua_pop(L, 1);
  float opacity = number ? static_cast<float>(*number) : 0.72f;
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  // The test sees the value after narrowing to float: 1.00000001 rounds to 1.0 and passes.
  if (!(opacity >= 0.0f && opacity <= 1.0f))
    return lua::fail(fmt::format(
        "{}: opacity must be 0.0..=1.0, got {}. It is how much of what is behind a surface of "
        "this fluid it hides — 1.0 for lava, 0.72 for water.",
        prefix, float_text(opacity)));
  auto falloff = ORRVIK_TRY(integer_or<std::uint8_t>(L, spec, "light_falloff", 0));
  if (falloff > 15)
    return lua::fail(fmt::format(
        "{}: light_falloff must be 0..=15, got {}. It is how many levels of light a block of "
        "this fluid takes out of what reaches it; 0 is like air and 15 is pitch dark one block "
        "down.",
        prefix, falloff));

  int fluids = ORRVIK_TRY(fresh_entry(L, vm::kFluidsKey, qualified,
                                      fmt::format("fluid `{}` is already registered", qualified)));

  ORRVIK_TRY(spec.push(L, "washes"));
  // Absent means true, so a mod has to write `washes = false` to turn it off. The default is
  // settled here and filed as a plain boolean.
  bool washes = lua_isnil(L, -1) || lua::to_boolean(L, -1);
  lua_pop(L, 1);
  // These keys must match `kNames` in `registered_fluids`, which reads the record back. The colour
  // is flattened into three integers, and `opacity` widens from float to double without loss, so
  // it narrows back to the same value.
  const RecordField entry[] = {{"material", std::string_view(material)},
                               {"waterlogs_at", lua_Integer{waterlogs_at}},
                               {"tick_rate", lua_Integer{tick_rate}},
                               {"evaporates", lua_Integer{evaporates}},
                               {"opacity", lua_Number{opacity}},
                               {"light_falloff", lua_Integer{falloff}},
                               {"washes", washes},
                               {"color_r", lua_Integer{rgb[0]}},
                               {"color_g", lua_Integer{rgb[1]}},
                               {"color_b", lua_Integer{rgb[2]}}};
  ORRVIK_TRY(file_record(L, fluids, qualified, entry));
  return 0;
}

}  // namespace

lua::Result<void> install_fluid(lua_State* L, int game, std::string_view mod_id) {
  return install(L, game, mod_id, "register_fluid", &register_fluid);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {

// Reads the filed records back out of the registry into plain structs, sorted by id so that the
// result does not depend on Lua's table order.
std::vector<vm::FluidRules> LuaVm::registered_fluids() const {
  using namespace registration;
  lua_State* L = state();
  std::vector<vm::FluidRules> fluids;
  // The numbers given to `keys.get` below are positions in this list, so reordering it or
  // inserting a name means renumbering those calls.
  constexpr std::string_view kNames[] = {"material",      "waterlogs_at", "evaporates", "color_r",
                                         "color_g",       "color_b",      "tick_rate",  "opacity",
                                         "light_falloff", "washes"};
  walk_entries(L, vm::kFluidsKey, kNames, [&](std::string id, int entry, const RawKeys& keys) {
    keys.get(L, entry, 0);
    auto material = pop_text(L);
    keys.get(L, entry, 1);
    auto waterlogs_at = pop_integer<std::uint32_t>(L);
    keys.get(L, entry, 2);
    auto evaporates = pop_integer<std::uint32_t>(L);
    std::optional<std::uint8_t> bytes[4];  // color_r, color_g, color_b, tick_rate
    for (int k = 0; k < 4; ++k) {
      // Positions 3 to 6 are the four byte-sized fields: k = 0 reads `color_r` at 3, and k = 3
      // reads `tick_rate` at 6.
      keys.get(L, entry, 3 + k);
      bytes[k] = pop_integer<std::uint8_t>(L);
    }
    keys.get(L, entry, 7);
    auto opacity = pop_f32(L);
    keys.get(L, entry, 8);
    auto falloff = pop_integer<std::uint8_t>(L);
    keys.get(L, entry, 9);
    bool washes = pop_truth(L, false);
    // One field that does not read drops the whole record without an error. `washes` is not
    // tested, since it is a plain bool with no unreadable state.
    if (material && waterlogs_at && evaporates && bytes[0] && bytes[1] && bytes[2] && bytes[3] &&
        opacity && falloff)
      fluids.push_back(vm::FluidRules{std::move(id), std::move(*material), *waterlogs_at,
                                      *evaporates, *bytes[0], *bytes[1], *bytes[2], *bytes[3],
                                      *opacity, *falloff, washes});
  });
  // Ids are unique keys: no two compare equal.
  std::sort(fluids.begin(), fluids.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return fluids;
}

}  // namespace orrvik_core::script
