// `game.register_action`, `game.world_option` and `game.register_hud_script`, with the
// readers of the action and HUD script registries.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/registration.h"

namespace orrvik_core::script::registration {
namespace {

// Mods declare actions and HUD scripts by calling functions placed in the `game` table, and each
// declaration becomes a small Lua table in a list found under a `vm` key. The `LuaVm` readers
// later walk the same lists and copy the entries out as C++ values, so the field names written by
// the registering bodies and those in the readers' `kNames` arrays must stay equal. Actions are
// appended on every successful call, while a mod has one HUD script entry that later calls
// overwrite. `world_option` only looks up a value in a table it does not fill here.
constexpr double kMaxReserve = 540.0;

// spec[key] as text, empty when absent. Errors: the conversion's.
lua::Result<std::string> text_or_empty(lua_State* L, int spec, std::string_view key) {
  ORRVIK_TRY(field(L, spec, key));
  std::string text;
  // The text is copied into a C++ string before the pop, after which Lua may collect the original.
  if (!lua_isnil(L, -1)) text = ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  return text;
}

lua::Result<int> register_action(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(expect_table(L, "register_action"));
  ORRVIK_TRY(check_open(L, mod_id));
  ORRVIK_TRY(field(L, 1, "id"));
  std::string id = ORRVIK_TRY(lua::to_text(L, -1));
  lua_pop(L, 1);
  std::string qualified = ORRVIK_TRY(qualify(mod_id, id));
  std::string description = ORRVIK_TRY(text_or_empty(L, 1, "description"));
  std::string default_key = ORRVIK_TRY(text_or_empty(L, 1, "default_key"));

  ORRVIK_TRY(registry_table(L, vm::kActionsKey));
  // Kept as an absolute index because the pushes below would shift a negative one.
  int actions = lua_gettop(L);
  ORRVIK_TRY(lua::new_table(L, 0, 4));
  int action = lua_gettop(L);
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"id", &qualified},
      {"mod_id", &mod_id},
      {"description", &description},
      {"default_key", &default_key}};
  for (const auto& [key, value] : fields) {
    ORRVIK_TRY(lua::push_text(L, *value));
    ORRVIK_TRY(lua::set_field(L, action, key));
  }
  // The entry joins the list only once its four fields are set, so an error on the way leaves no
  // partial action for `registered_actions` to find.
  ORRVIK_TRY(lua::append(L, actions));
  return 0;
}

lua::Result<int> world_option(lua_State* L) {
  std::string id = ORRVIK_TRY(lua::to_text(L, 1));
  // A missing options table, or a failed registry read, is answered as nil instead of raising.
  if (!lua::get_registry(L, vm::kWorldOptionsKey) || !lua_istable(L, -1)) {
    lua_pushnil(L);
    return 1;
  }
  ORRVIK_TRY(lua::get_field(L, -1, id));
  return 1;
}

// A HUD script's reserve clamped to 0..=540 and truncated; NaN gives 0.
std::uint16_t clamp_reserve(double reserve) {
  // This test must come first: `std::clamp` would pass NaN through, and converting NaN to an
  // integer is undefined.
  if (std::isnan(reserve)) return 0;
  // Clamping before the cast keeps the value within 16 bits: -5 gives 0, 72.9 gives 72 and
  // infinity gives 540.
  return static_cast<std::uint16_t>(std::clamp(reserve, 0.0, kMaxReserve));
}

