// `game.register_domain` with its universe position and generator, and the two per-mod
// functions `register_on_generate` and `register_on_tick`.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/base/float_text.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

// The fields a domain spec may hold. A new field has to be listed here as well as read in
// `register_domain`, or `refuse_unknown` turns the spec away.
constexpr std::string_view kDomainFields[] = {"id",       "kind",      "scale",
                                              "position", "instanced", "generator"};
/// The farthest a domain may sit from the universe's origin on each axis, in blocks.
constexpr double kMaxUniverseCoordinate = 4e18;

// `universal_position` of the value on top (popped), which `optional_table` found a table
// (`given`) or nil.
lua::Result<std::optional<sky::UniversalPos>> position_on_top(lua_State* L, bool given,
                                                               std::string_view context) {
  // Consumes the value on top when it succeeds. An empty result means no position was given, which
  // is not the same as a position at 0, 0, 0.
  int position = lua_gettop(L);
  if (!given) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  std::int64_t axes[3] = {0, 0, 0};
  const char* names[3] = {"x", "y", "z"};
  for (int a = 0; a < 3; ++a) {
    ORRVIK_TRY(field(L, position, names[a]));
    auto value = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!value)
      return lua::fail(fmt::format("{}: `position` needs `{}`, a number of blocks in the universe",
                                   context, names[a]));
    // Finiteness is tested first because NaN would pass the comparison. The bound lies below 2^63
    // (about 9.22e18), so the cast below cannot overflow.
    if (!std::isfinite(*value) || std::fabs(*value) > kMaxUniverseCoordinate)
      return lua::fail(
          fmt::format("{}: `position.{}` must be a finite number within 4e18 blocks, got {}",
                      context, names[a], float_text(*value)));
    // Cuts towards zero, so 2.7 becomes 2 and -2.7 becomes -2, where rounding down would give -3.
    axes[a] = static_cast<std::int64_t>(std::trunc(*value));
  }
  lua_pop(L, 1);
  return sky::UniversalPos{axes[0], axes[1], axes[2]};
}

}  // namespace

// For a spec read by stack index, such as the options table of `create_domain`; the overload below
// serves a spec opened through `SpecFields`. Both leave the field on top for `position_on_top` to
// check and pop.
lua::Result<std::optional<sky::UniversalPos>> universal_position(lua_State* L, int spec,
                                                                 std::string_view context) {
  bool given = ORRVIK_TRY(optional_table(L, spec, "position", context));
  return position_on_top(L, given, context);
}

lua::Result<std::optional<sky::UniversalPos>> universal_position(lua_State* L,
                                                                 const SpecFields& spec,
                                                                 std::string_view context) {
  bool given = ORRVIK_TRY(optional_table(L, spec, "position", context));
  return position_on_top(L, given, context);
}

