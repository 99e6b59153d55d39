// `game.register_setting` and `game.setting`: settings a mod offers its players, declared
// from Lua beside those of its manifest, and the players' answers to them.
#include <fmt/format.h>

#include <algorithm>

#include "core/script/lua_handle.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

// The texts of the list at `index`; none when it is not a table of texts.
std::optional<std::vector<std::string>> texts_of(lua_State* L, int index) {
  // The reads here are raw, so a metatable on the list has no say in its length or elements. A
  // relative `index` such as -1 works because each pass pops what it pushed before the next
  // `lua_rawgeti`.
  if (!lua_istable(L, index)) return std::nullopt;
  std::vector<std::string> texts;
  auto count = static_cast<lua_Integer>(lua_rawlen(L, index));
  for (lua_Integer i = 1; i <= count; ++i) {
    lua_rawgeti(L, index, i);
    auto text = lua::to_text(L, -1);
    lua_pop(L, 1);
    // One element that does not convert refuses the whole list, not just itself. The element is
    // already popped, so this exit leaves the stack as it was found.
    if (!text) return std::nullopt;
    texts.push_back(std::move(*text));
  }
  return texts;
}

// Reads the spec field by field, checks it, and appends a fresh entry to the list under
// `vm::kSettingsKey`. That append is the last step, so a call that fails on the way registers
// nothing. `setting` and `LuaVm::registered_settings` read the entry back.
lua::Result<int> register_setting(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_setting"));
  ORRVIK_TRY(check_open(L, mod_id));
  ORRVIK_TRY(field(L, 1, "id"));
  std::string id = ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);

  // The size of this list decides the kind of setting: empty, whether `options` was left out or
  // given as `{}`, means a checkbox, and two or more mean a choice. A size of one is refused
  // below.
  std::vector<std::string> options;
  ORRVIK_TRY(field(L, 1, "options"));
  if (!lua_isnil(L, -1)) {
    if (!lua_istable(L, -1))
      return lua::fail(fmt::format("register_setting(\"{}\"): `options`: expected a table, got {}",
                                   id, lua::type_name(L, -1)));
    int list = lua_gettop(L);
    auto count = static_cast<lua_Integer>(lua_rawlen(L, list));
    for (lua_Integer i = 1; i <= count; ++i) {
      lua_rawgeti(L, list, i);
      options.push_back(ORRVIK_TRY(lua::to_text(L, -1)));
      lua_pop(L, 1);
    }
  }
  lua_pop(L, 1);
  if (options.size() == 1)
    return lua::fail(fmt::format(
        "register_setting(\"{}\"): a choice of one is not a choice. Leave `options` out for a "
        "checkbox, or give at least two",
        id));
  // From here the setting is known by its qualified id: the manifest check, the stored `id` and
  // the lookup in `setting` use this form. The short id serves only the messages above and the
  // fallback name.
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));

  ORRVIK_TRY(registry_table(L, vm::kManifestSettingIdsKey));
  ORRVIK_TRY(lua::get_field(L, -1, qualified));
  if (lua::to_boolean(L, -1))
    return lua::fail(fmt::format("{} is declared in mod.toml; declare a setting once", qualified));
  // Drops both the flag and the manifest table, so the settings list pushed next is the only table
  // held while the other fields are read.
  lua_pop(L, 2);
  ORRVIK_TRY(registry_table(L, vm::kSettingsKey));
  int settings = lua_gettop(L);

  ORRVIK_TRY(field(L, 1, "name"));
  std::string name = lua_isnil(L, -1) ? id : ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  ORRVIK_TRY(field(L, 1, "description"));
  std::string description = lua_isnil(L, -1) ? std::string() : ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  ORRVIK_TRY(field(L, 1, "default"));
  std::uint32_t given = lua_isnil(L, -1) ? 0 : ORRVIK_TRY(lua::to_integer<std::uint32_t>(L, -1));
  lua_pop(L, 1);
  // The highest value an answer can take: 1 for a checkbox, otherwise the last option's zero-based
  // index. Three options give 2, so a `default` of 7 is stored as 2; a checkbox given 7 stores 1.
  auto highest = static_cast<std::uint32_t>(options.empty() ? 1 : options.size() - 1);

  ORRVIK_TRY(lua::new_table(L, 0, 6));
  int entry = lua_gettop(L);
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"id", &qualified}, {"mod_id", &mod_id}, {"name", &name}, {"description", &description}};
  for (const auto& [key, value] : texts) {
    ORRVIK_TRY(lua::push_text(L, *value));
    ORRVIK_TRY(lua::set_field(L, entry, key));
  }
  lua_pushinteger(L, std::min(given, highest));
  ORRVIK_TRY(lua::set_field(L, entry, "default"));
  // The list is stored even when it is empty, because an empty `options` is how the readers
  // recognise a checkbox.
  ORRVIK_TRY(lua::new_table(L, static_cast<int>(options.size())));
  for (const auto& option : options) {
    ORRVIK_TRY(lua::push_text(L, option));
    ORRVIK_TRY(lua::append(L, -2));
  }
  ORRVIK_TRY(lua::set_field(L, entry, "options"));
  ORRVIK_TRY(lua::append(L, settings));
  return 0;
}

// Argument `position` of `game.setting` as text. Errors: the shared argument error.
lua::Result<std::string> setting_text(lua_State* L, int position) {
  auto text = lua::to_text(L, position);
  if (!text) return lua::fail(lua::argument_error("setting", position, text.error().text));
  return *std::move(text);
}

