// Hook registration: the functions of a mod's `game` table that hand the engine its event
// handlers. Each is made for one mod and keeps that mod's id, so a registrar passed to
// another mod still registers for the mod it was made for. Registrations only write the
// registry (handler slots and hook lists); the dispatch reads them.
#include "core/script/lua_vm/hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/readers.h"

namespace orrvik_core::script {
namespace {

// The frozen flag by its truth value. Errors: the binding's.
lua::Result<bool> frozen(lua_State* L) {
  // A missing flag is pushed as nil, which reads as false, so registration counts as open until
  // something truthy is stored. The value is popped again, so the registrars' argument indexes
  // stay valid.
  if (auto got = lua::get_registry(L, vm::kFrozenKey); !got) return std::unexpected(got.error());
  bool flag = lua::to_boolean(L, -1);
  lua_pop(L, 1);
  return flag;
}

// The freeze check every registrar makes first; answers the refusal once frozen.
lua::Result<void> still_open(lua_State* L, std::string_view mod_id) {
  auto flag = frozen(L);
  // A flag that cannot be read is passed on as an error, not taken as open.
  if (!flag) return std::unexpected(flag.error());
  if (*flag) return lua::fail(fmt::format("mod `{}`: registration is closed", mod_id));
  return {};
}

// The binding's own argument check for a callback.
lua::Result<void> expect_function(lua_State* L, int index, std::string_view fn) {
  // An argument left out has type LUA_TNONE, so it is refused here like a wrong type.
  if (lua_type(L, index) == LUA_TFUNCTION) return {};
  return lua::fail(fmt::format("{}: expected a function, got {}", fn, lua::type_name(L, index)));
}

// Appends `mod_id` to the registry list at `list`. Errors: the binding's, or a list that
// is not a table.
lua::Result<void> append_mod(lua_State* L, std::string_view list, std::string_view mod_id) {
  int top = lua_gettop(L);
  // The exits below go through `done`, which drops whatever the step left on the stack. The result
  // is computed before the reset, so the append at the end still finds the list at -2, under the
  // pushed id.
  auto done = [&](lua::Result<void> result) {
    lua_settop(L, top);
    return result;
  };
  if (auto got = lua::get_registry(L, list); !got) return done(got);
  if (auto pushed = lua::push_text(L, mod_id); !pushed) return done(pushed);
  return done(lua::append(L, -2));
}

// Stores the value at `index` in the registry under `key`.
lua::Result<void> store(lua_State* L, int index, std::string_view key) {
  // Works on a pushed copy, so the callback stays at `index` for the caller.
  lua_pushvalue(L, index);
  return lua::set_registry(L, key);
}

// Whether the registry entry at `key` holds anything but nil.
lua::Result<bool> slot_taken(lua_State* L, std::string_view key) {
  if (auto got = lua::get_registry(L, key); !got) return std::unexpected(got.error());
  bool taken = !lua_isnil(L, -1);
  lua_pop(L, 1);
  return taken;
}

// What one hook registrar keeps, fixed at its creation.
struct HookRegistrar {
  std::string mod_id;
  std::string hook;        // "on_place", ...
  std::string fn;          // "register_on_place", ...
  // Registrars that take no `materials` use just this slot. With `on_use` a mod can fill both this
  // one and `scoped_key`.
  std::string key;         // the unlisted handler slot
  std::string scoped_key;  // the listed handler slot
  std::string list;        // the hook list
  bool has_option = false;  // only `on_use`: `anywhere` (list users_anywhere), `materials`
};

// The options of `register_on_use`, as its walk of the table found them.
struct UseOptions {
  bool anywhere = false;
  // Absent means the unlisted handler. When present it holds at least one id, because
  // `read_materials` refuses an empty list.
  std::optional<std::vector<std::string>> materials;  // qualified block ids
};

// Reads `materials` (at `index`) raw from 1 up to the first nil.
lua::Result<std::vector<std::string>> read_materials(lua_State* L, int index,
                                                     const HookRegistrar& r) {
  if (lua_type(L, index) != LUA_TTABLE)
    return lua::fail(fmt::format("mod `{}`: `materials` is a list of block ids, not {}", r.mod_id,
                                 lua::type_name(L, index)));
  std::vector<std::string> ids;
  // The callback never stops the walk, so 0 means that each entry up to the first nil was a
  // string. For mod `farm`, {"stone", 5} collects "farm:stone", then the strict walk answers 2 and
  // the list is refused. {"stone", nil, "dirt"} yields just "farm:stone", since the walk ends at
  // index 2.
  bool strings = each_text(L, index, true, [&](std::string_view entry) {
                   ids.push_back(named_block(r.mod_id, entry));
                   return true;
                 }) == 0;
  if (!strings)
    return lua::fail(
        fmt::format("mod `{}`: every entry of `materials` is a block id string", r.mod_id));
  // Also catches a table with no entry at index 1, such as {stone = true}, whose keys the walk
  // does not see.
  if (ids.empty())
    return lua::fail(fmt::format(
        "mod `{}`: `materials` names no blocks; leave it out to hear every use", r.mod_id));
  return ids;
}

// Walks the options table at `index` (traversal order; the first offending pair wins).
lua::Result<UseOptions> read_use_options(lua_State* L, int index, const HookRegistrar& r) {
  UseOptions options;
  // lua_next takes the previous key from the top of the stack, and nil starts the walk. `index`
  // has to be absolute, because the pushed key and value would shift a relative one;
  // `register_hook` passes 2.
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    // The key type is checked before lua_tolstring, which would turn a number key into a string in
    // place and confuse the next lua_next.
    if (lua_type(L, -2) != LUA_TSTRING) {
      auto refused = lua::fail(fmt::format("mod `{}`: `{}` has no option of type {}", r.mod_id,
                                           r.fn, lua::type_name(L, -2)));
      lua_pop(L, 2);
      return refused;
    }
    std::size_t size = 0;
    const char* data = lua_tolstring(L, -2, &size);
    // The view points into the Lua string, so it holds while the key is on the stack. The messages
    // below are built before the key is popped.
    std::string_view key(data, size);
    // Starts out as success; a branch that refuses its value puts the error here, so the stack is
    // cleaned up in one place.
    lua::Result<void> step;
    if (key == "anywhere") {
      if (lua_type(L, -1) == LUA_TBOOLEAN)
        options.anywhere = lua_toboolean(L, -1) != 0;
      else
        step = lua::fail(fmt::format("mod `{}`: `anywhere` is true or false, not {}", r.mod_id,
                                     lua::type_name(L, -1)));
    } else if (key == "materials") {
      // The value is on top, so lua_gettop gives its absolute index, which stays right while the
      // list's entries are pushed.
      auto ids = read_materials(L, lua_gettop(L), r);
      if (ids)
        options.materials = std::move(*ids);
      else
        step = std::unexpected(std::move(ids).error());
    } else {
      step = lua::fail(fmt::format("mod `{}`: `{}` has no option `{}`", r.mod_id, r.fn, key));
    }
    // Drops the value but keeps the key, which lua_next needs to find the next pair. On an error
    // the key goes too, leaving the stack as it was before the walk.
    lua_pop(L, 1);
    if (!step) {
      lua_pop(L, 1);
      return std::unexpected(std::move(step).error());
    }
  }
  // Checked after the walk because a table's pairs come in no set order, so either option may be
  // read first. `anywhere = false` beside `materials` passes.
  if (options.materials && options.anywhere)
    return lua::fail(fmt::format(
        "mod `{}`: `anywhere` is for the handler with no `materials` — a listed `on_use` is "
        "asked only at its blocks, never at nothing",
        r.mod_id));
  return options;
}

// Builds the refusal for a full slot. Hooks without options have one slot and get the short text.
// For `on_use` the text names the slot that is full: with `listed` it reads "a listed `on_use`
// (one with `materials`)", otherwise "an unlisted `on_use` (one with no `materials`)".
std::string taken_message(const HookRegistrar& r, bool listed) {
  if (!r.has_option)
    return fmt::format(
        "mod `{}` already registered `{}`. One callback per hook per mod — combine them into "
        "one function.",
        r.mod_id, r.hook);
  const char* article = listed ? "a" : "an";
  const char* kind = listed ? "listed" : "unlisted";
  const char* with = listed ? "with" : "with no";
  return fmt::format(
      "mod `{0}` already registered {1} {2} `on_use` (one {3} `materials`). `on_use` may be "
      "registered twice — once with `materials`, once without — and no more; combine your {2} "
      "handlers into the one call.",
      r.mod_id, article, kind, with);
}

// `game.register_on_<hook>(callback, options)`.
lua::Result<int> register_hook(lua_State* L, const HookRegistrar& r) {
  // Argument types are checked before the freeze, so a call with a wrong callback gets the type
  // error even when registration is closed.
  if (auto fn = expect_function(L, 1, r.fn); !fn) return std::unexpected(fn.error());
  // An explicit nil counts as no options, so register_on_place(f, nil) passes, while an empty
  // table is refused below for a hook that takes none.
  bool has_options = !lua_isnoneornil(L, 2);
  if (has_options && lua_type(L, 2) != LUA_TTABLE)
    return lua::fail(fmt::format("{}: expected a table, got {}", r.fn, lua::type_name(L, 2)));
  if (auto open = still_open(L, r.mod_id); !open) return std::unexpected(open.error());
  if (has_options && !r.has_option)
    return lua::fail(fmt::format("mod `{}`: `{}` takes no options", r.mod_id, r.fn));

  UseOptions options;
  if (has_options) {
    auto read = read_use_options(L, 2, r);
    if (!read) return std::unexpected(std::move(read).error());
    options = std::move(*read);
  }
  // The presence of `materials` picks the slot, so a mod's listed and unlisted `on_use` handlers
  // do not block each other.
  bool listed = options.materials.has_value();
  const std::string& key = listed ? r.scoped_key : r.key;
  auto taken = slot_taken(L, key);
  if (!taken) return std::unexpected(taken.error());
  // Refused before anything is written, so a second call leaves the first handler, its materials
  // and the lists as they were.
  if (*taken) return lua::fail(taken_message(r, listed));

  if (auto stored = store(L, 1, key); !stored) return std::unexpected(stored.error());
  if (listed) {
    // Builds the id array on top of the stack; the size is a hint for the allocation. In the loop
    // the pushed text is on top and the array below it, hence -2.
    if (auto made = lua::new_table(L, static_cast<int>(options.materials->size())); !made)
      return std::unexpected(made.error());
    for (const auto& id : *options.materials) {
      if (auto pushed = lua::push_text(L, id); !pushed) return std::unexpected(pushed.error());
      if (auto appended = lua::append(L, -2); !appended)
        return std::unexpected(appended.error());
    }
    if (auto stored = lua::set_registry(L, use_materials_key(r.mod_id)); !stored)
      return std::unexpected(stored.error());
    // The mod joins the list last, so a mod found there already has its handler and its materials
    // in the registry. A listed handler goes into this list instead of `r.list`.
    if (auto appended = append_mod(L, vm::kUseScopedList, r.mod_id); !appended)
      return std::unexpected(appended.error());
    return 0;
  }
  if (auto appended = append_mod(L, r.list, r.mod_id); !appended)
    return std::unexpected(appended.error());
  // Adds to the entry just made: an `anywhere` mod stands both in the hook's own list and in this
  // one.
  if (options.anywhere) {
    if (auto appended = append_mod(L, vm::kUseAnywhereList, r.mod_id); !appended)
      return std::unexpected(appended.error());
  }
  return 0;
}

// `game.register_random_tick(material, callback)`: one handler per material over all mods.
lua::Result<int> register_random_tick(lua_State* L, const std::string& mod_id) {
  // The callback is argument 2 here, as the material comes first. The material is looked up only
  // after the callback and freeze checks pass.
  if (auto fn = expect_function(L, 2, registrar_name(vm::kRandomTickHook)); !fn)
    return std::unexpected(fn.error());
  if (auto open = still_open(L, mod_id); !open) return std::unexpected(open.error());
  auto material = lua_vm::material_of(L, 1);
  if (!material) return std::unexpected(material.error());
  if (auto got = lua::get_registry(L, vm::kRandomTicksKey); !got)
    return std::unexpected(got.error());
  // Keeps the table's absolute index, so the pushes and pops below do not move it.
  int ticks = lua_gettop(L);
  if (!lua_istable(L, ticks))
    return lua::fail(fmt::format("{} is not a table", vm::kRandomTicksKey));
  // lua_rawgeti returns the type of what it pushed. A second registration for the same material is
  // refused even when it comes from the same mod.
  bool taken = lua_rawgeti(L, ticks, *material) != LUA_TNIL;
  lua_pop(L, 1);
  if (taken)
    return lua::fail(fmt::format(
        "mod `{}`: a random tick is already registered for that material; one handler per "
        "material",
        mod_id));
  lua_pushvalue(L, 2);
  // The handler and its owner go into two tables under the same material id, so the id leads to
  // both the function and the mod that registered it.
  if (auto stored = set_index(L, ticks, *material); !stored) return std::unexpected(stored.error());
  if (auto got = lua::get_registry(L, vm::kRandomTickOwnersKey); !got)
    return std::unexpected(got.error());
  if (auto pushed = lua::push_text(L, mod_id); !pushed) return std::unexpected(pushed.error());
  // The mod id is on top and the owner table below it; `set_index` makes -2 absolute before it
  // pushes anything. The tables left on the stack are dropped by Lua when the function returns no
  // results.
  if (auto stored = set_index(L, -2, *material); !stored) return std::unexpected(stored.error());
  return 0;
}

// What the one-function-per-mod registrars keep.
struct SingleRegistrar {
  std::string mod_id;
  std::string fn;    // "register_on_world_init", ...
  std::string key;   // the handler key
  std::string list;  // the list of mods
};

// `register_on_world_init` / `register_on_entity_step`: a later call replaces the
// function; the mod stands in the list once.
lua::Result<int> register_replacing(lua_State* L, const SingleRegistrar& r) {
  if (auto fn = expect_function(L, 1, r.fn); !fn) return std::unexpected(fn.error());
  if (auto open = still_open(L, r.mod_id); !open) return std::unexpected(open.error());
  // The function is replaced before the list is looked at, so a repeated call takes effect without
  // moving the mod. If `a`, `b`, then `a` register, the list stays `a`, `b` and `a` runs its newer
  // function.
  if (auto stored = store(L, 1, r.key); !stored) return std::unexpected(stored.error());
  if (auto got = lua::get_registry(L, r.list); !got) return std::unexpected(got.error());
  bool listed = false;
  if (lua_istable(L, -1)) {
    each_text(L, -1, false, [&](std::string_view id) {
      // The walk has to stop at the match, since the next id would overwrite `listed` with false.
      listed = id == r.mod_id;
      return !listed;
    });
  }
  lua_pop(L, 1);
  if (listed) return 0;
  // Also reached when the list was not a table; `append_mod` then answers with the error.
  if (auto appended = append_mod(L, r.list, r.mod_id); !appended)
    return std::unexpected(appended.error());
  return 0;
}

// `register_chunk_tint` / `register_chunk_fog`: one callback per mod.
lua::Result<int> register_once(lua_State* L, const SingleRegistrar& r) {
  if (auto fn = expect_function(L, 1, r.fn); !fn) return std::unexpected(fn.error());
  if (auto open = still_open(L, r.mod_id); !open) return std::unexpected(open.error());
  if (auto got = lua::get_registry(L, r.key); !got) return std::unexpected(got.error());
  // Only a function counts as registered; a slot holding something else is overwritten below.
  bool present = lua_type(L, -1) == LUA_TFUNCTION;
  lua_pop(L, 1);
  if (present) return lua::fail(fmt::format("mod `{}`: one {} per mod", r.mod_id, r.fn));
  if (auto stored = store(L, 1, r.key); !stored) return std::unexpected(stored.error());
  if (auto appended = append_mod(L, r.list, r.mod_id); !appended)
    return std::unexpected(appended.error());
  return 0;
}

// Makes `fn` and stores it as game[name].
template <class F>
std::expected<void, vm::ScriptError> put(lua_State* L, int game, std::string_view name, F fn) {
  // Pushes the new function on top of the stack, so `game` must be an absolute index, which the
  // installers make sure of with lua_absindex. A binding failure is turned into the installers'
  // error type, keeping its text.
  if (auto made = lua::push_function(L, "game." + std::string(name), std::move(fn)); !made)
    return std::unexpected(install_error(std::move(made).error().text));
  if (auto stored = lua::set_field(L, game, name); !stored)
    return std::unexpected(install_error(std::move(stored).error().text));
  return {};
}

// `hook_registrar_with`: a registrar for one hook of one mod.
std::expected<void, vm::ScriptError> put_hook(lua_State* L, int game, std::string_view mod_id,
                                              std::string_view hook, std::string_view list,
                                              bool has_option = false) {
  // The values follow the order of the struct's fields. The scoped key is made for each hook,
  // though `register_hook` uses it only where `has_option` is set.
  HookRegistrar r{std::string(mod_id),
                  std::string(hook),
                  registrar_name(hook),
                  handler_key(hook, mod_id, false),
                  handler_key(hook, mod_id, true),
                  std::string(list),
                  has_option};
  // A copy, because `r` is moved into the function in the same call that takes the name. The
  // function owns its strings, so it does not depend on the views passed in.
  std::string name = r.fn;
  return put(L, game, name, [r = std::move(r)](lua_State* S) { return register_hook(S, r); });
}

struct HookRow {
  std::string_view hook;
  std::string_view list;
};
// The cancellable hooks in their order; `register_random_tick` comes after the 13th.
constexpr HookRow kHooksBeforeTick[] = {
    {vm::kDigCompleteHook, vm::kDigCompleteList},
    {vm::kDigStartHook, vm::kDigStartList},
    {vm::kPlaceHook, vm::kPlaceList},
    {vm::kPunchHook, vm::kPunchList},
    {vm::kUseHook, vm::kUseList},
    {vm::kUseEntityHook, vm::kUseEntityList},
    {vm::kFluidFlowHook, vm::kFluidFlowList},
    {vm::kPlayerMoveHook, vm::kPlayerMoveList},
    {vm::kDismountHook, vm::kDismountList},
    {vm::kPlayerJoinHook, vm::kPlayerJoinList},
    {vm::kPlayerLeaveHook, vm::kPlayerLeaveList},
    {vm::kDomainExitHook, vm::kDomainExitList},
    {vm::kDomainEnterHook, vm::kDomainEnterList},
};
// With the 13 rows above and `register_random_tick`, these 3 make the 17 functions.
constexpr HookRow kHooksAfterTick[] = {
    {vm::kActionHook, vm::kActionList},
    {vm::kChatHook, vm::kChatList},
    {vm::kDialogEventHook, vm::kDialogEventList},
};

// `body` decides what a repeated call does: `register_replacing` swaps the function,
// `register_once` refuses it.
template <class Body>
std::expected<void, vm::ScriptError> put_single(lua_State* L, int game, std::string_view mod_id,
                                                std::string_view hook, std::string_view list,
                                                Body body) {
  SingleRegistrar r{std::string(mod_id), registrar_name(hook), handler_key(hook, mod_id),
                    std::string(list)};
  std::string name = r.fn;
  return put(L, game, name, [r = std::move(r), body](lua_State* S) { return body(S, r); });
}

}  // namespace

