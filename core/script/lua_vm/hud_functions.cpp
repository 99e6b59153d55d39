// `game.set_hud`, `game.is_operator` and `game.chat_to`: the values a mod's HUD script
// reads, the operator test and one chat line to one player. Arguments are read whole
// before the slot is touched; without a service (or with its slot poisoned) each answers
// false.
#include <fmt/format.h>

#include <cmath>
#include <map>
#include <string>

#include "core/base/unicode.h"
#include "core/hud/hud_access.h"
#include "core/proto/validate.h"
#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/runtime_api.h"

namespace orrvik_core::script::lua_vm {
namespace {

using HudSlot = ServiceSlot<hud::state::Access>;
using HudValues = std::map<std::string, hud::state::Value, std::less<>>;

// The limits a client takes HUD values and chat lines under.
constexpr std::size_t kMaxHudValues = proto::kMaxHudValues;
constexpr std::size_t kMaxHudName = proto::kMaxHudKey;
constexpr std::size_t kMaxHudText = proto::kMaxHudText;
constexpr std::size_t kMaxChatLine = proto::kMaxChat;

// The value at `index` as UTF-8 text. A text that is not UTF-8 would be refused by the
// client's decoder and cost the player the connection, so it stops here.
// Errors: the conversion's text; "expected UTF-8 text, but byte {n} is not".
lua::Result<std::string> hud_utf8_text(lua_State* L, int index) {
  std::string text = ORRVIK_TRY(lua::to_text(L, index));
  if (auto bad = unicode::first_invalid_utf8(text))
    return lua::fail(fmt::format("expected UTF-8 text, but byte {} is not", *bad));
  return text;
}

// The value at the top of the stack, stored under `name`.
lua::Result<hud::state::Value> hud_value(lua_State* L, const std::string& name) {
  using hud::state::Value;
  switch (lua_type(L, -1)) {
    case LUA_TBOOLEAN:
      return Value{hud::state::Flag{lua::to_boolean(L, -1)}};
    case LUA_TNUMBER: {
      if (lua_isinteger(L, -1))
        return Value{hud::state::Number{static_cast<double>(lua_tointeger(L, -1))}};
      const double v = lua_tonumber(L, -1);
      if (!std::isfinite(v))
        return lua::fail(
            fmt::format("game.set_hud was given `{}` as a number that is not one", name));
      return Value{hud::state::Number{v}};
    }
    case LUA_TSTRING: {
      auto text = hud_utf8_text(L, -1);
      if (!text) return field_error(name, text.error());
      if (text->size() > kMaxHudText)
        return lua::fail(fmt::format("game.set_hud text is at most {} bytes, and `{}`'s is longer",
                                     kMaxHudText, name));
      return Value{hud::state::Text{*std::move(text)}};
    }
    default:
      return lua::fail(fmt::format("game.set_hud takes numbers, strings and booleans; `{}` is a {}",
                                   name, lua::type_name(L, -1)));
  }
}

// The entries of the table at `table`, walked raw; a number key is its decimal text.
lua::Result<HudValues> hud_values(lua_State* L, int table) {
  HudValues values;
  if (!lua_checkstack(L, 2)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushnil(L);
  // lua_next only raises for a key the walk did not hand out; the key is never replaced.
  while (lua_next(L, table) != 0) {
    // A name travels to the client as text too.
    auto name = hud_utf8_text(L, -2);
    if (!name) return lua::fail(argument_text("set_hud", 2, name.error().text));
    if (values.size() >= kMaxHudValues)
      return lua::fail(fmt::format("game.set_hud takes at most {} values", kMaxHudValues));
    if (name->size() > kMaxHudName)
      return lua::fail(
          fmt::format("game.set_hud value names are at most {} bytes, and `{}` is "
                      "longer",
                      kMaxHudName, *name));
    auto value = hud_value(L, *name);
    if (!value) return std::unexpected(std::move(value).error());
    values.insert_or_assign(*std::move(name), *std::move(value));
    lua_pop(L, 1);
  }
  return values;
}

lua::Result<int> hud_set(lua_State* L, const std::string& mod_id, const HudSlot& slot) {
  constexpr std::string_view kName = "set_hud";
  lua_settop(L, 2);
  auto text = lua::to_text(L, 1);
  if (!text) return lua::fail(argument_text(kName, 1, text.error().text));
  ORRVIK_TRY(table_argument(L, 2, kName));
  const identity::PlayerUuid player = ORRVIK_TRY(player_of(L, 1, kName));
  const HudValues values = ORRVIK_TRY(hud_values(L, 2));
  const bool taken = served(
      slot, false, [&](hud::state::Access& hud) { return hud.set_hud(mod_id, player, values); });
  lua_pushboolean(L, taken ? 1 : 0);
  return 1;
}

lua::Result<int> hud_operator(lua_State* L, const HudSlot& slot) {
  const identity::PlayerUuid player = ORRVIK_TRY(player_of(L, 1, "is_operator"));
  const bool trusted =
      served(slot, false, [&](hud::state::Access& hud) { return hud.is_operator(player); });
  lua_pushboolean(L, trusted ? 1 : 0);
  return 1;
}

lua::Result<int> hud_chat(lua_State* L, const HudSlot& slot) {
  constexpr std::string_view kName = "chat_to";
  lua_settop(L, 2);
  auto text = lua::to_text(L, 1);
  if (!text) return lua::fail(argument_text(kName, 1, text.error().text));
  auto line = hud_utf8_text(L, 2);
  if (!line) return lua::fail(argument_text(kName, 2, line.error().text));
  const identity::PlayerUuid player = ORRVIK_TRY(player_of(L, 1, kName));
  if (line->size() > kMaxChatLine)
    return lua::fail(fmt::format("chat_to: a line is at most {} bytes", kMaxChatLine));
  const bool told =
      served(slot, false, [&](hud::state::Access& hud) { return hud.chat_to(player, *line); });
  lua_pushboolean(L, told ? 1 : 0);
  return 1;
}

}  // namespace

lua::Result<void> install_hud_api(lua_State* L, int game, std::string_view mod_id,
                                  const LuaVm& vm) {
  const auto& slot = vm.slots().hud;
  ORRVIK_TRY(store_function(L, game, "set_hud", [id = std::string(mod_id), slot](lua_State* S) {
    return hud_set(S, id, slot);
  }));
  ORRVIK_TRY(store_function(L, game, "is_operator",
                            [slot](lua_State* S) { return hud_operator(S, slot); }));
  return store_function(L, game, "chat_to", [slot](lua_State* S) { return hud_chat(S, slot); });
}

}  // namespace orrvik_core::script::lua_vm