namespace {

// Reads and checks the whole spec before anything is filed, so a spec refused for a bad field
// leaves no half-made domain in the registry.
lua::Result<int> register_domain(lua_State* L, const std::string& mod_id) {
  SpecFields spec(kDomainFields);
  std::string id = ORRVIK_TRY(open_spec(L, "register_domain", mod_id, spec));
  ORRVIK_TRY(refuse_unknown(L, "register_domain", id, spec));
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  std::string prefix = fmt::format("register_domain(\"{}\")", qualified);

  ORRVIK_TRY(spec.push(L, "kind"));
  auto kind = lua::to_text(L, -1);
  lua_pop(L, 1);
  // A missing `kind`, or one that gives no text, becomes "voxel"; a text other than the two known
  // kinds is refused.
  std::string kind_text = kind ? std::move(*kind) : std::string("voxel");
  if (kind_text != "voxel" && kind_text != "sparse")
    return lua::fail(
        fmt::format("{}: `kind` is \"voxel\" or \"sparse\", not \"{}\"", prefix, kind_text));
  ORRVIK_TRY(spec.push(L, "scale"));
  auto number = lua::to_number(L, -1);
  lua_pop(L, 1);
  double scale = number ? *number : 1.0;
  // A missing scale has become 1.0 by now. Zero, negative numbers, infinity and NaN are refused,
  // while a fraction such as 0.5 passes.
  if (!std::isfinite(scale) || !(scale > 0.0))
    return lua::fail(fmt::format("{}: `scale` must be a positive number", prefix));
  ORRVIK_TRY(spec.push(L, "instanced"));
  bool instanced = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  auto position = ORRVIK_TRY(universal_position(L, spec, prefix));
  ORRVIK_TRY(spec.push(L, "generator"));
  // The generator stays on the stack and its index is kept, because it is pushed again once the
  // entry is known to be new.
  int generator = lua_gettop(L);
  bool has_generator = lua_isfunction(L, generator);
  if (has_generator && kind_text == "sparse")
    return lua::fail(
        fmt::format("{}: a sparse domain holds no voxels, so a generator would never run", prefix));

  // Has to come before the generator is stored: that key is built from the same qualified id, so a
  // duplicate registration refused later would already have overwritten the first domain's
  // generator.
  int domains = ORRVIK_TRY(fresh_entry(
      L, vm::kDomainsKey, qualified,
      fmt::format("{}: already registered; a second registration would silently replace the "
                  "first",
                  prefix)));

  if (has_generator) {
    lua_pushvalue(L, generator);
    ORRVIK_TRY(lua::set_registry(L, fmt::format("{}{}", vm::kDomainGeneratePrefix, qualified)));
    // Beside the function itself, this table maps the domain's qualified id to the mod that
    // registered it.
    ORRVIK_TRY(registry_table(L, vm::kDomainGenerateList));
    ORRVIK_TRY(lua::push_text(L, mod_id));
    ORRVIK_TRY(lua::set_field(L, -2, qualified));
    lua_pop(L, 1);
  }
  // Coordinates are kept as integers: one beyond 2^53 would lose blocks as a float.
  std::array<RecordField, 6> entry{{{"kind", std::string_view(kind_text)},
                                     {"scale", lua_Number{scale}},
                                     {"instanced", instanced}}};
  // Counts the records in use. Without a position the last three of the six stay blank, and the
  // span handed to `file_record` stops before them.
  std::size_t fields = 3;
  if (position) {
    // `registered_domains` looks these fields up by the same spelling, so a rename has to be made
    // in both places. The three axes are written together or not at all.
    entry[fields++] = {"position_x", lua_Integer{position->x}};
    entry[fields++] = {"position_y", lua_Integer{position->y}};
    entry[fields++] = {"position_z", lua_Integer{position->z}};
  }
  ORRVIK_TRY(file_record(L, domains, qualified, std::span(entry.data(), fields)));
  return 0;
}

// `register_on_generate` and `register_on_tick`: the mod's function under its own key
// (a later call replaces it) and the mod's id appended to the list, once per call.
lua::Result<int> register_handler(lua_State* L, const std::string& mod_id,
                                  std::string_view function, const std::string& key,
                                  std::string_view list) {
  // Checked before the stack is resized: `lua_settop` would fill a missing argument with nil, and
  // the message could no longer tell "no value" from a nil that was passed.
  if (!lua_isfunction(L, 1))
    return lua::fail(fmt::format("bad argument #1 to '{}' (function expected, got {})", function,
                                 lua_isnone(L, 1) ? "no value" : lua::type_name(L, 1)));
  // Leaves the function alone at index 1, so the list pushed next lands at index 2, where `append`
  // expects it.
  lua_settop(L, 1);
  ORRVIK_TRY(check_open(L, mod_id));
  ORRVIK_TRY(registry_table(L, list));
  lua_pushvalue(L, 1);
  // The function is stored before the id is appended, so a failure in between leaves an unlisted
  // function rather than a listed mod without one.
  ORRVIK_TRY(lua::set_registry(L, key));
  ORRVIK_TRY(lua::push_text(L, mod_id));
  ORRVIK_TRY(lua::append(L, 2));
  return 0;
}

lua::Result<void> install_handler(lua_State* L, int game, std::string_view mod_id,
                                  std::string_view hook, std::string_view list) {
  std::string function = registrar_name(hook);
  // The closure owns its copies of the id, name and key but holds `list` as a view, so the text
  // behind it must live as long as the Lua function; the callers below pass constants.
  auto fn = [id = std::string(mod_id), function, key = handler_key(hook, mod_id),
             list](lua_State* S) { return register_handler(S, id, function, key, list); };
  if (auto made = lua::push_function(L, "game." + function, std::move(fn)); !made) return made;
  return lua::set_field(L, game, function);
}

}  // namespace

