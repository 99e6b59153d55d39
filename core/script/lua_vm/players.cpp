// `game.player_entity`, `game.move_player`, `game.select_slot`, `game.set_player_abilities`,
// `game.push_player`, `game.mount`, `game.dismount` and `game.mounted`: a connected
// player's body, moved, pushed, given abilities or seated on a mount. Every argument is
// checked before the slot is looked at, so a faulty call raises even without a world; a
// poisoned slot answers like an empty one, since a refusal here is no fault of the mod.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/base/float_text.h"
#include "core/ent/entity_access.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using ent::access::Access;
using EntitySlot = ServiceSlot<Access>;

// Pushes one value on either path, the id or nil, so callers can return 1 without looking at the
// result.
void push_id(lua_State* L, const std::optional<ent::EntityId>& id) {
  if (id)
    lua_pushinteger(L, static_cast<lua_Integer>(id->value));
  else
    lua_pushnil(L);
}

// A nil answer covers three cases alike: an empty slot, a poisoned slot, and a service that finds
// no entity for the player.
lua::Result<int> player_entity(lua_State* L, const EntitySlot& slot) {
  // Extra arguments are dropped and a missing one becomes nil, so index 1 exists and later pushes
  // land just above it.
  lua_settop(L, 1);
  const auto player = ORRVIK_TRY(player_of(L, 1, "player_entity"));
  push_id(L, served(slot, std::optional<ent::EntityId>{},
                    [&](Access& entities) { return entities.player(player); }));
  return 1;
}

// The position stays in doubles all the way to the service; the answer is the service's own
// boolean, or false when it cannot be asked.
lua::Result<int> move_player(lua_State* L, const EntitySlot& slot) {
  constexpr std::string_view kName = "move_player";
  lua_settop(L, 2);
  const auto player = ORRVIK_TRY(player_of(L, 1, kName));
  const auto pos = ORRVIK_TRY(point_argument(L, 2, kName));
  // NaN and the infinities are Lua numbers too, so a point can be read without error and still
  // hold them. One such axis refuses the whole point.
  if (!std::ranges::all_of(pos, [](double v) { return std::isfinite(v); }))
    return lua::fail("game.move_player was given a position that is not a number");
  lua_pushboolean(L, served(slot, false, [&](Access& e) { return e.move_player(player, pos); }));
  return 1;
}

lua::Result<int> select_slot(lua_State* L, const EntitySlot& slot) {
  constexpr std::string_view kName = "select_slot";
  lua_settop(L, 2);
  // The slot number is read before the player, so when both arguments are faulty the error names
  // the slot.
  const auto given = ORRVIK_TRY(integer_arg<std::int64_t>(L, 2, kName));
  const auto player = ORRVIK_TRY(player_of(L, 1, kName));
  // The wide integer keeps values such as -1 or 65536 intact up to this test. Narrowed first,
  // 65536 would wrap to 0 and select the first slot silently.
  if (given < 0 || given > 65535)
    return lua::fail(
        fmt::format("game.select_slot: slot must be 0 or more and fit in a u16, got {}", given));
  const auto hotbar = static_cast<std::uint16_t>(given);
  lua_pushboolean(L, served(slot, false, [&](Access& e) { return e.select_slot(player, hotbar); }));
  return 1;
}

// Differs from `move_player` in working with floats, so its finite check has to follow the
// narrowing.
lua::Result<int> push_player(lua_State* L, const EntitySlot& slot) {
  constexpr std::string_view kName = "push_player";
  lua_settop(L, 2);
  const auto player = ORRVIK_TRY(player_of(L, 1, kName));
  const auto wide = ORRVIK_TRY(point_argument(L, 2, kName));
  // A finite double beyond the float range, such as 1e39, becomes an infinity here and is refused
  // below; it does not saturate as it would through `as_f32`.
  const std::array<float, 3> impulse{static_cast<float>(wide[0]), static_cast<float>(wide[1]),
                                     static_cast<float>(wide[2])};
  if (!std::ranges::all_of(impulse, [](float v) { return std::isfinite(v); }))
    return lua::fail("game.push_player was given an impulse that is not a number");
  lua_pushboolean(L,
                  served(slot, false, [&](Access& e) { return e.shove_player(player, impulse); }));
  return 1;
}

// ---- game.set_player_abilities ----

