// `game.show_dialog`, `game.update_dialog`, `game.close_dialog` and `game.set_hover`: a
// mod's dialogs, named in its own namespace, sent as data to one player, and the hover
// lines of item stacks. Views of other mods' exports inside a tree are opened into plain
// copies first, so the reader sees only plain tables.
#include <fmt/format.h>

#include <map>

#include "core/script/lua_vm/gen_args.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/registration.h"
#include "core/ui/host.h"
#include "core/ui/limits.h"

namespace orrvik_core::script::lua_vm {
namespace {

using DialogSlot = ServiceSlot<ui::host::Access>;

// Levels searched and copied when opening export views.
constexpr int kViewDepth = 72;
// Caps of one player's hover lines.
constexpr std::size_t kHoverLineBytes = 256;
constexpr std::size_t kHoverLines = 256;

// Protected bodies below use only the stack: arguments are the value at 1, the crossing
// record (`orrvik.crossed`) at 2 and a scratch table at 3.

// Whether the table at `t`, or a table reached from it through values, is an export view.
bool dialog_holds_view(lua_State* S, int t, int depth) {
  if (depth == 0) return false;
  luaL_checkstack(S, 4, "dialog tree");
  lua_pushvalue(S, t);
  const bool seen = lua_rawget(S, 3) != LUA_TNIL;
  lua_pop(S, 1);
  if (seen) return false;
  lua_pushvalue(S, t);
  lua_pushboolean(S, 1);
  lua_rawset(S, 3);
  lua_pushvalue(S, t);
  const bool view = lua_rawget(S, 2) != LUA_TNIL;
  lua_pop(S, 1);
  if (view) return true;
  lua_pushnil(S);
  while (lua_next(S, t) != 0) {
    if (lua_istable(S, -1) && dialog_holds_view(S, lua_gettop(S), depth - 1)) {
      lua_pop(S, 2);
      return true;
    }
    lua_pop(S, 1);
  }
  return false;
}

// Pushes a plain copy of the value at `v` in which every export view is replaced by the
// table it stands for; a table reached twice is copied once (the scratch table maps
// sources to copies).
void dialog_open_views(lua_State* S, int v, int depth) {
  luaL_checkstack(S, 6, "dialog tree");
  lua_pushvalue(S, v);
  if (!lua_istable(S, -1)) return;
  lua_pushvalue(S, v);
  if (lua_rawget(S, 2) == LUA_TTABLE) {
    lua_pushliteral(S, "raw");
    lua_rawget(S, -2);
    lua_replace(S, -3);
  }
  lua_pop(S, 1);
  const int source = lua_gettop(S);
  if (!lua_istable(S, source) || depth == 0) return;
  lua_pushvalue(S, source);
  if (lua_rawget(S, 3) != LUA_TNIL) {
    lua_replace(S, source);
    return;
  }
  lua_pop(S, 1);
  lua_newtable(S);
  const int copy = lua_gettop(S);
  lua_pushvalue(S, source);
  lua_pushvalue(S, copy);
  lua_rawset(S, 3);
  lua_pushnil(S);
  while (lua_next(S, source) != 0) {
    dialog_open_views(S, lua_gettop(S), depth - 1);
    lua_pushvalue(S, -3);
    lua_insert(S, -2);
    lua_rawset(S, copy);
    lua_pop(S, 1);
  }
  // No metatable on the copy: one set on it now would register a `__gc` the mod added
  // after its own setmetatable, and run mod code as a finaliser.
  lua_replace(S, source);
}

// Replaces the tree at `tree` by its opened copy when it holds an export view.
// Errors: the Lua state's (memory).
lua::Result<void> open_export_views(lua_State* L, int tree) {
  tree = lua_absindex(L, tree);
  ORRVIK_TRY(lua::get_registry(L, vm::kCrossedKey));
  if (!lua_istable(L, -1)) {  // nothing was ever crossed: there are no views
    lua_pop(L, 1);
    return {};
  }
  const int crossed = lua_gettop(L);
  bool holds = false;
  auto search = [&holds](lua_State* S) -> int {
    lua_newtable(S);
    holds = dialog_holds_view(S, 1, kViewDepth);
    return 0;
  };
  lua_pushvalue(L, tree);
  lua_pushvalue(L, crossed);
  ORRVIK_TRY(lua::protect(L, 2, 0, search));
  if (holds) {
    auto open = [](lua_State* S) -> int {
      lua_newtable(S);
      dialog_open_views(S, 1, kViewDepth);
      return 1;
    };
    lua_pushvalue(L, tree);
    lua_pushvalue(L, crossed);
    ORRVIK_TRY(lua::protect(L, 2, 1, open));
    lua_replace(L, tree);
  }
  lua_pop(L, 1);
  return {};
}

// Argument 1 as a table, its `player` and its `form` qualified for `mod_id`.
struct DialogName {
  std::string player;
  std::string form;
};
lua::Result<DialogName> dialog_name(lua_State* L, std::string_view function,
                                    std::string_view mod_id) {
  ORRVIK_TRY(table_argument(L, 1, function));
  DialogName name;
  name.player = ORRVIK_TRY(required_text(L, 1, "player"));
  const std::string form = ORRVIK_TRY(required_text(L, 1, "form"));
  name.form = ORRVIK_TRY(registration::qualify(mod_id, form));
  return name;
}

// `dialog_shower`: the body of `show_dialog` (update false) and `update_dialog`.
lua::Result<int> dialog_show(lua_State* L, const std::string& mod_id, const DialogSlot& slot,
                             bool update) {
  lua_settop(L, 1);
  DialogName name = ORRVIK_TRY(dialog_name(L, update ? "update_dialog" : "show_dialog", mod_id));
  ORRVIK_TRY(push_field(L, 1, "tree"));
  if (!lua_istable(L, 2))
    return field_error("tree", lua::Failure{LUA_ERRRUN, fmt::format("expected a table, got {}",
                                                                    lua::type_name(L, 2))});
  ORRVIK_TRY(open_export_views(L, 2));
  ui::host::ShowRequest request;
  request.tree = ORRVIK_TRY(widget_tree(L, 2));
  if (auto checked = ui::limits::check(request.tree, ui::limits::kDialogLimits); !checked)
    return lua::fail(checked.error().message());
  ORRVIK_TRY(push_field(L, 1, "compact"));
  request.compact = lua::to_boolean(L, -1);
  request.player = std::move(name.player);
  request.form = std::move(name.form);
  request.update = update;
  const bool shown = served(
      slot, false, [&](ui::host::Access& screens) { return screens.show(std::move(request)); });
  lua_pushboolean(L, shown ? 1 : 0);
  return 1;
}

lua::Result<int> dialog_close(lua_State* L, const std::string& mod_id, const DialogSlot& slot) {
  const DialogName name = ORRVIK_TRY(dialog_name(L, "close_dialog", mod_id));
  const bool closed = served(slot, false, [&](ui::host::Access& screens) {
    return screens.close(name.player, name.form);
  });
  lua_pushboolean(L, closed ? 1 : 0);
  return 1;
}

lua::Result<int> dialog_hover(lua_State* L, const DialogSlot& slot) {
  constexpr std::string_view kName = "set_hover";
  lua_settop(L, 2);
  auto player = lua::to_text(L, 1);
  if (!player) return lua::fail(argument_text(kName, 1, player.error().text));
  if (!lua_isnil(L, 2)) ORRVIK_TRY(table_argument(L, 2, kName));
  std::map<MaterialId, std::string> by_material;
  if (lua_istable(L, 2)) {
    if (!lua_checkstack(L, 4)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
    lua_pushnil(L);
    while (lua_next(L, 2) != 0) {
      auto line = lua::to_text(L, -1);
      if (!line) return field_error("lines", line.error());
      auto material = material_of(L, -2);
      if (!material) return std::unexpected(std::move(material).error());
      if (line->size() > kHoverLineBytes)
        return lua::fail(
            fmt::format("set_hover: the line for material {} is {} bytes, over the cap of {}",
                        *material, line->size(), kHoverLineBytes));
      by_material.insert_or_assign(*material, *std::move(line));
      lua_pop(L, 1);
    }
  }
  if (by_material.size() > kHoverLines)
    return lua::fail(
        fmt::format("set_hover: {} lines, over the cap of {}", by_material.size(), kHoverLines));
  std::vector<std::pair<MaterialId, std::string>> lines(
      std::make_move_iterator(by_material.begin()), std::make_move_iterator(by_material.end()));
  const bool told = served(slot, false, [&](ui::host::Access& screens) {
    return screens.set_hover(*player, std::move(lines));
  });
  lua_pushboolean(L, told ? 1 : 0);
  return 1;
}

}  // namespace

lua::Result<void> install_dialogs(lua_State* L, int game, std::string_view mod_id,
                                  const DialogSlot& slot) {
  game = lua_absindex(L, game);
  for (const bool update : {false, true})
    ORRVIK_TRY(store_function(L, game, update ? "update_dialog" : "show_dialog",
                              [id = std::string(mod_id), held = slot, update](lua_State* S) {
                                return dialog_show(S, id, held, update);
                              }));
  ORRVIK_TRY(store_function(
      L, game, "close_dialog",
      [id = std::string(mod_id), held = slot](lua_State* S) { return dialog_close(S, id, held); }));
  return store_function(L, game, "set_hover",
                        [held = slot](lua_State* S) { return dialog_hover(S, held); });
}

}  // namespace orrvik_core::script::lua_vm
