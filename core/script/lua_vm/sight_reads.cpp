// `game.looking_at`, `game.look_direction` and `game.line_of_sight`: what a player's
// crosshair is on, which way the player looks, and whether one point sees another. The
// server casts the rays; nothing here loads a chunk.
#include <fmt/format.h>

#include <array>
#include <variant>

#include "core/base/log.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/sight_access.h"

namespace orrvik_core::script::lua_vm {
namespace {

using GazeSlot = ServiceSlot<sight::Access>;

// Written to the debug log, not raised: the script that asked gets nil and carries on.
constexpr std::string_view kNoSightWorld =
    "game.line_of_sight was asked while there was no world to look through; it is available "
    "from on_tick and an entity's on_step, and not from on_generate";

// Pushes {x, y, z} of three integers.
lua::Result<void> push_face(lua_State* L, const std::array<std::int32_t, 3>& face) {
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  ORRVIK_TRY(set_integer_field(L, -1, "x", face[0]));
  ORRVIK_TRY(set_integer_field(L, -1, "y", face[1]));
  return set_integer_field(L, -1, "z", face[2]);
}

// Answers with one of two table shapes, or nil. A cell has `x`, `y`, `z`, `material` and `face`;
// an entity has `entity` and perhaps `owner`; both have `domain`. A script tells them apart by
// which keys are present.
lua::Result<int> sight_looking_at(lua_State* L, const GazeSlot& slot) {
  lua_settop(L, 1);
  const auto player = ORRVIK_TRY(player_of(L, 1, "looking_at"));
  // The result is an optional within an optional. The outer one is empty when the slot could not
  // be used, which becomes an error; the inner one is empty when there is no service or the
  // service found nothing, which becomes nil.
  const auto looked = with_slot(slot, [&](sight::Access* sight) -> std::optional<sight::Looked> {
    if (sight == nullptr) return std::nullopt;
    return sight->looking_at(player);
  });
  if (!looked) return lua::fail(std::string(kLeasePoisoned));
  if (!*looked) {
    lua_pushnil(L);
    return 1;
  }
  if (const auto* cell = std::get_if<sight::looked::Cell>(&**looked)) {
    ORRVIK_TRY(lua::new_table(L, 0, 6));
    ORRVIK_TRY(set_integer_field(L, -1, "x", cell->x));
    ORRVIK_TRY(set_integer_field(L, -1, "y", cell->y));
    ORRVIK_TRY(set_integer_field(L, -1, "z", cell->z));
    ORRVIK_TRY(set_text_field(L, -1, "domain", cell->domain));
    ORRVIK_TRY(set_integer_field(L, -1, "material", cell->material));
    // `push_face` leaves its table on top of the cell's table, hence the index -2 when it is
    // attached.
    ORRVIK_TRY(push_face(L, cell->face));
    ORRVIK_TRY(lua::set_field(L, -2, "face"));
    return 1;
  }
  const auto& entity = std::get<sight::looked::Entity>(**looked);
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  ORRVIK_TRY(set_text_field(L, -1, "domain", entity.domain));
  // The id's 64 bits as they are: a script hands the same integer back.
  ORRVIK_TRY(set_integer_field(L, -1, "entity", static_cast<lua_Integer>(entity.id)));
  // The key is left out when there is no owner, so a script reads nil there instead of an empty
  // string.
  if (entity.owner) ORRVIK_TRY(set_text_field(L, -1, "owner", entity.owner->to_hex()));
  return 1;
}

// Returns the direction and the domain in one table. A missing service and a player without a gaze
// both come back from `gaze_of` as none, and the script sees nil for either.
lua::Result<int> sight_look_direction(lua_State* L, const GazeSlot& slot) {
  lua_settop(L, 1);
  const auto player = ORRVIK_TRY(player_of(L, 1, "look_direction"));
  const auto gaze = ORRVIK_TRY(gaze_of(slot, player));
  if (!gaze) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::new_table(L, 0, 4));
  constexpr std::string_view kAxes[] = {"x", "y", "z"};
  for (std::size_t i = 0; i < 3; ++i) {
    lua_pushnumber(L, gaze->direction[i]);
    ORRVIK_TRY(lua::set_field(L, -2, kAxes[i]));
  }
  ORRVIK_TRY(set_text_field(L, -1, "domain", gaze->domain));
  return 1;
}

// Both points are read and checked before the slot is touched, so a malformed argument is an error
// even while there is no world to look through.
lua::Result<int> sight_line(lua_State* L, const GazeSlot& slot, const std::string& mod_id) {
  constexpr std::string_view kName = "line_of_sight";
  // Pads missing arguments with nil and drops extra ones, so the table checks see exactly
  // positions 1 and 2.
  lua_settop(L, 2);
  ORRVIK_TRY(table_argument(L, 1, kName));
  ORRVIK_TRY(table_argument(L, 2, kName));
  // Only the first point names the domain; both ends lie in it.
  const std::string domain = ORRVIK_TRY(domain_of(L, 1, kName, 1));
  const auto from = ORRVIK_TRY(point_argument(L, 1, kName));
  const auto to = ORRVIK_TRY(point_argument(L, 2, kName));
  const auto answer = with_slot(slot, [&](sight::Access* sight) {
    // A missing service and a service that reports no world are folded into one answer, so both
    // are logged and returned in the same way.
    const auto line =
        sight == nullptr ? sight::LineOfSight::NoWorld : sight->line_of_sight(domain, from, to);
    if (line == sight::LineOfSight::NoWorld) log::debug(kNoSightWorld, {{"mod_id", mod_id}});
    return line;
  });
  if (!answer) return lua::fail(std::string(kLeasePoisoned));
  // Clear is true, blocked is false and no world is nil. Both false and nil fail a plain Lua `if`,
  // so a script that must tell "blocked" from "unknown" has to compare with nil.
  switch (*answer) {
    case sight::LineOfSight::Clear:
      lua_pushboolean(L, 1);
      break;
    case sight::LineOfSight::Blocked:
      lua_pushboolean(L, 0);
      break;
    case sight::LineOfSight::NoWorld:
      lua_pushnil(L);
      break;
  }
  return 1;
}

}  // namespace

