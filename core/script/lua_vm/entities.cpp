// `game.spawn_entity`, `game.despawn_entity`, `game.entity`, `game.set_entity` and
// `game.entities_in_radius`: entities put into the world, taken out, read, changed and
// found near a point, through the entity slot. Every Lua value is read and checked before
// the service is called, so a call that raises has changed nothing.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "core/base/float_text.h"
#include "core/base/trig.h"
#include "core/ent/entity_access.h"
#include "core/script/engine_costs.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using EntitySlot = ServiceSlot<ent::access::Access>;
using Handle = std::shared_ptr<ent::access::Access>;

constexpr std::string_view kEntityPoisoned =
    "the entity store is poisoned; the simulation thread panicked";
constexpr std::string_view kEntityId = "an entity id";

// The handle for a call that raises on a poisoned slot; null for an empty one.
lua::Result<Handle> entity_handle(const EntitySlot& slot) {
  // `slot_handle` fails for a poisoned slot, but it may also succeed with a null pointer. The two
  // are kept apart: the first raises in the script, the second goes to the callers, each of which
  // tests the handle before using it.
  auto handle = slot_handle(slot);
  if (!handle) return lua::fail(std::string(kEntityPoisoned));
  return *std::move(handle);
}

// Field `key` of the table argument at `position` as a number; none for nil.
// Errors: the binding's argument error naming the field.
lua::Result<std::optional<double>> number_field(lua_State* L, int position, std::string_view key,
                                                std::string_view function) {
  // Two layers come back: a failed conversion is the outer error, and a nil field is a success
  // holding no number. Callers can so tell a wrong field from one that was left out.
  auto value = optional_number(L, position, key);
  if (!value) return lua::fail(argument_text(function, position, value.error().text));
  return *value;
}

// Field `key` of the table argument at `position` as an integer of type `T`, a float's
// fraction cut toward zero; none for nil. Errors: the binding's argument error naming it.
template <class T>
lua::Result<std::optional<T>> integer_field(lua_State* L, int position, std::string_view key,
                                            std::string_view function) {
  // `push_field` leaves the nil on the stack even when it answers false, so this path has to pop
  // as well.
  if (!ORRVIK_TRY(push_field(L, position, key))) {
    lua_pop(L, 1);
    return std::nullopt;
  }
  // The converted value is held on the C++ side before the pop, so a single pop serves both the
  // good and the failing conversion.
  auto value = gen_integer<T>(L, -1);
  lua_pop(L, 1);
  if (!value) return argument_field_error(function, position, key, value.error());
  return *value;
}

// Pushes field `key` of the table argument at `position`; false (nothing pushed) for nil.
// Errors: the binding's argument error when it is neither nil nor a table.
lua::Result<bool> push_table_field(lua_State* L, int position, std::string_view key,
                                   std::string_view function) {
  if (!ORRVIK_TRY(push_field(L, position, key))) {
    lua_pop(L, 1);
    return false;
  }
  // On true the table stays on top and belongs to the caller, who must pop it: `axes_of` does so
  // itself, `spawn` pops after reading the item, and `read_drive` resets the top.
  if (lua_istable(L, -1)) return true;
  // The type name is taken while the value is still at -1; after the pop that index would mean
  // another slot.
  const std::string got(lua::type_name(L, -1));
  lua_pop(L, 1);
  return argument_field_error(function, position, key,
                              lua::Failure{LUA_ERRRUN, "expected a table, got " + got});
}

// The numbers under `axes` of the table on top of the stack, all required; `outer` names
// it in errors ("pos" gives "`pos.z`: ..."). Pops the table.
template <std::size_t N>
lua::Result<std::array<double, N>> axes_of(lua_State* L,
                                           const std::array<std::string_view, N>& axes,
                                           std::string_view outer, std::string_view function,
                                           int position) {
  // The index is pinned as an absolute one because each field pushed below moves the top of the
  // stack.
  const int table = lua_gettop(L);
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // The answer "was nil" is ignored on purpose: the nil goes on to `to_number` and fails there,
    // which is what makes each axis required. `collider = {width = 1}` is refused naming
    // `collider.height`.
    ORRVIK_TRY(push_field(L, table, axes[i]));
    auto value = lua::to_number(L, -1);
    lua_pop(L, 1);
    if (!value) {
      // Cutting to `table - 1` removes the table too, so a failure leaves the same stack height as
      // a success.
      lua_settop(L, table - 1);
      return argument_field_error(function, position, fmt::format("{}.{}", outer, axes[i]),
                                  value.error());
    }
    out[i] = *value;
  }
  lua_settop(L, table - 1);
  return out;
}