std::string named_block(std::string_view mod_id, std::string_view name) {
  // For mod `farm`, "stone" becomes "farm:stone", while "base:stone" and even ":stone" stay as
  // they are.
  if (name.find(':') != std::string_view::npos) return std::string(name);
  return fmt::format("{}:{}", mod_id, name);
}

std::string handler_key(std::string_view hook, std::string_view mod_id, bool scoped) {
  // For mod `farm`, hook "on_use" gives "orrvik.on_use.farm" plain and "orrvik.on_use.scoped.farm"
  // scoped. Registration and lookup must build the key the same way, or the handler is not found.
  if (scoped) return fmt::format("{}{}.scoped.{}", vm::kRegistryPrefix, hook, mod_id);
  return fmt::format("{}{}.{}", vm::kRegistryPrefix, hook, mod_id);
}

std::string registrar_name(std::string_view hook) {
  return fmt::format("register_{}", hook);
}

std::string use_materials_key(std::string_view mod_id) {
  return fmt::format("{}{}", vm::kUseMaterialsPrefix, mod_id);
}

lua::Result<void> set_index(lua_State* L, int table, lua_Integer key) {
  // Made absolute first, since the push below would shift a relative index by one.
  table = lua_absindex(L, table);
  if (!lua_checkstack(L, 1)) return std::unexpected(lua::Failure{LUA_ERRMEM, "stack overflow"});
  lua_pushvalue(L, table);
  // Puts the table under the value, so the protected function gets them as arguments 1 and 2.
  lua_insert(L, -2);
  // Both the type check and a table growing in lua_rawseti can raise a Lua error. Run under
  // `lua::protect`, such an error comes back as a result instead of jumping past the C++ callers.
  auto body = [key](lua_State* S) -> int {
    luaL_checktype(S, 1, LUA_TTABLE);
    lua_rawseti(S, 1, key);
    return 0;
  };
  return lua::protect(L, 2, 0, body);
}