// Finds the declaration by id, then takes the player's answer or, without one, the declared
// default. The script receives the chosen option's text or a boolean, and nil for an id nobody
// declared.
lua::Result<int> setting(lua_State* L) {
  std::string player = ORRVIK_TRY(setting_text(L, 1));
  std::string id = ORRVIK_TRY(setting_text(L, 2));
  // Cuts the stack to the two arguments, which is what makes the fixed indices 3 and 4 below
  // correct.
  lua_settop(L, 2);
  ORRVIK_TRY(registry_table(L, vm::kSettingsKey));
  int settings = 3;
  ORRVIK_TRY(registry_table(L, vm::kAnswersKey));
  int answers = 4;
  int entry = 0;
  auto count = static_cast<lua_Integer>(lua_rawlen(L, settings));
  for (lua_Integer i = 1; i <= count && entry == 0; ++i) {
    lua_rawgeti(L, settings, i);
    if (lua_istable(L, -1)) {
      ORRVIK_TRY(lua::push_text(L, "id"));
      // Raw access needs the key pushed by hand, and it replaces that key with the value at the
      // same stack position.
      lua_rawget(L, -2);
      auto other = lua::to_text(L, -1);
      lua_pop(L, 1);
      if (other && *other == id) {
        // The matching entry stays on the stack, since `entry` is its index and the default and
        // options are read through it later. Entries that do not match are popped at the end of
        // the pass, and the first match wins.
        entry = lua_gettop(L);
        break;
      }
    }
    lua_pop(L, 1);
  }
  if (entry == 0) {
    lua_pushnil(L);
    return 1;
  }

  std::optional<std::uint32_t> answer;
  ORRVIK_TRY(lua::push_text(L, player));
  lua_rawget(L, answers);
  // Answers are nested, first by player and then by setting id. A player with no table of answers
  // simply falls through to the default.
  if (lua_istable(L, -1)) {
    ORRVIK_TRY(lua::push_text(L, id));
    lua_rawget(L, -2);
    // The type test keeps out strings that look like numbers. A number that does not convert to
    // `std::uint32_t` also leaves `answer` empty, so the default is used.
    if (lua_type(L, -1) == LUA_TNUMBER)
      if (auto value = lua::to_integer<std::uint32_t>(L, -1)) answer = *value;
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  std::uint32_t value = 0;
  if (answer) {
    value = *answer;
  } else {
    ORRVIK_TRY(lua::push_text(L, "default"));
    lua_rawget(L, entry);
    value = lua::to_integer<std::uint32_t>(L, -1).value_or(0);
    lua_pop(L, 1);
  }
  ORRVIK_TRY(lua::push_text(L, "options"));
  lua_rawget(L, entry);
  auto options = texts_of(L, -1);
  lua_pop(L, 1);
  if (options && !options->empty()) {
    // The answer is clamped here too, so a stored index beyond the present list still selects
    // something: with three options, an answer of 9 gives the third.
    std::size_t last = options->size() - 1;
    ORRVIK_TRY(lua::push_text(L, (*options)[std::min<std::size_t>(value, last)]));
  } else {
    lua_pushboolean(L, value != 0 ? 1 : 0);
  }
  return 1;
}

}  // namespace

lua::Result<void> install_settings(lua_State* L, int game, std::string_view mod_id) {
  ORRVIK_TRY(install(L, game, mod_id, "register_setting", &register_setting));
  ORRVIK_TRY(lua::push_function(L, "game.setting", &setting));
  return lua::set_field(L, game, "setting");
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {

// Copies the list out of Lua into plain values. The positions passed to `keys.get` are indices
// into `kNames`, so the two must be changed together.
std::vector<vm::Setting> LuaVm::registered_settings() const {
  using namespace registration;
  lua_State* L = state();
  std::vector<vm::Setting> settings;
  constexpr std::string_view kNames[] = {"manifest", "mod_id", "id",     "name",
                                         "description", "options", "default"};
  walk_sequence(L, vm::kSettingsKey, kNames, [&](int entry, const RawKeys& keys) {
    keys.get(L, entry, 0);
    bool manifest = pop_truth(L, false);
    keys.get(L, entry, 1);
    std::string mod_id = pop_text(L).value_or("");
    // This test drops only entries flagged as coming from a manifest. Those written by
    // `register_setting` carry no `manifest` field, read as false and pass.
    if (manifest && is_faulted(mod_id)) return;
    keys.get(L, entry, 2);
    auto id = pop_text(L);
    // An entry without a readable id is skipped, while the other fields fall back to empty text,
    // an empty list or 0.
    if (!id) return;
    vm::Setting setting{std::move(*id), std::move(mod_id), {}, {}, {}, 0};
    keys.get(L, entry, 3);
    setting.name = pop_text(L).value_or("");
    keys.get(L, entry, 4);
    setting.description = pop_text(L).value_or("");
    keys.get(L, entry, 5);
    setting.options = texts_of(L, -1).value_or(std::vector<std::string>{});
    // `texts_of` leaves the list on the stack, unlike the `pop_` readers around it, so it needs
    // its own pop.
    lua_pop(L, 1);
    keys.get(L, entry, 6);
    setting.default_ = pop_integer<std::uint32_t>(L).value_or(0);
    settings.push_back(std::move(setting));
  });
  return settings;
}

}  // namespace orrvik_core::script