constexpr std::array<std::string_view, 3> kXyz{"x", "y", "z"};

// Field `key` of the argument at `position` as {x, y, z}; none for nil.
lua::Result<std::optional<std::array<double, 3>>> triple_field(lua_State* L, int position,
                                                               std::string_view key,
                                                               std::string_view function) {
  // The stack balances either way: for nil nothing was left on it, and a table left on it is
  // popped by `axes_of`.
  if (!ORRVIK_TRY(push_table_field(L, position, key, function))) return std::nullopt;
  return ORRVIK_TRY(axes_of(L, kXyz, key, function, position));
}

// Used for the velocity. Positions are passed on in double instead, since at 100,000 blocks
// neighbouring floats already lie 1/128 apart.
std::array<float, 3> narrow(const std::array<double, 3>& v) {
  return {static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2])};
}

// The speed multiplier's range, shared by spawning and changing an entity.
lua::Result<float> checked_speed(std::string_view function, double given) {
  // The value is narrowed before it is judged, so the number tested is the number stored.
  // `isfinite` is needed for NaN, which would pass both comparisons because each of them is false
  // for it.
  const auto speed = static_cast<float>(given);
  if (!std::isfinite(speed) || speed < 0.0f || speed > ent::kMaxSpeed)
    return lua::fail(fmt::format("{}: `speed` is a multiplier from 0 to {}, got {}", function,
                                 float_text(ent::kMaxSpeed), float_text(speed)));
  return speed;
}

// ---- game.spawn_entity ----