std::expected<void, vm::ScriptError> install_cancellable_hooks(lua_State* L,
                                                               std::string_view mod_id,
                                                               int game) {
  game = lua_absindex(L, game);
  // The flag passed last is true for `on_use` alone, so the other registrars refuse an options
  // table.
  for (const auto& row : kHooksBeforeTick)
    ORRVIK_TRY(put_hook(L, game, mod_id, row.hook, row.list, row.hook == vm::kUseHook));
  ORRVIK_TRY(put(L, game, registrar_name(vm::kRandomTickHook),
                 [id = std::string(mod_id)](lua_State* S) { return register_random_tick(S, id); }));
  for (const auto& row : kHooksAfterTick) ORRVIK_TRY(put_hook(L, game, mod_id, row.hook, row.list));
  return {};
}

std::expected<void, vm::ScriptError> install_world_init_hook(lua_State* L,
                                                             std::string_view mod_id, int game) {
  return put_single(L, lua_absindex(L, game), mod_id, vm::kWorldInitHook, vm::kWorldInitList,
                    register_replacing);
}

std::expected<void, vm::ScriptError> install_entity_step_hook(lua_State* L,
                                                              std::string_view mod_id, int game) {
  return put_single(L, lua_absindex(L, game), mod_id, vm::kEntityStepHook, vm::kEntityStepList,
                    register_replacing);
}