constexpr std::string_view kAbilities = "set_player_abilities";
// Serves both as the filter for `unknown_key` and as the list shown in the error. A field that
// `abilities_of` reads must stand here too, or a table naming it is refused before the read.
constexpr std::array<std::string_view, 6> kAbilityFields{"fly",    "operator_fly", "speed",
                                                         "sprint", "wind_sky",     "gravity"};

// A multiplier that must be finite and not below 0 (-0 passes).
bool usable_multiplier(float v) {
  // The finite test is what stops NaN: every ordered comparison with NaN is false, so `!(v < 0)`
  // alone would let it through.
  return std::isfinite(v) && !(v < 0.0f);
}

// A key met in the option walk as an error shows it: a string's text, a number's
// decimal, a boolean's word, else its type in angle brackets.
std::string key_text(lua_State* L, int index) {
  // Switches on the actual type instead of calling `lua_tolstring` for everything, because that
  // call turns a number into a string in place.
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, index, &size);
      // The text is copied by length, which keeps embedded zero bytes and lets the caller pop the
      // key afterwards.
      return std::string(text, size);
    }
    case LUA_TNUMBER:
      // The integer key 3 shows as "3", while a float key is formatted by `float_text`.
      if (lua_isinteger(L, index)) return std::to_string(lua_tointeger(L, index));
      return float_text(static_cast<double>(lua_tonumber(L, index)));
    case LUA_TBOOLEAN:
      return lua_toboolean(L, index) ? "true" : "false";
    default:
      return fmt::format("<{}>", lua::type_name(L, index));
  }
}

// The first key of the table at `table` (a raw walk, in its own order) that `known` lacks,
// as `key_text` shows it. With `strings_only` a key that is not a string is passed over.
template <std::size_t N>
std::optional<std::string> unknown_key(lua_State* L, int table,
                                       const std::array<std::string_view, N>& known,
                                       bool strings_only) {
  // A nil key starts the walk. `table` must be an absolute index, since the keys and values pushed
  // here would shift a relative one.
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    // Only the value is dropped; the key has to stay on top, because the next `lua_next` takes it
    // from there to find its successor.
    lua_pop(L, 1);
    // The type is tested before `lua_tolstring` because converting a numeric key in place would
    // confuse the next `lua_next`.
    if (lua_type(L, -1) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* text = lua_tolstring(L, -1, &size);
      if (std::ranges::find(known, std::string_view(text, size)) != known.end()) continue;
    } else if (strings_only) {
      continue;
    }
    // The text is taken before the key is popped, and the pop leaves the stack as it was on entry.
    // The other exit needs none, since `lua_next` removes the last key when the walk ends.
    std::string shown = key_text(L, -1);
    lua_pop(L, 1);
    return shown;
  }
  return std::nullopt;
}

// Field `key` by Lua truth; `fallback` for nil.
lua::Result<bool> truth_field(lua_State* L, int table, std::string_view key, bool fallback) {
  // `push_field` leaves a value on the stack even for nil, so one pop is right in both cases. Only
  // nil takes the fallback: an explicit false stays false, and 0 or an empty string counts as
  // true.
  const bool present = ORRVIK_TRY(push_field(L, table, key));
  const bool value = present ? lua::to_boolean(L, -1) : fallback;
  lua_pop(L, 1);
  return value;
}

// Refuses unknown names first, so a misspelt field raises instead of quietly leaving a default.
// Keys that are not strings are passed over: `{ 7, fly = true }` is accepted.
lua::Result<ent::access::Abilities> abilities_of(lua_State* L, int table) {
  if (auto unknown = unknown_key(L, table, kAbilityFields, true))
    return lua::fail(fmt::format("set_player_abilities: unknown field `{}`. The fields are {}.",
                                 *unknown, quoted_list(kAbilityFields)));
  ent::access::Abilities abilities;
  // A speed that does not read as a number is the default, without a word.
  ORRVIK_TRY(push_field(L, table, "speed"));
  auto speed = lua::to_number(L, -1);
  lua_pop(L, 1);
  abilities.speed = speed ? static_cast<float>(*speed) : 1.0f;
  // The leniency covers only values that do not convert. A number that converts but is unusable
  // still raises: -1 is an error, while an absent speed is 1.
  if (!usable_multiplier(abilities.speed))
    return lua::fail(fmt::format(
        "set_player_abilities: `speed` is a multiplier of 0 or more, got {}. 1 is unchanged and "
        "0 is rooted.",
        float_text(abilities.speed)));
  // Stricter than `speed`: a gravity that is present but does not convert is an error, and only
  // nil keeps the struct's own default.
  if (ORRVIK_TRY(push_field(L, table, "gravity"))) {
    auto gravity = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!gravity)
      return lua::fail(fmt::format("set_player_abilities: `gravity` must be a number: {}",
                                   gravity.error().text));
    abilities.gravity = static_cast<float>(*gravity);
  } else {
    lua_pop(L, 1);
  }
  if (!usable_multiplier(abilities.gravity))
    return lua::fail(fmt::format(
        "set_player_abilities: `gravity` is a multiplier of 0 or more, got {}. 1 is unchanged and "
        "0 floats.",
        float_text(abilities.gravity)));
  abilities.fly = ORRVIK_TRY(truth_field(L, table, "fly", false));
  abilities.operator_fly = ORRVIK_TRY(truth_field(L, table, "operator_fly", true));
  abilities.sprint = ORRVIK_TRY(truth_field(L, table, "sprint", true));
  abilities.wind_sky = ORRVIK_TRY(truth_field(L, table, "wind_sky", true));
  // The cap comes after the check, so an infinite gravity is refused, not lowered to the maximum,
  // while a large finite one is lowered without an error.
  abilities.gravity = std::min(abilities.gravity, ent::access::kMaxAbilityGravity);
  return abilities;
}