lua::Result<int> spawn(lua_State* L, const EntitySlot& slot, const std::string& mod_id) {
  // Takes one table and answers one value: the new entity's id, or nil when there is no entity
  // store or the store gives no id.
  constexpr std::string_view kName = "spawn_entity";
  // Forces exactly one argument: a missing one becomes nil and is refused by the table check, and
  // extra ones are dropped so that pushed fields start at index 2.
  lua_settop(L, 1);
  ORRVIK_TRY(table_argument(L, 1, kName));
  const Handle entities = ORRVIK_TRY(entity_handle(slot));
  // With no store the answer is nil before any field is looked at, so a wrong field raises nothing
  // in that case.
  if (!entities) {
    lua_pushnil(L);
    return 1;
  }
  auto pos = ORRVIK_TRY(triple_field(L, 1, "pos", kName));
  // `pos` is the one field that must be present. `triple_field` reports nil as none, so the
  // refusal has to be made here.
  if (!pos)
    return argument_field_error(kName, 1, "pos",
                                lua::Failure{LUA_ERRRUN, "expected a table, got nil"});
  ent::Entity entity;
  // The world position is split into a chunk and an offset within it; `push_entity` joins the two
  // again when a script reads the entity.
  entity.transform = ent::Transform::from_world((*pos)[0], (*pos)[1], (*pos)[2]);
  // The source is the mod id bound when the function was installed, not a field of the table, so a
  // script cannot name another mod here.
  entity.source = mod_id;
  auto model = optional_text(L, 1, "model");
  if (!model) return lua::fail(argument_text(kName, 1, model.error().text));
  entity.model = *std::move(model);
  if (ORRVIK_TRY(push_table_field(L, 1, "item", kName))) {
    // The item is converted first and the table popped before the result is tested, so both
    // outcomes leave the stack level. Its error is passed on as it is, without the argument prefix
    // the other fields get.
    auto item = stack_of(L, lua_gettop(L));
    lua_pop(L, 1);
    if (!item) return std::unexpected(std::move(item).error());
    entity.item = *std::move(item);
  }
  // One number fills both the current and the maximum health: 20.7 is cut to 20 and gives an
  // entity at 20 of 20. Without the field the entity keeps its default.
  if (const auto health = ORRVIK_TRY(integer_field<std::uint32_t>(L, 1, "health", kName)))
    entity.health = ent::Health{*health, *health};
  // Converted here but judged after the collider is read: `speed = -1` together with `collider =
  // {}` complains about `collider.width`, not about the speed.
  const auto speed = ORRVIK_TRY(number_field(L, 1, "speed", kName));
  auto nametag = optional_text(L, 1, "nametag");
  if (!nametag) return lua::fail(argument_text(kName, 1, nametag.error().text));
  if (*nametag) entity.nametag = ent::Nametag{ent::Nametag::Text{**nametag}};
  // Read as plain text for now. It is parsed as a UUID further down, once the remaining fields
  // have been converted.
  auto tag_player = optional_text(L, 1, "nametag_player");
  if (!tag_player) return lua::fail(argument_text(kName, 1, tag_player.error().text));
  if (ORRVIK_TRY(push_table_field(L, 1, "collider", kName))) {
    constexpr std::array<std::string_view, 2> kSize{"width", "height"};
    const auto size = ORRVIK_TRY(axes_of(L, kSize, "collider", kName, 1));
    entity.collider = phys::Shape{static_cast<float>(size[0]), static_cast<float>(size[1])};
  }
  // Every field is read before any is judged, so a conversion fault is told first.
  if (speed) entity.speed = ORRVIK_TRY(checked_speed(kName, *speed));
  if (*tag_player) {
    const auto uuid = identity::PlayerUuid::from_hex(**tag_player);
    if (!uuid)
      return lua::fail("nametag_player takes a player UUID in hex, as `game.entity` reports one");
    // Replaces a text set from `nametag`, so when a script gives both fields the player wins.
    entity.nametag = ent::Nametag{ent::Nametag::Player{*uuid}};
  }
  // The entity is moved into the store, so nothing after this call may read it.
  if (const auto id = entities->spawn(std::move(entity)))
    lua_pushinteger(L, static_cast<lua_Integer>(id->value));
  else
    lua_pushnil(L);
  return 1;
}

// The id is converted before the store is asked for, so a malformed id raises even when there is
// no store. `read_entity` does it the other way round and answers nil there.
lua::Result<int> despawn(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 1);
  const ent::EntityId id{ORRVIK_TRY(bits_from_lua(L, 1, kEntityId))};
  const Handle entities = ORRVIK_TRY(entity_handle(slot));
  // False stands both for a missing store and for a `despawn` that answered false; a script cannot
  // tell them apart.
  lua_pushboolean(L, entities && entities->despawn(id) ? 1 : 0);
  return 1;
}

// ---- game.entity ----

lua::Result<void> set_number_field(lua_State* L, int table, std::string_view key, double value) {
  // A relative index must be made absolute before the push: with -1, the pushed number itself
  // would take the place of the table.
  table = lua_absindex(L, table);
  lua_pushnumber(L, value);
  return lua::set_field(L, table, key);
}

// Pushes {x, y, z} of three numbers.
lua::Result<void> push_xyz(lua_State* L, const std::array<double, 3>& v) {
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  // Index -1 is right on each turn, because `set_number_field` uses up the number it pushes and
  // leaves the new table on top again.
  for (std::size_t i = 0; i < 3; ++i) ORRVIK_TRY(set_number_field(L, -1, kXyz[i], v[i]));
  return {};
}

// Every float has an exact double, so scripts see the stored value without further rounding.
std::array<double, 3> widen(const std::array<float, 3>& v) {
  return {v[0], v[1], v[2]};
}

