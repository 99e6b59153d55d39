// `game.map`, the map handle's methods and its shared parts. Arguments and options are
// read before the map is locked; the lock is held only while the map is worked on.
#include "core/script/lua_vm/map_handle.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>

#include "core/base/error.h"
#include "core/script/budget.h"
#include "core/base/log.h"
#include "core/script/lua_vm/density_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/heightmap.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/base/unicode.h"

namespace orrvik_core::script::lua_vm {
namespace {

using detgen::map::Map;
constexpr std::string_view kPoisoned = "this map was poisoned by an earlier error";

// Every method starts here: the handle must be argument 1, as Lua passes it for `map:method()`, so
// the script's own arguments start at position 2.
lua::Result<lua::Borrow<MapHandle>> map_self(lua_State* L, const lua::MethodCall& call) {
  return lua::borrow<MapHandle>(L, 1, MapHandle::type(), call);
}

/// The map for a method that works over every sample (its work was charged before the call
/// by the cost table, from `map_size`).
lua::Result<lua::Borrow<MapHandle>> map_to_work_on(lua_State* L, const lua::MethodCall& call) {
  return map_self(L, call);
}

/// What the methods' costs count by: the samples (none for a poisoned map, which refuses).
std::uint64_t map_size(const MapHandle& handle) {
  auto map = handle.map->lock();
  return map ? (**map).samples.size() : 0;
}

lua::Result<void> table_at(lua_State* L, int position, const lua::MethodCall& call) {
  if (lua_istable(L, position)) return {};
  return lua::fail(lua::argument_error(
      call.qualified, position, fmt::format("expected a table, got {}", lua::type_name(L, position))));
}

lua::Result<int> side(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_self(L, call));
  auto map = ORRVIK_TRY(self->locked());
  lua_pushinteger(L, map->side);
  return 1;
}

lua::Result<int> scale(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_self(L, call));
  auto map = ORRVIK_TRY(self->locked());
  lua_pushinteger(L, map->scale);
  return 1;
}

// Takes a single options table, in which only `amplitude` has its default set here, 1.0. All of it
// is parsed first, so a bad option leaves the samples as they were.
lua::Result<int> noise(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  ORRVIK_TRY(table_at(L, 2, call));
  const auto params = ORRVIK_TRY(noise_params_in(L, 2, false));
  const float amplitude = ORRVIK_TRY(number_or(L, 2, "amplitude", 1.0f));
  const std::uint64_t seed = ORRVIK_TRY(seed_in(L, 2, "seed"));
  auto map = ORRVIK_TRY(self->locked());
  map->noise(seed, params, amplitude);
  return 0;
}

lua::Result<int> fill(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  // Anything but a userdata gets an argument error naming its Lua type. A userdata of another kind
  // passes this check and is refused by the borrow below, with a message pointing to
  // `game.density`.
  if (lua_type(L, 2) != LUA_TUSERDATA) {
    return lua::fail(lua::argument_error(
        call.qualified, 2, fmt::format("expected a DensityHandle, got {}", lua::type_name(L, 2))));
  }
  auto program = lua::borrow<DensityHandle>(L, 2, DensityHandle::type(), call);
  if (!program) return lua::fail("map:fill wants a density, from game.density");
  float y = 0;
  std::uint64_t seed = 0;
  // The options table may be left out or nil, in which case `y` and the seed both stay 0.
  if (!lua_isnoneornil(L, 3)) {
    ORRVIK_TRY(table_at(L, 3, call));
    ORRVIK_TRY(lua::index_field(L, 3, "y"));
    if (!lua_isnil(L, -1)) {
      // The number is read while it is still on the stack, then popped before the error check, so
      // both outcomes leave the stack level.
      auto read = lua::to_number(L, -1);
      lua_pop(L, 1);
      if (!read) return lua::fail(fmt::format("{}: `y` {}", call.qualified, read.error().text));
      y = static_cast<float>(*read);
    } else {
      lua_pop(L, 1);
    }
    seed = ORRVIK_TRY(seed_in(L, 3, "seed"));
  }
  auto map = ORRVIK_TRY(self->locked());
  if (auto filled = map->fill((*program)->density, y, seed); !filled)
    return lua::fail(filled.error().message());
  return 0;
}

