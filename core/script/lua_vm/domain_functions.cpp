// `game.transfer_entity`, `game.create_domain`, `game.destroy_domain` and
// `game.set_domain_sky`: bodies moved between domains, instances made, doomed and given a
// sky of their own. A sky table is read whole, with the registration's own checks and
// reader, before the slot is locked: a faulty one raises even without a world and leaves
// nothing behind.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <expected>
#include <optional>
#include <string>

#include "core/base/repeats.h"
#include "core/ent/entity_access.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/perception.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/registration.h"
#include "core/script/lua_vm/runtime_api.h"
#include "core/world/domain_access.h"

namespace orrvik_core::script::lua_vm {
namespace {

using DomainSlot = ServiceSlot<domain::Access>;

// The keys a run-time sky may hold. `day_length_ticks` and `start_time` pass unread: the
// world keeps the one clock its registered sky gives it.
constexpr std::string_view kRuntimeSkyFields[] = {"keyframes", "cave_fog", "start_time",
                                                  "day_length_ticks"};

// A refusal of the registration's sky checks, naming `function` where they name
// "register_sky"; a text without that word (a conversion) is kept as it is.
std::unexpected<lua::Failure> renamed(const lua::Failure& failure, std::string_view function) {
  constexpr std::string_view kRegistration = "register_sky";
  std::string text = failure.text;
  for (auto at = text.find(kRegistration); at != std::string::npos;
       at = text.find(kRegistration, at + function.size()))
    text.replace(at, kRegistration.size(), function);
  return std::unexpected(lua::Failure{failure.status, std::move(text)});
}

// The run-time sky table at `table` as a domain's sky; `function` ("create_domain" or
// "set_domain_sky") begins every message. Errors: "{function}: a sky table here has no
// `domain`; the domain is the call's own argument", "{function}: unknown field `{key}`",
// "{function}: missing required field `keyframes`", "{function}: `keyframes` is a list of
// keyframe tables", "{function}: `keyframes` is empty; a sky with no colours has nothing
// to draw", "{function}: the sky could not be read", the registration's keyframe and
// cave-fog refusals naming `function`.
lua::Result<domain::DomainSky> domain_sky_of(lua_State* L, int table, std::string_view function) {
  table = lua_absindex(L, table);
  const int top = lua_gettop(L);
  // The key walk comes first, so a `domain` is refused whatever else the table holds.
  if (auto key = registration::unknown_key(L, table, kRuntimeSkyFields)) {
    if (*key == "domain")
      return lua::fail(fmt::format(
          "{}: a sky table here has no `domain`; the domain is the call's own argument", function));
    return lua::fail(fmt::format("{}: unknown field `{}`", function, *key));
  }
  ORRVIK_TRY(registration::field(L, table, "keyframes"));
  const int keyframes = lua_gettop(L);
  if (!lua_istable(L, keyframes)) {
    lua_settop(L, top);
    return lua::fail(fmt::format("{}: missing required field `keyframes`", function));
  }
  lua_Integer count = 0;
  for (;; ++count) {
    lua_rawgeti(L, keyframes, count + 1);
    if (lua_isnil(L, -1)) break;
    if (!lua_istable(L, -1)) {
      lua_settop(L, top);
      return lua::fail(fmt::format("{}: `keyframes` is a list of keyframe tables", function));
    }
    auto checked =
        registration::validate_keyframe(L, lua_gettop(L), registration::ColourCheck::Length);
    if (!checked) {
      lua_settop(L, top);
      return renamed(checked.error(), function);
    }
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  if (count == 0) {
    lua_settop(L, top);
    return lua::fail(fmt::format(
        "{}: `keyframes` is empty; a sky with no colours has nothing to draw", function));
  }
  // What the reader sees: the caller's keyframes (the same table), one tick a day, and
  // the fog read here; the caller's own clock fields are never copied.
  auto fog = registration::cave_fog_of(L, table);
  if (!fog) {
    lua_settop(L, top);
    return renamed(fog.error(), function);
  }
  ORRVIK_TRY(lua::new_table(L, 0, 3));
  const int entry = lua_gettop(L);
  lua_pushvalue(L, keyframes);
  ORRVIK_TRY(lua::set_field(L, entry, "keyframes"));
  lua_pushinteger(L, 1);
  ORRVIK_TRY(lua::set_field(L, entry, "day_length_ticks"));
  if (*fog) {
    ORRVIK_TRY(lua::new_table(L, 3, 0));
    for (int i = 0; i < 3; ++i) {
      lua_pushnumber(L, (**fog)[static_cast<std::size_t>(i)]);
      lua_rawseti(L, -2, i + 1);
    }
    ORRVIK_TRY(lua::set_field(L, entry, "cave_fog"));
  }
  auto sky = registration::sky_of_table(L, entry);
  lua_settop(L, top);
  if (!sky) return lua::fail(fmt::format("{}: the sky could not be read", function));
  return domain::DomainSky{std::move(sky->keyframes), sky->cave_fog};
}

// The text argument at `position` of `function`. Errors: the binding's argument error.
lua::Result<std::string> text_arg(lua_State* L, int position, std::string_view function) {
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(argument_text(function, position, text.error().text));
  return *std::move(text);
}

lua::Result<int> transfer_entity(lua_State* L, const ServiceSlot<ent::access::Access>& slot) {
  constexpr std::string_view kName = "transfer_entity";
  lua_settop(L, 3);
  const std::string domain = ORRVIK_TRY(text_arg(L, 2, kName));
  ORRVIK_TRY(table_argument(L, 3, kName));
  const ent::EntityId id{ORRVIK_TRY(bits_from_lua(L, 1, "an entity id"))};
  const auto pos = ORRVIK_TRY(point_argument(L, 3, kName));
  // The position is judged before the domain, so a call wrong in both is told of it.
  if (!std::ranges::all_of(pos, [](double v) { return std::isfinite(v); }))
    return lua::fail("game.transfer_entity was given a position that is not a number");
  if (domain.empty()) return lua::fail("game.transfer_entity was given no domain to move into");
  lua_pushboolean(L, served(slot, false, [&](ent::access::Access& entities) {
                    return entities.transfer(id, domain, pos);
                  }));
  return 1;
}

// The optional table argument at `position` of `function`: false for nil.
// Errors: the binding's argument error for any other value.
lua::Result<bool> optional_table_arg(lua_State* L, int position, std::string_view function) {
  if (lua_isnil(L, position)) return false;
  ORRVIK_TRY(table_argument(L, position, function));
  return true;
}

// What the service answered `create_domain`; none when no service is attached.
using Made = std::optional<std::expected<std::string, domain::DomainError>>;

lua::Result<int> create_domain(lua_State* L, const DomainSlot& slot, std::string_view mod_id,
                               log::RepeatedWarnings& warnings) {
  constexpr std::string_view kName = "create_domain";
  lua_settop(L, 3);
  const std::string template_id = ORRVIK_TRY(text_arg(L, 1, kName));
  const std::string key = ORRVIK_TRY(text_arg(L, 2, kName));
  std::optional<sky::UniversalPos> position;
  std::optional<domain::DomainSky> sky;
  if (ORRVIK_TRY(optional_table_arg(L, 3, kName))) {
    position = ORRVIK_TRY(registration::universal_position(L, 3, kName));
    ORRVIK_TRY(registration::field(L, 3, "sky"));
    if (!lua_isnil(L, -1)) {
      if (!lua_istable(L, -1)) return lua::fail("create_domain: `sky` must be a sky table");
      sky = ORRVIK_TRY(domain_sky_of(L, -1, kName));
    }
    lua_pop(L, 1);
  }
  const Made made = served(slot, Made{}, [&](domain::Access& domains) -> Made {
    const bool existed = domains.exists(template_id + "/" + key);
    auto made = domains.create_at(template_id, key, position);
    // A sky given for an instance that already stood is dropped with it: a second
    // `create_domain` never changes what the first made.
    if (made && sky && !existed) domains.set_sky(*made, std::move(sky));
    return made;
  });
  if (made && !*made) {
    // The refusal quotes the mod's ids cut short, and a mod asking in a loop is told once
    // in a while: neither fills the log.
    warnings.warn_for_mod(mod_id, log::kDefaultTarget, "a mod could not make a domain",
                          made->error().message());
  }
  if (!made || !*made) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::push_text(L, **made));
  return 1;
}

lua::Result<int> destroy_domain(lua_State* L, const DomainSlot& slot) {
  lua_settop(L, 1);
  const std::string id = ORRVIK_TRY(text_arg(L, 1, "destroy_domain"));
  lua_pushboolean(
      L, served(slot, false, [&](domain::Access& domains) { return domains.destroy(id); }));
  return 1;
}

lua::Result<int> set_domain_sky(lua_State* L, const DomainSlot& slot) {
  constexpr std::string_view kName = "set_domain_sky";
  lua_settop(L, 2);
  const std::string id = ORRVIK_TRY(text_arg(L, 1, kName));
  std::optional<domain::DomainSky> sky;
  if (ORRVIK_TRY(optional_table_arg(L, 2, kName))) sky = ORRVIK_TRY(domain_sky_of(L, 2, kName));
  lua_pushboolean(L, served(slot, false, [&](domain::Access& domains) {
                    return domains.set_sky(id, std::move(sky));
                  }));
  return 1;
}

}  // namespace

lua::Result<void> install_transfer(lua_State* L, int game, std::string_view, const LuaVm& vm) {
  return store_function(L, game, "transfer_entity", [held = vm.slots().entity](lua_State* S) {
    return transfer_entity(S, held);
  });
}

lua::Result<void> install_domain_runtime(lua_State* L, int game, std::string_view mod_id,
                                         const LuaVm& vm) {
  const DomainSlot& slot = vm.slots().domain;
  ORRVIK_TRY(store_function(L, game, "create_domain",
                            [held = slot, id = std::string(mod_id), warnings = vm.mod_warnings()](
                                lua_State* S) { return create_domain(S, held, id, *warnings); }));
  ORRVIK_TRY(store_function(L, game, "destroy_domain",
                            [held = slot](lua_State* S) { return destroy_domain(S, held); }));
  return store_function(L, game, "set_domain_sky",
                        [held = slot](lua_State* S) { return set_domain_sky(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
