// `game.stars`, `game.world_position`, `game.star_in_view` and `game.heading`: the star
// catalogue of the world's seed, where the world sits among the stars, the star a player
// looks at, and a yaw that every machine computes to the same bits. The catalogue is built
// once per seed in each VM and shared by every mod's functions there.
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/trig.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_handle.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/domain_access.h"
#include "core/world/sky.h"
#include "core/world/sound_access.h"

namespace orrvik_core::script::lua_vm {
namespace {

using Catalog = std::shared_ptr<const std::vector<sky::StarRecord>>;

// The world seed; none before the world opens or when its cell is poisoned.
std::optional<std::uint64_t> seed_of(const std::shared_ptr<SeedSlot>& seed) {
  std::optional<std::uint64_t> out;
  seed->with_intact([&](const std::optional<std::uint64_t>& held) { out = held; });
  return out;
}

// The seed and its catalogue: the cached one when it was built for this seed, else built
// now (under the cache's lock, so a VM builds a seed's catalogue once) and cached. None
// without a seed or with a poisoned cell.
std::optional<std::pair<std::uint64_t, Catalog>> catalog_of(
    const std::shared_ptr<SeedSlot>& seed, const std::shared_ptr<StarSlot>& cache) {
  const auto current = seed_of(seed);
  if (!current) return std::nullopt;
  std::optional<std::pair<std::uint64_t, Catalog>> out;
  cache->with_intact([&](std::optional<std::pair<std::uint64_t, Catalog>>& held) {
    if (!held || held->first != *current)
      held.emplace(*current, std::make_shared<const std::vector<sky::StarRecord>>(
                                 sky::star_catalog(*current)));
    out = held;
  });
  return out;
}

// Pushes {x, y, z} of a universal position.
lua::Result<void> push_universal(lua_State* L, const sky::UniversalPos& p) {
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  ORRVIK_TRY(set_integer_field(L, -1, "x", p.x));
  ORRVIK_TRY(set_integer_field(L, -1, "y", p.y));
  return set_integer_field(L, -1, "z", p.z);
}

lua::Result<void> set_number_field(lua_State* L, int table, std::string_view key, double value) {
  table = lua_absindex(L, table);
  lua_pushnumber(L, value);
  return lua::set_field(L, table, key);
}

lua::Result<int> stars(lua_State* L, const std::shared_ptr<SeedSlot>& seed,
                       const std::shared_ptr<StarSlot>& cache) {
  const auto catalog = catalog_of(seed, cache);
  if (!catalog) {
    lua_pushnil(L);
    return 1;
  }
  const auto& records = *catalog->second;
  ORRVIK_TRY(lua::charge(L, records.size() * engine_costs::kListedRecordWork));
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(records.size()), 0));
  const int list = lua_gettop(L);
  lua_Integer n = 0;
  for (const sky::StarRecord& star : records) {
    ORRVIK_TRY(lua::new_table(L, 0, 6));
    ORRVIK_TRY(set_integer_field(L, -1, "id", star.id));
    ORRVIK_TRY(set_integer_field(L, -1, "x", star.position.x));
    ORRVIK_TRY(set_integer_field(L, -1, "y", star.position.y));
    ORRVIK_TRY(set_integer_field(L, -1, "z", star.position.z));
    ORRVIK_TRY(set_number_field(L, -1, "magnitude", star.magnitude));
    ORRVIK_TRY(set_number_field(L, -1, "warmth", star.warmth));
    lua_rawseti(L, list, ++n);  // the slot exists: the table was sized for the catalogue
  }
  return 1;
}

lua::Result<int> world_position(lua_State* L, const std::shared_ptr<SeedSlot>& seed) {
  const auto current = seed_of(seed);
  if (!current) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(push_universal(L, sky::default_position(*current)));
  return 1;
}

// The slots `star_in_view` reads, one after another and never two at once.
struct ViewSlots {
  ServiceSlot<sight::Access> sight;
  std::shared_ptr<SeedSlot> seed;
  std::shared_ptr<StarSlot> stars;
  ServiceSlot<domain::Access> domain;
  ServiceSlot<sound::Access> sound;
};

lua::Result<int> star_in_view(lua_State* L, const ViewSlots& slots) {
  lua_settop(L, 1);
  const auto player = ORRVIK_TRY(player_of(L, 1, "star_in_view"));
  const auto gaze = ORRVIK_TRY(gaze_of(slots.sight, player));
  const auto catalog = gaze ? catalog_of(slots.seed, slots.stars) : std::nullopt;
  if (!catalog) {
    lua_pushnil(L);
    return 1;
  }
  // A placed domain sits where it was placed; every other place shares the world's.
  const auto placed =
      served(slots.domain, std::optional<sky::UniversalPos>{},
             [&](domain::Access& domains) { return domains.position_of(gaze->domain); });
  const sky::UniversalPos viewer = placed.value_or(sky::default_position(catalog->first));
  const float time =
      served(slots.sound, 0.0f, [](sound::Access& clock) { return clock.time_of_day(); });
  // Every star of the catalogue is looked at.
  ORRVIK_TRY(lua::charge(L, catalog->second->size() * engine_costs::kLookedAtStarWork));
  const auto seen = sky::star_in_view(*catalog->second, viewer, gaze->direction, time);
  if (!seen) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::new_table(L, 0, 2));
  ORRVIK_TRY(set_integer_field(L, -1, "id", seen->id));
  ORRVIK_TRY(set_number_field(L, -1, "alignment", seen->alignment));
  return 1;
}

lua::Result<int> heading(lua_State* L) {
  lua_settop(L, 2);
  const float dx = ORRVIK_TRY(number_arg(L, 1, "heading"));
  const float dz = ORRVIK_TRY(number_arg(L, 2, "heading"));
  lua_pushnumber(L, detgen::trig::heading(dx, dz));
  return 1;
}

}  // namespace

lua::Result<void> install_stars(lua_State* L, int game, std::string_view mod_id, const LuaVm& vm) {
  ORRVIK_TRY(store_function(L, game, "stars",
                            [seed = vm.seed_slot(), cache = vm.star_slot()](lua_State* S) {
                              return stars(S, seed, cache);
                            }));
  ORRVIK_TRY(store_function(L, game, "world_position", [seed = vm.seed_slot()](lua_State* S) {
    return world_position(S, seed);
  }));
  ORRVIK_TRY(install_look_direction(L, game, mod_id, vm));
  ViewSlots slots{vm.slots().sight, vm.seed_slot(), vm.star_slot(), vm.slots().domain,
                  vm.slots().sound};
  return store_function(L, game, "star_in_view", [slots = std::move(slots)](lua_State* S) {
    return star_in_view(S, slots);
  });
}

lua::Result<void> install_heading(lua_State* L, int game, std::string_view, const LuaVm&) {
  return store_function(L, game, "heading", &heading);
}

}  // namespace orrvik_core::script::lua_vm