lua::Result<int> offset(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  const float by = ORRVIK_TRY(number_arg(L, 2, call.qualified));
  auto map = ORRVIK_TRY(self->locked());
  map->offset(by);
  return 0;
}

lua::Result<int> scale_by(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  const float by = ORRVIK_TRY(number_arg(L, 2, call.qualified));
  auto map = ORRVIK_TRY(self->locked());
  map->scale_by(by);
  return 0;
}

lua::Result<int> clamp(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  const float low = ORRVIK_TRY(number_arg(L, 2, call.qualified));
  const float high = ORRVIK_TRY(number_arg(L, 3, call.qualified));
  auto map = ORRVIK_TRY(self->locked());
  if (auto clamped = map->clamp(low, high); !clamped) return lua::fail(clamped.error().message());
  return 0;
}

lua::Result<int> blur(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  const auto radius = ORRVIK_TRY(integer_arg<std::uint32_t>(L, 2, call.qualified));
  auto map = ORRVIK_TRY(self->locked());
  if (auto blurred = map->blur(radius); !blurred) return lua::fail(blurred.error().message());
  return 0;
}

// Changes only the map it is called on; the other map is read through a copy.
lua::Result<int> combine(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_to_work_on(L, call));
  if (lua_type(L, 2) != LUA_TUSERDATA) {
    return lua::fail(lua::argument_error(
        call.qualified, 2, fmt::format("expected a MapHandle, got {}", lua::type_name(L, 2))));
  }
  // Numbers get through because Lua converts them to strings, but they then fail the lookup: `5`
  // is reported as not being a way to combine.
  if (lua_type(L, 3) != LUA_TSTRING && lua_type(L, 3) != LUA_TNUMBER) {
    return lua::fail(lua::argument_error(
        call.qualified, 3, fmt::format("expected a string, got {}", lua::type_name(L, 3))));
  }
  const std::string how = ORRVIK_TRY(lua::to_text(L, 3));
  static constexpr std::array<std::pair<std::string_view, detgen::map::CombineMode>, 4> kModes = {{
      {"add", detgen::map::CombineMode::Add},
      {"mul", detgen::map::CombineMode::Mul},
      {"min", detgen::map::CombineMode::Min},
      {"max", detgen::map::CombineMode::Max},
  }};
  // The match is exact and case-sensitive, so `add` is found and `Add` is refused.
  const auto mode = std::find_if(kModes.begin(), kModes.end(), [&](const auto& m) { return m.first == how; });
  if (mode == kModes.end()) {
    return lua::fail(fmt::format(
        "`{}` is not a way to combine two maps. The list is: add, mul, min, max.", how));
  }
  auto other = ORRVIK_TRY(lua::borrow<MapHandle>(L, 2, MapHandle::type(), call));
  // Compares the shared map and not the userdata, since calling `game.map` twice with one spec
  // gives two handles over the same map.
  if (other->map == self->map)
    return lua::fail("a map cannot be combined with itself; use scale_by or offset");
  // The other map is copied in its own scope so that its lock is released before this map's is
  // taken. Holding both could deadlock when one thread combines a with b while another combines b
  // with a.
  Map copy;
  {
    auto theirs = ORRVIK_TRY(other->locked());
    copy = *theirs;
  }
  auto mine = ORRVIK_TRY(self->locked());
  if (auto combined = mine->combine(copy, mode->second); !combined)
    return lua::fail(combined.error().message());
  return 0;
}