// A nil second argument reaches the service as no abilities at all, whereas an empty table reaches
// it as a full set of defaults; the two are kept distinct.
lua::Result<int> set_abilities(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 2);
  if (!lua_isnil(L, 2)) ORRVIK_TRY(table_argument(L, 2, kAbilities));
  const auto player = ORRVIK_TRY(player_of(L, 1, kAbilities));
  std::optional<ent::access::Abilities> abilities;
  // Reading fields may run a metatable's `__index`, which may call back into `game`. It is
  // finished here, before `served` takes the slot's lock.
  if (!lua_isnil(L, 2)) abilities = ORRVIK_TRY(abilities_of(L, 2));
  lua_pushboolean(
      L, served(slot, false, [&](Access& e) { return e.set_abilities(player, abilities); }));
  return 1;
}

// ---- game.mount, game.dismount, game.mounted ----

constexpr std::array<std::string_view, 2> kMountOptions{"seat", "sneak_dismounts"};
// Furthest a seat lies from the mount's feet on any axis, cells (16 blocks).
constexpr float kMaxSeatCells = 48.0f;

// The switch has no default, so compilers can warn when an enumerator is not handled. `Ridden`
// leaves by the final return, which would also answer for any value without a case.
std::string_view reason_of(ent::access::MountRefusal refusal) {
  using enum ent::access::MountRefusal;
  switch (refusal) {
    case NotConnected:
      return "not connected";
    case NoSuchEntity:
      return "no such entity";
    case APlayer:
      return "a player";
    case NoCollider:
      return "no collider";
    case AnotherDomain:
      return "another domain";
    case AlreadyRiding:
      return "already riding";
    case Ridden:
      break;
  }
  return "ridden";
}

// Works on the option table in place and leaves the stack level on success; a nil argument gives
// the struct's defaults untouched.
lua::Result<ent::access::MountOptions> mount_options_of(lua_State* L, int table) {
  ent::access::MountOptions options;
  if (lua_isnil(L, table)) return options;
  // Unlike the abilities, keys of every type are checked here, so a positional entry such as `{ 5
  // }` is refused as unknown option `1`.
  if (auto unknown = unknown_key(L, table, kMountOptions, false))
    return lua::fail(fmt::format("game.mount: unknown option `{}`. The options are {}.", *unknown,
                                 quoted_list(kMountOptions)));
  ORRVIK_TRY(push_field(L, table, "seat"));
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1)) {
      // The type name is copied before the pop, because index -1 means another value afterwards.
      const std::string got(lua::type_name(L, -1));
      lua_pop(L, 1);
      return argument_field_error("mount", 3, "seat",
                                  lua::Failure{LUA_ERRRUN, "expected a table, got " + got});
    }
    // An absolute index is needed, since each axis value pushed below would move the seat table
    // away from -1.
    const int seat_at = lua_gettop(L);
    std::array<float, 3> seat{};
    constexpr std::array<std::string_view, 3> kAxes{"x", "y", "z"};
    for (std::size_t i = 0; i < 3; ++i) {
      ORRVIK_TRY(push_field(L, seat_at, kAxes[i]));
      double blocks = 0.0;  // an axis left out is 0
      if (!lua_isnil(L, -1)) {
        auto axis = lua::to_number(L, -1);
        if (!axis) {
          // Drops the axis value and the seat table together, back to the height before `seat` was
          // pushed.
          lua_settop(L, seat_at - 1);
          return argument_field_error("mount", 3, fmt::format("seat.{}", kAxes[i]), axis.error());
        }
        blocks = *axis;
      }
      lua_pop(L, 1);
      // Blocks become cells at three to a block: 1.5 blocks is stored as 4.5 cells.
      seat[i] = static_cast<float>(blocks * 3.0);
    }
    lua_settop(L, seat_at - 1);
    // Checked in cells after narrowing: 16 blocks is 48 and passes, 16.5 blocks is 49.5 and fails.
    // NaN and infinities fail the finite test.
    const bool far = !std::ranges::all_of(
        seat, [](float v) { return std::isfinite(v) && std::fabs(v) <= kMaxSeatCells; });
    if (far)
      return lua::fail(fmt::format(
          "game.mount: `seat` is {{ x, y, z }} in blocks from the mount's feet, each a number no "
          "further than {} away, got [{}, {}, {}] blocks",
          float_text(kMaxSeatCells / 3.0f), debug_float_text(seat[0] / 3.0f),
          debug_float_text(seat[1] / 3.0f), debug_float_text(seat[2] / 3.0f)));
    options.seat = seat;
  } else {
    lua_pop(L, 1);
  }
  options.sneak_dismounts = ORRVIK_TRY(truth_field(L, table, "sneak_dismounts", true));
  return options;
}