lua::Result<int> register_hud_script(lua_State* L, const std::string& mod_id) {
  ORRVIK_TRY(check_open(L, mod_id));
  std::string file;
  double reserve = 0.0;
  // `lua_type` is tested instead of `lua_isstring`, which also accepts numbers; a bare number
  // therefore ends in the error below.
  if (lua_type(L, 1) == LUA_TSTRING) {
    file = ORRVIK_TRY(lua::to_text(L, 1));
  } else if (lua_istable(L, 1)) {
    ORRVIK_TRY(field(L, 1, "file"));
    file = ORRVIK_TRY(lua::to_text(L, -1));
    lua_pop(L, 1);
    ORRVIK_TRY(field(L, 1, "reserve"));
    if (!lua_isnil(L, -1)) reserve = ORRVIK_TRY(lua::to_number(L, -1));
    lua_pop(L, 1);
  } else {
    return lua::fail(fmt::format(
        "mod `{}`: register_hud_script wants a file name or a table with one in it, not a {}",
        mod_id, lua_isnone(L, 1) ? std::string_view("nil") : lua::type_name(L, 1)));
  }
  // The script is a file of this mod that clients run: refuse paths that leave it.
  auto path = validate_mod_path("register_hud_script", file);
  if (!path) return lua::fail(std::move(path).error());
  std::uint16_t clamped = clamp_reserve(reserve);

  ORRVIK_TRY(registry_table(L, vm::kHudScriptsKey));
  int scripts = lua_gettop(L);
  auto count = static_cast<lua_Integer>(lua_rawlen(L, scripts));
  int entry = 0;
  for (lua_Integer i = 1; i <= count; ++i) {
    lua_rawgeti(L, scripts, i);
    if (lua_istable(L, -1)) {
      // The key goes above the entry, and `lua_rawget` replaces it with the value, hence the entry
      // at -2 and the single pop afterwards.
      ORRVIK_TRY(lua::push_text(L, "mod_id"));
      lua_rawget(L, -2);
      auto owner = lua::to_text(L, -1);
      lua_pop(L, 1);
      if (owner && *owner == mod_id) {
        // The match is left on the stack, where the writes below need it; entries that do not
        // match are popped at the end of the loop.
        entry = lua_gettop(L);
        break;
      }
    }
    lua_pop(L, 1);
  }
  // Zero is never a valid stack index, so it can stand for "no entry yet".
  bool fresh = entry == 0;
  if (fresh) {
    ORRVIK_TRY(lua::new_table(L, 0, 3));
    entry = lua_gettop(L);
    ORRVIK_TRY(lua::push_text(L, mod_id));
    ORRVIK_TRY(lua::set_field(L, entry, "mod_id"));
  }
  // An existing entry is changed in place and keeps its position in the list. Leaving out
  // `reserve` on a second call sets it back to 0.
  ORRVIK_TRY(lua::push_text(L, file));
  ORRVIK_TRY(lua::set_field(L, entry, "file"));
  lua_pushinteger(L, clamped);
  ORRVIK_TRY(lua::set_field(L, entry, "reserve"));
  // A found entry is already in the list, and appending it again would make the reader report the
  // script twice.
  if (fresh) ORRVIK_TRY(lua::append(L, scripts));
  return 0;
}

}  // namespace

lua::Result<void> install_action(lua_State* L, int game, std::string_view mod_id) {
  return install(L, game, mod_id, "register_action", &register_action);
}

lua::Result<void> install_world_options(lua_State* L, int game) {
  // This body needs no mod id, so it is bound directly under its cost table name.
  ORRVIK_TRY(lua::push_function(L, "game.world_option", &world_option));
  return lua::set_field(L, game, "world_option");
}

lua::Result<void> install_hud_script(lua_State* L, int game, std::string_view mod_id) {
  return install(L, game, mod_id, "register_hud_script", &register_hud_script);
}

}  // namespace orrvik_core::script::registration

namespace orrvik_core::script {

std::vector<vm::Action> LuaVm::registered_actions() const {
  using namespace registration;
  lua_State* L = state();
  std::vector<vm::Action> actions;
  constexpr std::string_view kNames[] = {"id", "description", "mod_id", "default_key"};
  walk_sequence(L, vm::kActionsKey, kNames, [&](int entry, const RawKeys& keys) {
    // The number passed to `keys.get` is a position in `kNames`, so reordering that array means
    // changing these calls too.
    keys.get(L, entry, 0);
    auto id = pop_text(L);
    if (!id) return;
    vm::Action action{std::move(*id), {}, {}, {}};
    keys.get(L, entry, 1);
    action.description = pop_text(L).value_or("");
    keys.get(L, entry, 2);
    action.mod_id = pop_text(L).value_or("");
    keys.get(L, entry, 3);
    action.default_key = pop_text(L).value_or("");
    actions.push_back(std::move(action));
  });
  return actions;
}

std::vector<vm::HudScript> LuaVm::registered_hud_scripts() const {
  using namespace registration;
  lua_State* L = state();
  std::vector<vm::HudScript> scripts;
  constexpr std::string_view kNames[] = {"mod_id", "file", "reserve"};
  walk_sequence(L, vm::kHudScriptsKey, kNames, [&](int entry, const RawKeys& keys) {
    keys.get(L, entry, 0);
    auto mod_id = pop_text(L);
    keys.get(L, entry, 1);
    auto file = pop_text(L);
    keys.get(L, entry, 2);
    auto reserve = pop_integer<std::uint16_t>(L);
    // An entry without a readable mod id or file is skipped, while an unreadable reserve counts as
    // 0.
    if (mod_id && file) scripts.push_back({std::move(*mod_id), std::move(*file), reserve.value_or(0)});
  });
  return scripts;
}

}  // namespace orrvik_core::script