// Reads the map without changing its samples. Both `pos.x` and `pos.z` go through the integer
// conversion with no default, unlike the fields of a map's spec.
lua::Result<int> heightmap(lua_State* L, const lua::MethodCall& call) {
  auto self = ORRVIK_TRY(map_self(L, call));
  ORRVIK_TRY(table_at(L, 2, call));
  std::int32_t xz[2] = {};
  const char* keys[2] = {"x", "z"};
  for (int i = 0; i < 2; ++i) {
    ORRVIK_TRY(lua::index_field(L, 2, keys[i]));
    auto value = gen_integer<std::int32_t>(L, -1);
    lua_pop(L, 1);
    if (!value) return lua::fail(fmt::format("{}: `pos.{}` {}", call.qualified, keys[i], value.error().text));
    xz[i] = *value;
  }
  // The columns are copied out under the lock, so the lock is already gone when the result is
  // pushed to Lua and the heights no longer depend on the map.
  std::vector<std::int32_t> heights;
  {
    auto map = ORRVIK_TRY(self->locked());
    const auto columns = map->heightmap(xz[0], xz[1]);
    heights.assign(columns.begin(), columns.end());
  }
  return push_heightmap(L, std::move(heights));
}

// The names scripts call, handed to the handle type in `type()`. The length is written out, so
// adding a method means raising it too; an extra row does not compile.
constexpr std::array<lua::Method, 10> kMapMethods = {{
    {"side", side},
    {"scale", scale},
    {"noise", noise},
    {"fill", fill},
    {"offset", offset},
    {"scale_by", scale_by},
    {"clamp", clamp},
    {"blur", blur},
    {"combine", combine},
    {"heightmap", heightmap},
}};

/// An optional integer field of the spec; absent or not convertible gives `fallback`.
template <class T>
lua::Result<T> spec_integer(lua_State* L, int spec, std::string_view key, T fallback) {
  // An error from reading the field itself is passed on, but a failed conversion is dropped by
  // `value_or`: `side = {}` gives 256, just as leaving `side` out does.
  ORRVIK_TRY(lua::index_field(L, spec, key));
  auto value = lua_isnil(L, -1) ? lua::Result<T>(fallback) : gen_integer<T>(L, -1);
  lua_pop(L, 1);
  return value.value_or(fallback);
}

/// The body of `game.map(spec)` for mod `mod_id`.
lua::Result<int> game_map(lua_State* L, std::string_view mod_id) {
  // Returns the map already stored under this mod and name if its shape matches the spec, and
  // otherwise creates one and stores it in that place.
  ORRVIK_TRY(table_argument(L, 1, "game.map"));
  ORRVIK_TRY(lua::index_field(L, 1, "name"));
  std::optional<std::string> name;
  // A number is taken as its text, so `name = 7` means `7`. Any other type, or text that is not
  // valid UTF-8, counts as a missing name.
  if (lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER) {
    auto text = lua::to_text(L, -1);
    if (text && !unicode::first_invalid_utf8(*text)) name = std::move(*text);
  }
  lua_pop(L, 1);
  if (!name) return lua::fail("game.map: missing required field `name`");
  const auto side = ORRVIK_TRY(spec_integer<std::uint32_t>(L, 1, "side", 256));
  const auto scale = ORRVIK_TRY(spec_integer<std::uint32_t>(L, 1, "scale", 16));
  const auto origin_x = ORRVIK_TRY(spec_integer<std::int32_t>(L, 1, "origin_x", 0));
  const auto origin_z = ORRVIK_TRY(spec_integer<std::int32_t>(L, 1, "origin_z", 0));

  ORRVIK_TRY(lua::get_registry(L, vm::kMapsKey));
  if (!lua_istable(L, -1)) return lua::fail("game.map: this VM keeps no maps");
  const int maps = lua_gettop(L);
  // The mod id is part of the key, so two mods can each have a map called `base` without sharing
  // it.
  const std::string key = map_key(mod_id, *name);
  ORRVIK_TRY(lua::get_field(L, maps, key));
  std::optional<MapHandle> handle;
  const lua::MethodCall call{"game.map"};
  // With nothing stored the borrow fails on nil and a new map is made. A poisoned map is not
  // replaced: `locked` fails and so does the whole call.
  if (auto existing = lua::borrow<MapHandle>(L, -1, MapHandle::type(), call)) {
    auto map = ORRVIK_TRY((*existing)->locked());
    // All four values must agree. If 256 by scale 16 is stored and the script asks for side 512, a
    // fresh map takes over the key, while handles already given out keep the old one alive.
    if (map->side == side && map->scale == scale && map->origin_x == origin_x &&
        map->origin_z == origin_z)
      handle = **existing;
  }
  lua_pop(L, 1);
  if (handle) {
    // A new userdata over the same shared map and snapshot cache, so edits through one handle show
    // through the other. It adds no charge for the samples.
    ORRVIK_TRY(lua::push_handle(L, MapHandle::type(), std::move(*handle)));
    return 1;
  }
  auto made = Map::create(side, scale, origin_x, origin_z);
  if (!made) return lua::fail(made.error().message());
  // The samples count against the memory cap, held by this first handle, which the
  // registry keeps as long as the map.
  const std::size_t held = made->samples.size() * sizeof(float);
  // The size in `held` has to be taken before this line, which moves the map out of `made`.
  ORRVIK_TRY(lua::push_handle(L, MapHandle::type(), MapHandle::wrap(std::move(*made)), held));
  // Storing the handle consumes one reference; the duplicate leaves the other on the stack as the
  // return value.
  lua_pushvalue(L, -1);
  ORRVIK_TRY(lua::set_field(L, maps, key));
  return 1;
}

}  // namespace