// Three bytes as {r, g, b}, each byte / 255.
lua::Result<void> tint_table(lua_State* L, const std::array<std::uint8_t, 3>& tint) {
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  constexpr std::array<std::string_view, 3> kChannels{"r", "g", "b"};
  // The scale matches `tint_bytes`, so a colour read here can be written back unchanged: 128 reads
  // as about 0.502, and 0.502 * 255 + 0.5 is cut to 128 again.
  for (std::size_t i = 0; i < 3; ++i)
    ORRVIK_TRY(set_number_field(L, -1, kChannels[i], static_cast<double>(tint[i]) / 255.0));
  return {};
}

// The unit look direction of yaw and pitch, every product in f32 with the table trig so
// that every machine answers the same bits.
std::array<float, 3> facing_of(float yaw, float pitch) {
  // The cosine of the pitch shortens the horizontal part as the look tilts up or down, which keeps
  // the length at 1. Yaw 0 and pitch 0 look along +z, giving {0, 0, 1}.
  const float cos_pitch = detgen::trig::cos(pitch);
  return {detgen::trig::sin(yaw) * cos_pitch, detgen::trig::sin(pitch),
          detgen::trig::cos(yaw) * cos_pitch};
}

// Leaves one new table on top. Each value is pushed above it and stored through the absolute
// index, which brings the top back to the table. It is a snapshot: a script that writes to it
// changes nothing in the world and has to call `set_entity`. Optional parts that are absent get no
// key and read as nil.
lua::Result<void> push_entity(lua_State* L, const ent::Entity& e) {
  // The 18 reserves room and is not a limit; a Lua table grows when more keys are stored.
  ORRVIK_TRY(lua::new_table(L, 0, 18));
  const int table = lua_gettop(L);
  const auto& t = e.transform;
  ORRVIK_TRY(
      push_xyz(L, {block_coordinate(t.chunk.x, t.local[0]), block_coordinate(t.chunk.y, t.local[1]),
                   block_coordinate(t.chunk.z, t.local[2])}));
  ORRVIK_TRY(lua::set_field(L, table, "pos"));
  ORRVIK_TRY(set_number_field(L, table, "yaw", t.yaw));
  ORRVIK_TRY(set_number_field(L, table, "pitch", t.pitch));
  // The look direction is not stored on the entity but worked out from yaw and pitch at each read,
  // so it cannot disagree with them.
  ORRVIK_TRY(push_xyz(L, widen(facing_of(t.yaw, t.pitch))));
  ORRVIK_TRY(lua::set_field(L, table, "facing"));
  ORRVIK_TRY(push_xyz(L, widen(e.velocity)));
  ORRVIK_TRY(lua::set_field(L, table, "velocity"));
  ORRVIK_TRY(set_boolean_field(L, table, "on_ground", e.on_ground));
  ORRVIK_TRY(set_number_field(L, table, "submerged", e.submerged));
  ORRVIK_TRY(set_number_field(L, table, "fell", e.fell));
  ORRVIK_TRY(set_text_field(L, table, "source", e.source));
  if (e.model) ORRVIK_TRY(set_text_field(L, table, "model", *e.model));
  if (e.item) {
    ORRVIK_TRY(stack_table(L, *e.item));
    ORRVIK_TRY(lua::set_field(L, table, "item"));
  }
  ORRVIK_TRY(set_integer_field(L, table, "anim", e.anim));
  ORRVIK_TRY(tint_table(L, e.tint));
  ORRVIK_TRY(lua::set_field(L, table, "tint"));
  if (e.owner) ORRVIK_TRY(set_text_field(L, table, "owner", e.owner->uuid.to_hex()));
  if (e.nametag) {
    // A nametag is either a text or a player, so a script sees just one of the two keys. The hex
    // form written for a player is what `spawn` takes back as `nametag_player`.
    if (const auto* text = std::get_if<ent::Nametag::Text>(&e.nametag->kind))
      ORRVIK_TRY(set_text_field(L, table, "nametag", text->text));
    else
      ORRVIK_TRY(set_text_field(L, table, "nametag_player",
                                std::get<ent::Nametag::Player>(e.nametag->kind).uuid.to_hex()));
  }
  if (e.health) {
    ORRVIK_TRY(set_integer_field(L, table, "health", e.health->current));
    ORRVIK_TRY(set_integer_field(L, table, "max_health", e.health->max));
  }
  return {};
}

