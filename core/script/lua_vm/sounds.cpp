// `game.play_sound`, `game.bind_sound`, `game.cue`, `game.play_loop`, `game.stop_loop`,
// `game.time_of_day` and `game.set_time_of_day`: sounds for the players near a place, named
// cues bound to sounds during registration, loops under an id of the mod, and the clock.
// Arguments are read before the slot is touched; numbers are clamped, never refused.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/readers.h"
#include "core/script/lua_vm/registration.h"
#include "core/script/lua_vm/registry_keys.h"
#include "core/world/sound_access.h"

namespace orrvik_core::script::lua_vm {
namespace {

using SoundSlot = ServiceSlot<sound::Access>;

constexpr std::string_view kStopUsage =
    "stop_loop takes the loop's id, or a table with `id`, `fade_ticks` and `player`";
constexpr std::string_view kTimeRange =
    "set_time_of_day: the time is 0..1, midnight to midnight, and not a NaN";

// Argument `position` of `function` as text. Errors: the binding's argument error.
lua::Result<std::string> text_argument(lua_State* L, int position, std::string_view function) {
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(argument_text(function, position, text.error().text));
  return *std::move(text);
}

// `fade_ticks` of the spec, 0 when absent. Errors: a conversion.
lua::Result<std::uint32_t> fade_ticks_in(lua_State* L, int spec) {
  auto ticks = ORRVIK_TRY(optional_integer<std::uint32_t>(L, spec, "fade_ticks"));
  return ticks.value_or(0);
}

// The fields a played sound shares with a raised cue, after its name: `pos`, `radius`,
// `gain`, `entity`, `player` (named `function` in its error), clamped.
lua::Result<sound::Sound> sound_request(lua_State* L, int spec, std::string sound_id,
                                        std::string_view function) {
  // Each field is read by key from the table at `spec`, so a failure at any of them returns before
  // the service is reached. Both `play_sound` and `raise_cue` come through here, and the closing
  // `sanitise` is the one place where their numbers are bounded.
  sound::Sound request;
  request.sound = std::move(sound_id);
  request.pos = ORRVIK_TRY(position_in(L, spec, "pos"));
  request.radius = ORRVIK_TRY(f32_field(L, spec, "radius", sound::kRadiusSubstitute));
  request.gain = ORRVIK_TRY(f32_field(L, spec, "gain", sound::kGainSubstitute));
  request.entity = ORRVIK_TRY(entity_id_in(L, spec));
  request.player = ORRVIK_TRY(player_field(L, spec, function));
  return sound::sanitise(std::move(request));
}

// Hands a request to the service's `play`; pushes the count.
int push_played(lua_State* L, const SoundSlot& slot, const sound::Sound& request) {
  // The zero is the answer when no service runs the callback, so a script then gets a count of 0
  // and not an error.
  const std::uint32_t told =
      served(slot, std::uint32_t{0}, [&](sound::Access& sounds) { return sounds.play(request); });
  lua_pushinteger(L, told);
  return 1;
}

lua::Result<int> play_sound(lua_State* L, const std::string& mod_id, const SoundSlot& slot) {
  constexpr std::string_view kName = "play_sound";
  ORRVIK_TRY(table_argument(L, 1, kName));
  // Drops extra arguments, leaving the spec table as the only value, at index 1, for the field
  // readers below.
  lua_settop(L, 1);
  std::string id = named_block(mod_id, ORRVIK_TRY(required_text(L, 1, "sound")));
  return push_played(L, slot, ORRVIK_TRY(sound_request(L, 1, std::move(id), kName)));
}

// Works by fixed stack positions: both texts are copied into C++ strings first, the stack is then
// emptied, the bindings list lands at index 1 and the new entry at index 2. Leaving anything on
// the stack before the list would shift both indices.
lua::Result<int> bind_sound(lua_State* L, const std::string& mod_id) {
  constexpr std::string_view kName = "bind_sound";
  std::string cue = ORRVIK_TRY(text_argument(L, 1, kName));
  std::string sound = ORRVIK_TRY(text_argument(L, 2, kName));
  lua_settop(L, 0);
  ORRVIK_TRY(registration::check_open(L, mod_id));
  ORRVIK_TRY(registration::registry_table(L, vm::kBindingsKey));
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  // Both names are resolved against the mod before they are stored. `raise_cue` resolves its cue
  // through the same `named_block`, which is what lets `bound_sound` compare the two byte for
  // byte.
  const std::pair<std::string_view, std::string> kFields[] = {
      {"cue", named_block(mod_id, cue)},
      {"sound", named_block(mod_id, sound)},
      {"mod_id", mod_id},
  };
  for (const auto& [key, value] : kFields) {
    ORRVIK_TRY(lua::push_text(L, value));
    ORRVIK_TRY(lua::set_field(L, 2, key));
  }
  // Appending keeps the bindings in the order they were made. `bound_sound` relies on that order
  // to let a later binding replace an earlier one.
  ORRVIK_TRY(lua::append(L, 1));
  return 0;
}

// The sound the last binding of `cue` names, from a raw walk of `orrvik.bindings`; none
// when nothing binds it. Entries that are not tables of texts are passed over.
lua::Result<std::optional<std::string>> bound_sound(lua_State* L, std::string_view cue) {
  // Overwritten at each match, so the walk must run to the end of the list. With bindings a to s1,
  // b to s2 and a to s3, looking up a finds s1 at entry 1 and s3 at entry 3, and answers s3.
  std::optional<std::string> found;
  if (!registration::push_registry_for_reading(L, vm::kBindingsKey)) return found;
  const int list = lua_gettop(L);
  // The two keys are pushed once and copied for each lookup, because `lua_rawget` replaces the key
  // on top of the stack with the value it finds.
  ORRVIK_TRY(lua::push_text(L, "cue"));
  ORRVIK_TRY(lua::push_text(L, "sound"));
  const int cue_key = list + 1;
  const int sound_key = list + 2;
  // The walk holds an entry and one of its fields above the two keys.
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  const lua_Unsigned count = lua_rawlen(L, list);
  for (lua_Unsigned i = 1; i <= count; ++i) {
    if (lua_rawgeti(L, list, static_cast<lua_Integer>(i)) != LUA_TTABLE) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushvalue(L, cue_key);
    bool matches = false;
    // Testing the type first keeps numbers out: `lua_tolstring` would otherwise turn a number into
    // a string in place. The view into Lua's memory is used only while the value is still on the
    // stack, before the pop below.
    if (lua_rawget(L, -2) == LUA_TSTRING) {
      std::size_t size = 0;
      const char* data = lua_tolstring(L, -1, &size);
      matches = std::string_view(data, size) == cue;
    }
    lua_pop(L, 1);
    if (matches) {
      lua_pushvalue(L, sound_key);
      // A matching entry whose `sound` is not a string leaves `found` as it was, so an earlier
      // usable binding still counts.
      if (lua_rawget(L, -2) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* data = lua_tolstring(L, -1, &size);
        // Copies the bytes, since Lua may free the string once nothing refers to it.
        found.emplace(data, size);
      }
      lua_pop(L, 1);
    }
    lua_pop(L, 1);
  }
  // Removes the list and both keys together, so the caller finds its spec table on top again.
  lua_settop(L, list - 1);
  return found;
}

lua::Result<int> raise_cue(lua_State* L, const std::string& mod_id, const SoundSlot& slot) {
  constexpr std::string_view kName = "cue";
  ORRVIK_TRY(table_argument(L, 1, kName));
  lua_settop(L, 1);
  const std::string cue = named_block(mod_id, ORRVIK_TRY(required_text(L, 1, "cue")));
  // Tested on the resolved name and before the lookup, so the refusal is the same whether or not a
  // binding exists.
  if (cue.starts_with("engine:"))
    return lua::fail(fmt::format(
        "`{}` is the engine's to emit; a mod may bind a sound to it but not raise it", cue));
  // An unbound cue answers 0 at once, before `pos`, `radius` and the other fields are read. A
  // mistake in those fields therefore shows up only when the cue has a binding.
  auto sound = ORRVIK_TRY(bound_sound(L, cue));
  if (!sound) {
    lua_pushinteger(L, 0);
    return 1;
  }
  return push_played(L, slot, ORRVIK_TRY(sound_request(L, 1, *std::move(sound), kName)));
}

lua::Result<int> time_of_day(lua_State* L, const SoundSlot& slot) {
  const float time = served(slot, 0.0f, [](sound::Access& clock) { return clock.time_of_day(); });
  lua_pushnumber(L, time);
  return 1;
}

lua::Result<int> set_time_of_day(lua_State* L, const SoundSlot& slot) {
  auto given = lua::to_number(L, 1);
  if (!given) return lua::fail(argument_text("set_time_of_day", 1, given.error().text));
  // Too large for an f32 counts as not finite; the service wraps every finite value.
  if (!std::isfinite(*given) || std::abs(*given) > std::numeric_limits<float>::max())
    return lua::fail(std::string(kTimeRange));
  // The range test above must come first: converting a double beyond the float range is undefined
  // behaviour. For instance, 1e39 is refused because the largest float is about 3.4e38, while 1.25
  // goes on to the service.
  const auto time = static_cast<float>(*given);
  const bool moved =
      served(slot, false, [&](sound::Access& clock) { return clock.set_time_of_day(time); });
  lua_pushboolean(L, moved);
  return 1;
}

// A loop id in the calling mod's own namespace. Errors: the namespace refusal.
lua::Result<std::string> loop_id(std::string_view mod_id, std::string_view id) {
  return registration::qualify(mod_id, id);
}

lua::Result<int> play_loop(lua_State* L, const std::string& mod_id, const SoundSlot& slot) {
  constexpr std::string_view kName = "play_loop";
  ORRVIK_TRY(table_argument(L, 1, kName));
  lua_settop(L, 1);
  sound::LoopRequest loop;
  // The id goes through `loop_id` here and in `stop_loop`, so both calls arrive at the same
  // qualified id for the same text.
  loop.id = ORRVIK_TRY(loop_id(mod_id, ORRVIK_TRY(required_text(L, 1, "id"))));
  loop.sound = named_block(mod_id, ORRVIK_TRY(required_text(L, 1, "sound")));
  // `push_field` leaves a value on the stack even when the field is nil, so every way out of this
  // step has to pop one. A missing field passes; any other value that is not a boolean is refused
  // instead of being judged by Lua's truth rules.
  if (ORRVIK_TRY(push_field(L, 1, "everywhere")) && !lua_isboolean(L, -1)) {
    lua::Failure why{LUA_ERRRUN, fmt::format("expected a boolean, got {}", lua::type_name(L, -1))};
    lua_pop(L, 1);
    return field_error("everywhere", why);
  }
  // The value is still on top here and is either a boolean or nil; nil reads as false.
  loop.everywhere = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  // Only tests whether `pos` is present, and pops the value because `position_in` reads the field
  // again by its key. Without the field, `loop.pos` keeps its default.
  const bool placed = ORRVIK_TRY(push_field(L, 1, "pos"));
  lua_pop(L, 1);
  if (placed) loop.pos = ORRVIK_TRY(position_in(L, 1, "pos"));
  loop.radius = ORRVIK_TRY(f32_field(L, 1, "radius", sound::kRadiusSubstitute));
  loop.gain = ORRVIK_TRY(f32_field(L, 1, "gain", sound::kGainSubstitute));
  loop.player = ORRVIK_TRY(player_field(L, 1, kName));
  loop.fade_ticks = ORRVIK_TRY(fade_ticks_in(L, 1));
  loop = sound::sanitise_loop(std::move(loop));
  const std::uint32_t told = served(slot, std::uint32_t{0},
                                    [&](sound::Access& sounds) { return sounds.start_loop(loop); });
  lua_pushinteger(L, told);
  return 1;
}

lua::Result<int> stop_loop(lua_State* L, const std::string& mod_id, const SoundSlot& slot) {
  // Also pads an empty call with nil, which then falls through to the usage error.
  lua_settop(L, 1);
  std::string id;
  std::uint32_t fade_ticks = 0;
  std::optional<identity::PlayerUuid> player;
  // An exact type test, because `lua_isstring` accepts numbers too; a bare number gets the usage
  // error. With a plain string, the fade stays 0 and no player is named.
  if (lua_type(L, 1) == LUA_TSTRING) {
    id = ORRVIK_TRY(text_argument(L, 1, "stop_loop"));
  } else if (lua_istable(L, 1)) {
    id = ORRVIK_TRY(required_text(L, 1, "id"));
    // The fade is capped here because this path builds no `LoopRequest` and so never passes
    // through `sanitise_loop`.
    fade_ticks = std::min(ORRVIK_TRY(fade_ticks_in(L, 1)), sound::kMaxFadeTicks);
    player = ORRVIK_TRY(player_field(L, 1, "stop_loop"));
  } else {
    return lua::fail(std::string(kStopUsage));
  }
  const std::string qualified = ORRVIK_TRY(loop_id(mod_id, id));
  const std::uint32_t told = served(slot, std::uint32_t{0}, [&](sound::Access& sounds) {
    return sounds.stop_loop(qualified, fade_ticks, player);
  });
  lua_pushinteger(L, told);
  return 1;
}

// `play_loop`, `stop_loop`.
lua::Result<void> install_loops(lua_State* L, int game, std::string_view mod_id,
                                const SoundSlot& slot) {
  // Each closure owns a copy of the id and of the slot. `mod_id` is only a view, and the function
  // stored in the table can be called long after this one has returned.
  ORRVIK_TRY(store_function(
      L, game, "play_loop",
      [id = std::string(mod_id), held = slot](lua_State* S) { return play_loop(S, id, held); }));
  return store_function(
      L, game, "stop_loop",
      [id = std::string(mod_id), held = slot](lua_State* S) { return stop_loop(S, id, held); });
}

// `set_time_of_day`.
lua::Result<void> install_clock(lua_State* L, int game, const SoundSlot& slot) {
  return store_function(L, game, "set_time_of_day",
                        [held = slot](lua_State* S) { return set_time_of_day(S, held); });
}

}  // namespace

lua::Result<void> install_play_sound(lua_State* L, int game, std::string_view mod_id,
                                     const SoundSlot& slot) {
  // Makes a relative index absolute, so that it still names the same table once other values are
  // pushed.
  game = lua_absindex(L, game);
  return store_function(
      L, game, "play_sound",
      [id = std::string(mod_id), held = slot](lua_State* S) { return play_sound(S, id, held); });
}

lua::Result<void> install_cues(lua_State* L, int game, std::string_view mod_id,
                               const SoundSlot& slot) {
  game = lua_absindex(L, game);
  // Captures no slot: binding only writes to the registry list, and the service is first needed
  // when a cue is raised.
  ORRVIK_TRY(store_function(L, game, "bind_sound", [id = std::string(mod_id)](lua_State* S) {
    return bind_sound(S, id);
  }));
  ORRVIK_TRY(store_function(L, game, "time_of_day",
                            [held = slot](lua_State* S) { return time_of_day(S, held); }));
  ORRVIK_TRY(install_clock(L, game, slot));
  ORRVIK_TRY(store_function(L, game, "cue", [id = std::string(mod_id), held = slot](lua_State* S) {
    return raise_cue(S, id, held);
  }));
  return install_loops(L, game, mod_id, slot);
}

}  // namespace orrvik_core::script::lua_vm