// The one place keys are built, for `game.map` and `load_maps` alike. `take_maps` splits at the
// first separator, so a mod id must not contain it, whereas a name may.
std::string map_key(std::string_view mod_id, std::string_view name) {
  std::string key(mod_id);
  key.push_back(kMapKeySeparator);
  key.append(name);
  return key;
}

// Both parts are behind shared pointers, so copies of a handle share one map, one lock and one
// cached snapshot. The cache starts empty.
MapHandle MapHandle::wrap(Map map) {
  return MapHandle{std::make_shared<Poisonable<Map>>(std::move(map)),
                   std::make_shared<Poisonable<std::optional<Cached>>>()};
}

// The lock is moved into the result and lasts as long as the caller keeps it, so callers limit its
// scope to limit how long the map is held.
lua::Result<Poisonable<Map>::Lock> MapHandle::locked() const {
  auto lock = map->lock();
  if (!lock) return lua::fail(std::string(kPoisoned));
  return std::move(*lock);
}

// Gives readers an immutable copy of the map with its lowest and highest sample. The map stays
// locked throughout, so its revision cannot change between the check and the copy. The map is
// locked before the cache; code taking both must keep that order.
lua::Result<MapSnapshot> MapHandle::snapshot() const {
  auto live = ORRVIK_TRY(locked());
  auto cached = cache->lock();
  if (!cached) return lua::fail("this map's snapshot was poisoned");
  // An unchanged revision reuses the earlier copy. This relies on every change to the samples also
  // changing the revision; otherwise readers would go on getting old values.
  if (**cached && (**cached)->revision == live->revision) return (**cached)->snapshot;
  // Starting from reversed infinities lets the first real sample set both bounds: 3, NaN, -2 ends
  // with low -2 and high 3.
  float low = std::numeric_limits<float>::infinity();
  float high = -std::numeric_limits<float>::infinity();
  for (const float sample : live->samples) {
    if (std::isnan(sample)) continue;
    low = std::min(low, sample);
    high = std::max(high, sample);
  }
  // An empty or all-NaN map leaves the bounds infinite and is refused. One infinite sample is
  // enough as well: 1 and +inf give low 1 but high +inf.
  if (!std::isfinite(low) || !std::isfinite(high))
    return lua::fail("a `map` node's map holds no finite values to read");
  MapSnapshot fresh{std::make_shared<const Map>(*live), low, high};
  **cached = Cached{live->revision, fresh};
  return fresh;
}

