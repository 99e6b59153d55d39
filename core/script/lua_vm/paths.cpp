// `game.find_path` and `game.steer_entity`: a walkable route of blocks between two points,
// and one tick's drive of an entity toward a waypoint. The search and the look at the
// ground ahead run in the path service; here the Lua values become its arguments and its
// answers become Lua values.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/ent/entity_access.h"
#include "core/rules/path_access.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/base/saturating.h"

namespace orrvik_core::script::lua_vm {
namespace {

using RouteSlot = ServiceSlot<path::Access>;
using SteerEntitySlot = ServiceSlot<ent::access::Access>;

constexpr std::string_view kNoPathWorld =
    "game.find_path was asked while there was no world to search";

// Defaults of the path options a mod leaves out.
constexpr path::PathOptions kPathDefaults{path::kDefaultBudget, 2, 1, 3};

// Option `key` as a `T`; `fallback` when absent or when it does not convert, which is no
// error. Errors: only what reading the field raised (an `__index` metamethod).
template <class T>
lua::Result<T> path_option(lua_State* L, int table, std::string_view key, T fallback) {
  ORRVIK_TRY(push_field(L, table, key));
  auto value = lua::to_integer<T>(L, -1);
  lua_pop(L, 1);
  return value ? *value : fallback;
}

lua::Result<path::PathOptions> path_options_of(lua_State* L, int table) {
  if (lua_isnoneornil(L, table)) return kPathDefaults;
  path::PathOptions options;
  options.budget = ORRVIK_TRY(path_option(L, table, "budget", kPathDefaults.budget));
  options.height = ORRVIK_TRY(path_option(L, table, "height", kPathDefaults.height));
  options.step_up = ORRVIK_TRY(path_option(L, table, "step_up", kPathDefaults.step_up));
  options.max_drop = ORRVIK_TRY(path_option(L, table, "max_drop", kPathDefaults.max_drop));
  return options;
}

std::string_view refusal_reason(path::PathRefusal refusal) {
  switch (refusal) {
    case path::PathRefusal::Unreachable:
      return "unreachable";
    case path::PathRefusal::Budget:
      return "budget";
    case path::PathRefusal::NoWorld:
      break;
  }
  return "no world";
}

// Pushes the route: waypoints {x, y, z} at each block's centre across the ground and its
// floor in height, start first.
lua::Result<void> push_route(lua_State* L, const std::vector<BlockPos>& blocks) {
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min<std::size_t>(blocks.size(), 1 << 20))));
  const int route = lua_gettop(L);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    ORRVIK_TRY(lua::new_table(L, 0, 3));
    lua_pushnumber(L, static_cast<double>(blocks[i].x) + 0.5);
    ORRVIK_TRY(lua::set_field(L, -2, "x"));
    lua_pushnumber(L, static_cast<double>(blocks[i].y));
    ORRVIK_TRY(lua::set_field(L, -2, "y"));
    lua_pushnumber(L, static_cast<double>(blocks[i].z) + 0.5);
    ORRVIK_TRY(lua::set_field(L, -2, "z"));
    ORRVIK_TRY(set_index(L, route, static_cast<lua_Integer>(i) + 1));
  }
  return {};
}

lua::Result<int> route_find(lua_State* L, const RouteSlot& slot, const std::string& mod_id) {
  constexpr std::string_view kName = "find_path";
  lua_settop(L, 3);  // missing arguments read as nil, surplus ones are dropped
  ORRVIK_TRY(table_argument(L, 1, kName));
  ORRVIK_TRY(table_argument(L, 2, kName));
  if (!lua_isnoneornil(L, 3)) ORRVIK_TRY(table_argument(L, 3, kName));
  // The search runs in `from`'s domain; `to` names none of its own.
  const std::string domain = ORRVIK_TRY(domain_of(L, 1, kName, 1));
  const auto from = ORRVIK_TRY(point_argument(L, 1, kName));
  const auto to = ORRVIK_TRY(point_argument(L, 2, kName));
  const auto options = ORRVIK_TRY(path_options_of(L, 3));
  using Answer = std::expected<std::vector<BlockPos>, path::PathRefusal>;
  auto answer = with_slot(slot, [&](path::Access* paths) -> Answer {
    Answer found = paths == nullptr ? std::unexpected(path::PathRefusal::NoWorld)
                                    : paths->find_path(domain, from, to, options);
    if (!found && found.error() == path::PathRefusal::NoWorld)
      log::debug(kNoPathWorld, {{"mod_id", mod_id}});
    return found;
  });
  if (!answer) return lua::fail(std::string(kLeasePoisoned));
  if (*answer) {
    ORRVIK_TRY(push_route(L, **answer));
    return 1;
  }
  return refusal(L, refusal_reason(answer->error()));
}