std::expected<void, vm::ScriptError> install_tint_registration(lua_State* L,
                                                               std::string_view mod_id,
                                                               int game) {
  game = lua_absindex(L, game);
  // The fog function is made only once the tint function is stored.
  ORRVIK_TRY(put_single(L, game, mod_id, vm::kChunkTintHook, vm::kChunkTintList, register_once));
  return put_single(L, game, mod_id, vm::kChunkFogHook, vm::kChunkFogList, register_once);
}

std::vector<MaterialId> LuaVm::random_tick_materials() {
  lua_State* L = state();
  int top = lua_gettop(L);
  std::vector<MaterialId> ids;
  // A failed read or an entry that is not a table gives an empty list; the lua_settop below cleans
  // up in those cases too.
  if (auto got = lua::get_registry(L, vm::kRandomTicksKey); got && lua_istable(L, -1)) {
    lua_pushnil(L);
    while (lua_next(L, -2) != 0) {
      // The value is not needed, only the key, which is the material id. Keys that do not convert
      // to a MaterialId are left out.
      lua_pop(L, 1);
      lua_pushvalue(L, -1);  // read a copy: the walk needs the key untouched
      if (auto id = lua::to_integer<MaterialId>(L, -1)) ids.push_back(*id);
      lua_pop(L, 1);
    }
  }
  lua_settop(L, top);
  // lua_next gives keys in no set order; sorting makes the answer the same for the same set of
  // materials.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace orrvik_core::script