lua::Result<int> read_entity(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 1);
  const Handle entities = ORRVIK_TRY(entity_handle(slot));
  // Answered before the id is read, so without a store even a malformed id gives nil and not an
  // error.
  if (!entities) {
    lua_pushnil(L);
    return 1;
  }
  const ent::EntityId id{ORRVIK_TRY(bits_from_lua(L, 1, kEntityId))};
  const auto entity = entities->get(id);
  if (!entity) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(push_entity(L, *entity));
  return 1;
}

// ---- game.set_entity ----

constexpr std::string_view kSetEntity = "set_entity";

// The colour table on top of the stack as three bytes; an absent channel is 1.
lua::Result<std::array<std::uint8_t, 3>> tint_bytes(lua_State* L) {
  // The colour table stays on the stack for `read_tint` to pop, on success and on failure alike.
  const int table = lua_gettop(L);
  constexpr std::array<std::string_view, 3> kChannels{"r", "g", "b"};
  std::array<std::uint8_t, 3> bytes{};
  for (std::size_t i = 0; i < 3; ++i) {
    auto value = optional_number(L, table, kChannels[i]);
    if (!value) return lua::fail(argument_text(kSetEntity, 2, value.error().text));
    // `{r = 0.5}` gives {128, 255, 255}: 0.5 * 255 + 0.5 is 128, and the two absent channels count
    // as 1.
    const double v = value->value_or(1.0);
    if (!std::isfinite(v) || v < 0.0 || v > 1.0)
      return lua::fail(
          fmt::format("set_entity: tint.{} must be 0..=1, got {}", kChannels[i], float_text(v)));
    // Adding a half before the cut rounds to the nearest byte. For 1.0 that makes 255.5, which the
    // clamp brings back to 255.
    bytes[i] = static_cast<std::uint8_t>(std::clamp(v * 255.0 + 0.5, 0.0, 255.0));
  }
  return bytes;
}

// The `tint` and `tint_ticks` fields into the patch.
lua::Result<void> read_tint(lua_State* L, ent::Patch& patch) {
  ORRVIK_TRY(push_field(L, 2, "tint"));
  // The type is looked at directly because the field has three accepted forms: nil leaves the tint
  // alone, `false` takes it off, and a table sets it. `true` falls through to the error below.
  const int type = lua_type(L, -1);
  if (type == LUA_TNIL) {
    lua_pop(L, 1);
    return {};
  }
  if (type == LUA_TBOOLEAN && !lua_toboolean(L, -1)) {
    lua_pop(L, 1);
    patch.tint = ent::kNoTint;
    return {};
  }
  if (type != LUA_TTABLE) {
    const std::string kind(lua::type_name(L, -1));
    lua_pop(L, 1);
    return lua::fail(
        fmt::format("set_entity: `tint` is {{ r, g, b }} in 0..=1, or false, not a {}", kind));
  }
  auto colour = tint_bytes(L);
  lua_pop(L, 1);
  if (!colour) return std::unexpected(std::move(colour).error());
  // Reached just for a colour table. Beside an absent or `false` tint, `tint_ticks` is not read at
  // all, so a wrong value there raises nothing.
  const auto ticks = ORRVIK_TRY(integer_field<std::uint32_t>(L, 2, "tint_ticks", kSetEntity));
  // A tick count above 0 sets the flash and leaves `patch.tint` alone; 0 means the same as leaving
  // it out. The count is capped to fit 16 bits, so 70000 becomes 65535.
  if (ticks && *ticks > 0)
    patch.tint_flash = std::pair{*colour, static_cast<std::uint16_t>(std::min(*ticks, 65535u))};
  else
    patch.tint = *colour;
  return {};
}