// Blocks of clear space a jump needs above the rise: 1 without a collider, else the
// collider's height floored (at least 1) plus 1.
std::uint32_t headroom_of(const ent::Entity& entity) {
  if (!entity.collider) return 1;
  const std::int64_t height = std::max<std::int64_t>(saturating_floor(entity.collider->height), 1);
  return static_cast<std::uint32_t>(height + 1);
}

// An entity's position in blocks: 16 × chunk + cells / 3 per axis, in f64.
std::array<double, 3> steer_position(const ent::Transform& transform) {
  const std::array<std::int32_t, 3> chunk{transform.chunk.x, transform.chunk.y, transform.chunk.z};
  std::array<double, 3> pos{};
  for (std::size_t i = 0; i < 3; ++i)
    pos[i] = block_coordinate(chunk[i], transform.local[i]);
  return pos;
}

// "sprint" and "sneak" byte for byte; anything else walks.
phys::Gait gait_of(std::string_view name) {
  if (name == "sprint") return phys::Gait::Sprint;
  if (name == "sneak") return phys::Gait::Sneak;
  return phys::Gait::Walk;
}

lua::Result<int> route_steer(lua_State* L, const SteerEntitySlot& entities,
                             const RouteSlot& paths) {
  constexpr std::string_view kName = "steer_entity";
  lua_settop(L, 3);
  ORRVIK_TRY(table_argument(L, 2, kName));
  std::optional<std::string> gait_name;
  if (!lua_isnoneornil(L, 3)) {
    auto name = lua::to_text(L, 3);
    if (!name) return lua::fail(argument_text(kName, 3, name.error().text));
    gait_name = *std::move(name);
  }
  const ent::EntityId id{ORRVIK_TRY(bits_from_lua(L, 1, "an entity id"))};
  const std::string domain = ORRVIK_TRY(domain_of(L, 2, kName, 2));
  const auto target = ORRVIK_TRY(point_argument(L, 2, kName));
  const phys::Gait gait = gait_name ? gait_of(*gait_name) : phys::Gait::Walk;
  // Entity slot first, then the path slot; either poisoned or empty steers nothing.
  std::optional<bool> going;
  entities->with_intact([&](std::shared_ptr<ent::access::Access>& population) {
    if (!population) return;
    const auto entity = population->get(id);
    if (!entity) return;
    const auto position = steer_position(entity->transform);
    const std::uint32_t headroom = headroom_of(*entity);
    paths->with_intact([&](std::shared_ptr<path::Access>& ground) {
      if (!ground) return;
      const auto steering = ground->steer(domain, position, target, headroom);
      if (!steering) return;
      ent::Patch patch;
      patch.drive = phys::Intent{steering->walk, gait, steering->jump, false};
      (void)population->patch(id, patch);
      going = !steering->arrived;
    });
  });
  if (going)
    lua_pushboolean(L, *going ? 1 : 0);
  else
    lua_pushnil(L);
  return 1;
}

}  // namespace

lua::Result<void> install_perception(lua_State* L, int game, std::string_view mod_id,
                                     const LuaVm& vm) {
  ORRVIK_TRY(install_line_of_sight(L, game, mod_id, vm));
  ORRVIK_TRY(store_function(L, game, "find_path",
                            [held = vm.slots().path, id = std::string(mod_id)](lua_State* S) {
                              return route_find(S, held, id);
                            }));
  return store_function(L, game, "steer_entity",
                        [entities = vm.slots().entity, paths = vm.slots().path](lua_State* S) {
                          return route_steer(S, entities, paths);
                        });
}

}  // namespace orrvik_core::script::lua_vm