// Keeps the two kinds of absence apart for its callers: an unusable slot is an error, while a
// missing service or a player without a gaze is an empty optional inside a successful result.
lua::Result<std::optional<sight::Gaze>> gaze_of(const ServiceSlot<sight::Access>& slot,
                                                const identity::PlayerUuid& player) {
  auto gaze = with_slot(slot, [&](sight::Access* sight) -> std::optional<sight::Gaze> {
    if (sight == nullptr) return std::nullopt;
    return sight->gaze(player);
  });
  if (!gaze) return lua::fail(std::string(kLeasePoisoned));
  return *std::move(gaze);
}

// The function stored in Lua captures its own copy of the slot, not a reference to `vm`. The
// service inside is looked up on each call, so a script sees whatever the slot holds at that
// moment.
lua::Result<void> crosshair_reader(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "looking_at", [held = vm.slots().sight](lua_State* S) {
    return sight_looking_at(S, held);
  });
}

// Shares the sight slot with `looking_at`, captured by value in the same way.
lua::Result<void> install_look_direction(lua_State* L, int game, std::string_view,
                                         const LuaVm& vm) {
  return store_function(L, game, "look_direction", [held = vm.slots().sight](lua_State* S) {
    return sight_look_direction(S, held);
  });
}

// `line_of_sight` heads the perception step; `find_path` and `steer_entity` follow it.
lua::Result<void> install_line_of_sight(lua_State* L, int game, std::string_view mod_id,
                                        const LuaVm& vm) {
  return store_function(L, game, "line_of_sight",
                        [held = vm.slots().sight, id = std::string(mod_id)](lua_State* S) {
                          return sight_line(S, held, id);
                        });
}

}  // namespace orrvik_core::script::lua_vm