// The `drive` field; the gait's name is checked by the caller after every field is read.
lua::Result<void> read_drive(lua_State* L, ent::Patch& patch, std::optional<std::string>& gait) {
  if (!ORRVIK_TRY(push_table_field(L, 2, "drive", kSetEntity))) return {};
  const int drive = lua_gettop(L);
  // Begins with the defaults, so a `walk` or `gait` left out of a given `drive` table is sent as
  // its default and not as "unchanged". Leaving out `drive` itself leaves the patch without an
  // intent.
  phys::Intent intent{};
  ORRVIK_TRY(push_field(L, drive, "walk"));
  if (lua_isnil(L, -1)) {
    lua_pop(L, 1);
  } else if (!lua_istable(L, -1)) {
    const std::string got(lua::type_name(L, -1));
    lua_settop(L, drive - 1);
    return argument_field_error(kSetEntity, 2, "drive.walk",
                                lua::Failure{LUA_ERRRUN, "expected a table, got " + got});
  } else {
    constexpr std::array<std::string_view, 2> kAcross{"x", "z"};
    // `axes_of` has already popped the `walk` table, but `drive` is still below it. The result is
    // therefore tested by hand, so that the failing path can drop that table too.
    const auto walk = axes_of(L, kAcross, "drive.walk", kSetEntity, 2);
    if (!walk) {
      lua_settop(L, drive - 1);
      return std::unexpected(walk.error());
    }
    intent.walk = {static_cast<float>((*walk)[0]), static_cast<float>((*walk)[1])};
  }
  ORRVIK_TRY(push_field(L, drive, "gait"));
  if (!lua_isnil(L, -1)) {
    auto name = lua::to_text(L, -1);
    if (!name) {
      lua_settop(L, drive - 1);
      return argument_field_error(kSetEntity, 2, "drive.gait", name.error());
    }
    gait = *std::move(name);
  }
  lua_pop(L, 1);
  ORRVIK_TRY(push_field(L, drive, "jump"));
  // The conversion gives a plain bool and has no failure to report, unlike the fields above.
  intent.jump = lua::to_boolean(L, -1);
  lua_settop(L, drive - 1);
  // Stored last, after each field has converted. `gait` is filled just on the way here, so a
  // caller that finds a gait name may count on `patch.drive` being set.
  patch.drive = intent;
  return {};
}

lua::Result<int> change_entity(lua_State* L, const EntitySlot& slot) {
  lua_settop(L, 2);
  // The second argument is checked first and the id last, so a call with both wrong hears about
  // the table or its fields.
  ORRVIK_TRY(table_argument(L, 2, kSetEntity));
  const Handle entities = ORRVIK_TRY(entity_handle(slot));
  if (!entities) {
    lua_pushboolean(L, 0);
    return 1;
  }
  // Collects what the script gave; fields it left out stay unset in the patch.
  ent::Patch patch;
  patch.pos = ORRVIK_TRY(triple_field(L, 2, "pos", kSetEntity));
  if (const auto velocity = ORRVIK_TRY(triple_field(L, 2, "velocity", kSetEntity)))
    patch.velocity = narrow(*velocity);
  if (const auto yaw = ORRVIK_TRY(number_field(L, 2, "yaw", kSetEntity)))
    patch.yaw = static_cast<float>(*yaw);
  if (const auto pitch = ORRVIK_TRY(number_field(L, 2, "pitch", kSetEntity)))
    patch.pitch = static_cast<float>(*pitch);
  patch.health = ORRVIK_TRY(integer_field<std::uint32_t>(L, 2, "health", kSetEntity));
  const auto speed = ORRVIK_TRY(number_field(L, 2, "speed", kSetEntity));
  ORRVIK_TRY(read_tint(L, patch));
  patch.anim = ORRVIK_TRY(integer_field<std::uint8_t>(L, 2, "anim", kSetEntity));
  std::optional<std::string> gait;
  ORRVIK_TRY(read_drive(L, patch, gait));
  if (speed) patch.speed = ORRVIK_TRY(checked_speed(kSetEntity, *speed));
  // Reaching through `patch.drive` needs no test of its own: `read_drive` returns a gait only
  // together with a drive.
  if (gait) {
    if (*gait == "walk")
      patch.drive->gait = phys::Gait::Walk;
    else if (*gait == "sprint")
      patch.drive->gait = phys::Gait::Sprint;
    else if (*gait == "sneak")
      patch.drive->gait = phys::Gait::Sneak;
    else
      return lua::fail(
          fmt::format("set_entity: unknown gait `{}`; expected walk, sprint or sneak", *gait));
  }
  const ent::EntityId id{ORRVIK_TRY(bits_from_lua(L, 1, kEntityId))};
  // The single call that changes the world, made after all checks. False means there was no such
  // store or `patch` answered false.
  lua_pushboolean(L, entities->patch(id, patch) ? 1 : 0);
  return 1;
}