lua::Result<void> install_on_generate(lua_State* L, int game, std::string_view mod_id) {
  return install_handler(L, game, mod_id, vm::kGenerateHook, vm::kGenerateList);
}

lua::Result<void> install_on_tick(lua_State* L, int game, std::string_view mod_id) {
  return install_handler(L, game, mod_id, vm::kTickHook, vm::kTickList);
}

lua::Result<void> install_domains_and_fluids(lua_State* L, int game, std::string_view mod_id) {
  ORRVIK_TRY(install(L, game, mod_id, "register_domain", &register_domain));
  return install_fluid(L, game, mod_id);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {
namespace {

// A stored coordinate: an integer as it stands, a float truncated towards zero and
// saturated at the integer's range, NaN as 0.
std::optional<std::int64_t> pop_coordinate(lua_State* L) {
  std::optional<std::int64_t> out;
  // Tests how the number is stored, not its value: 5 passes and 5.0 does not. Integers skip the
  // path through a double, which would turn 2^53 + 1 into 2^53.
  if (lua_isinteger(L, -1)) {
    out = lua_tointeger(L, -1);
    lua_pop(L, 1);
    return out;
  }
  auto value = registration::pop_number(L);
  if (!value) return out;
  // 2^63 is exact as a double, while the largest 64-bit integer is not and would round up to it.
  // Values from 2^63 upwards must therefore be caught before the cast, whose result would be
  // undefined.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // NaN fails both range comparisons below and would reach the cast, so it is handled first.
  if (std::isnan(*value)) return 0;
  if (*value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (*value <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(*value));
}

}  // namespace

// Reads back what `register_domain` filed and returns it in order of id, so the result does not
// depend on the order of the walk.
std::vector<std::pair<std::string, domain::Spec>> LuaVm::registered_domains() const {
  using namespace registration;
  lua_State* L = state();
  std::vector<std::pair<std::string, domain::Spec>> domains;
  constexpr std::string_view kNames[] = {"kind",       "scale",      "instanced",
                                         "position_x", "position_y", "position_z"};
  // `keys.get` takes a position in `kNames`, so the order of that array matters: 0 to 2 are kind,
  // scale and instanced, and `3 + a` picks the x, y or z field.
  walk_entries(L, vm::kDomainsKey, kNames, [&](std::string id, int entry, const RawKeys& keys) {
    keys.get(L, entry, 0);
    auto kind = pop_text(L);
    keys.get(L, entry, 1);
    auto scale = pop_number(L);
    keys.get(L, entry, 2);
    bool instanced = pop_truth(L, false);
    std::optional<std::int64_t> axes[3];
    for (int a = 0; a < 3; ++a) {
      keys.get(L, entry, 3 + a);
      axes[a] = pop_coordinate(L);
    }
    // An entry without a readable kind or scale is left out. The check waits until each field has
    // been fetched and popped.
    if (!kind || !scale) return;
    domain::Spec spec;
    spec.scale = *scale;
    spec.sparse = *kind == "sparse";
    spec.instanced = instanced;
    // A position needs all three axes; if one is missing, the domain is returned without any.
    if (axes[0] && axes[1] && axes[2])
      spec.position = sky::UniversalPos{*axes[0], *axes[1], *axes[2]};
    domains.emplace_back(std::move(id), spec);
  });
  // Ids are unique keys: no two compare equal.
  std::sort(domains.begin(), domains.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return domains;
}

}  // namespace orrvik_core::script