// Faults are reported in a fixed order: an option argument that is no table, then the player, the
// entity id, and last the option fields.
lua::Result<int> mount(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 3);
  if (!lua_isnil(L, 3)) ORRVIK_TRY(table_argument(L, 3, "mount"));
  const auto player = ORRVIK_TRY(player_of(L, 1, "game.mount"));
  const ent::EntityId id{ORRVIK_TRY(bits_from_lua(L, 2, "an entity id"))};
  const auto options = ORRVIK_TRY(mount_options_of(L, 3));
  using Answer = std::expected<void, ent::access::MountRefusal>;
  // With an empty or poisoned slot the neutral answer is `NotConnected`, so the mod gets the same
  // reason as for an absent player.
  const Answer answer =
      served(slot, Answer(std::unexpected(ent::access::MountRefusal::NotConnected)),
             [&](Access& e) { return e.mount(player, id, options); });
  if (!answer) return refusal(L, reason_of(answer.error()));
  lua_pushboolean(L, 1);
  return 1;
}

lua::Result<int> dismount(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 1);
  const auto player = ORRVIK_TRY(player_of(L, 1, "game.dismount"));
  lua_pushboolean(L, served(slot, false, [&](Access& e) { return e.dismount(player); }));
  return 1;
}

// Nil stands both for a service that reports no mount and for one that could not be asked.
lua::Result<int> mounted(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 1);
  const auto player = ORRVIK_TRY(player_of(L, 1, "game.mounted"));
  push_id(L, served(slot, std::optional<ent::EntityId>{},
                    [&](Access& e) { return e.mounted(player); }));
  return 1;
}

}  // namespace

lua::Result<void> install_player_lookup(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  const auto& slot = vm.slots().entity;
  // Each function captures its own copy of the slot reference, since it outlives this call. It
  // holds the slot, not the service, so what the slot contains is looked up anew on each call.
  ORRVIK_TRY(store_function(L, game, "player_entity",
                            [held = slot](lua_State* S) { return player_entity(S, held); }));
  ORRVIK_TRY(store_function(L, game, "move_player",
                            [held = slot](lua_State* S) { return move_player(S, held); }));
  return store_function(L, game, "select_slot",
                        [held = slot](lua_State* S) { return select_slot(S, held); });
}

lua::Result<void> install_abilities(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "set_player_abilities", [held = vm.slots().entity](lua_State* S) {
    return set_abilities(S, held);
  });
}

lua::Result<void> install_push(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "push_player",
                        [held = vm.slots().entity](lua_State* S) { return push_player(S, held); });
}

lua::Result<void> install_mount(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  const auto& slot = vm.slots().entity;
  // The first failure returns at once, leaving the functions stored before it in the table.
  ORRVIK_TRY(
      store_function(L, game, "mount", [held = slot](lua_State* S) { return mount(S, held); }));
  ORRVIK_TRY(store_function(L, game, "dismount",
                            [held = slot](lua_State* S) { return dismount(S, held); }));
  return store_function(L, game, "mounted",
                        [held = slot](lua_State* S) { return mounted(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