// ---- game.entities_in_radius ----

lua::Result<int> near(lua_State* L, const EntitySlot& slot) {
  constexpr std::string_view kName = "entities_in_radius";
  lua_settop(L, 3);
  ORRVIK_TRY(table_argument(L, 1, kName));
  auto radius = lua::to_number(L, 2);
  if (!radius) return lua::fail(argument_text(kName, 2, radius.error().text));
  std::optional<std::string> source;
  // Leaving out the third argument passes no source on to the search, which is different from
  // passing an empty text.
  if (!lua_isnil(L, 3)) {
    auto text = lua::to_text(L, 3);
    if (!text) return lua::fail(argument_text(kName, 3, text.error().text));
    source = *std::move(text);
  }
  const Handle entities = ORRVIK_TRY(entity_handle(slot));
  // No store gives an empty list and not nil, so scripts can loop over the answer without a test.
  // The radius and source have been checked by now, the coordinates of the point have not.
  if (!entities) {
    ORRVIK_TRY(lua::new_table(L));
    return 1;
  }
  const auto centre = ORRVIK_TRY(point_argument(L, 1, kName));
  // The search looks at every slot whatever the radius: charged before it runs, and what it
  // found before it is listed.
  ORRVIK_TRY(lua::charge(L, entities->slots() * engine_costs::kEntitySlotWork));
  const auto ids = entities->within(centre, *radius, std::move(source));
  // Charged by the number found and before the list is built: 1,000 slots with 2 hits cost 1,000
  // times the slot work, then 2 times the found work.
  ORRVIK_TRY(lua::charge(L, ids.size() * engine_costs::kFoundEntityWork));
  // The size is only a reservation. It is held to 1,048,576 so that it fits the `int` parameter; a
  // longer list still grows as it is filled.
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(std::min<std::size_t>(ids.size(), 1 << 20))));
  const int list = lua_gettop(L);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    lua_pushinteger(L, static_cast<lua_Integer>(ids[i].value));
    // Lua lists count from 1, so the first id found goes to index 1.
    ORRVIK_TRY(set_index(L, list, static_cast<lua_Integer>(i) + 1));
  }
  return 1;
}

}  // namespace

lua::Result<void> install_spawning(lua_State* L, int game, std::string_view mod_id,
                                   const LuaVm& vm) {
  const auto& slot = vm.slots().entity;
  // The closure outlives this call, so it owns a copy of the slot and of the mod id, whose view
  // may not last. It asks the slot for the store afresh on each call and keeps no handle between
  // calls.
  ORRVIK_TRY(store_function(
      L, game, "spawn_entity",
      [held = slot, id = std::string(mod_id)](lua_State* S) { return spawn(S, held, id); }));
  return store_function(L, game, "despawn_entity",
                        [held = slot](lua_State* S) { return despawn(S, held); });
}

// These functions act the same for each mod, so the mod id is accepted but left unnamed.
lua::Result<void> install_entity_queries(lua_State* L, int game, std::string_view,
                                         const LuaVm& vm) {
  const auto& slot = vm.slots().entity;
  ORRVIK_TRY(store_function(L, game, "entity",
                            [held = slot](lua_State* S) { return read_entity(S, held); }));
  ORRVIK_TRY(store_function(L, game, "set_entity",
                            [held = slot](lua_State* S) { return change_entity(S, held); }));
  return store_function(L, game, "entities_in_radius",
                        [held = slot](lua_State* S) { return near(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