const lua::HandleType& MapHandle::type() {
  static constexpr lua::HandleType kType = lua::handle_type<MapHandle, map_size>("MapHandle", kMapMethods);
  return kType;
}

lua::Result<void> install_map(lua_State* L, std::string_view mod_id, int game) {
  // Made absolute first, because pushing the function shifts relative indices: a `game` of -1
  // would then name the function itself.
  game = lua_absindex(L, game);
  // The closure owns a copy of the mod id, since it runs long after the view passed in may have
  // expired.
  auto body = [mod = std::string(mod_id)](lua_State* S) { return game_map(S, mod); };
  ORRVIK_TRY(lua::push_function(L, "game.map", std::move(body)));
  return lua::set_field(L, game, "map");
}

}  // namespace orrvik_core::script::lua_vm

namespace orrvik_core::script {

// Puts saved maps under the keys `game.map` looks up, so a script asking for the same name and
// shape gets its saved samples back. A map already stored under the same key is replaced.
void LuaVm::load_maps(std::vector<detgen::map::NamedMap> maps) {
  lua_State* L = state();
  const int top = lua_gettop(L);
  if (!lua::get_registry(L, vm::kMapsKey) || !lua_istable(L, -1)) {
    lua_settop(L, top);
    return;
  }
  const int table = lua_gettop(L);
  for (auto& named : maps) {
    // The lambda gives `ORRVIK_TRY` something to return from, so one failed map is logged and the
    // rest still load. Only `named.map` is moved, which leaves the id and name usable in the log.
    auto stored = [&]() -> lua::Result<void> {
      ORRVIK_TRY(lua::push_handle(L, lua_vm::MapHandle::type(),
                                  lua_vm::MapHandle::wrap(std::move(named.map))));
      return lua::set_field(L, table, lua_vm::map_key(named.mod_id, named.name));
    }();
    if (!stored) {
      log::error(fmt::format("could not install a saved map: {}", stored.error().text),
                 {{"mod_id", named.mod_id}, {"name", named.name}});
    }
    lua_settop(L, table);
  }
  lua_settop(L, top);
}

// Copies the maps out; the registry keeps its own, and scripts can go on using them. Poisoned maps
// are left out without a message, and the result follows Lua's table order, which is unspecified.
std::vector<detgen::map::NamedMap> LuaVm::take_maps() {
  lua_State* L = state();
  const int top = lua_gettop(L);
  std::vector<detgen::map::NamedMap> maps;
  if (!lua::get_registry(L, vm::kMapsKey) || !lua_istable(L, -1)) {
    lua_settop(L, top);
    return maps;
  }
  const int table = lua_gettop(L);
  const lua::MethodCall call{"take_maps"};
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // Checked before `lua_tolstring`, which would turn a number key into a string in place and
    // confuse the next `lua_next`.
    if (lua_type(L, -2) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* bytes = lua_tolstring(L, -2, &size);
      const std::string_view key(bytes, size);
      const std::size_t split = key.find(lua_vm::kMapKeySeparator);
      auto handle = lua::borrow<lua_vm::MapHandle>(L, -1, lua_vm::MapHandle::type(), call);
      if (split != std::string_view::npos && handle) {
        if (auto map = (*handle)->locked()) {
          // With mod `hills` and name `base` the separator is at 5, so the id is the first five
          // characters and the name starts at 6.
          maps.push_back({std::string(key.substr(0, split)), std::string(key.substr(split + 1)),
                          **map});
        }
      }
    }
    // Removes the value only; `lua_next` needs the key left on the stack to find the next entry.
    lua_pop(L, 1);
  }
  lua_settop(L, top);
  return maps;
}

}  // namespace orrvik_core::script
