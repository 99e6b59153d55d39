// Loading a mod: its sealed environment (the safe globals, `_G` as itself, a text-only
// `load`, a `require` confined to the mod's directory), its `game` table, and the run of
// its init.lua under the budget; plus the world options and dependency notes the host
// hands over before the mods run.
#include <fmt/format.h>

#include <system_error>

#include "core/base/fileio.h"
#include "core/base/log.h"
#include "core/script/budget.h"
#include "core/script/lua_bind.h"
#include "core/script/lua_vm/exports.h"
#include "core/script/lua_vm/hooks.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/present.h"
#include "core/script/lua_vm/registration.h"
#include "core/script/memory_cap.h"
#include "core/script/mod_log.h"
#include "core/script/sandbox.h"
#include "core/base/unicode.h"

namespace orrvik_core::script {
namespace {

// Globals of the state that no mod environment receives.
bool is_withheld(std::string_view key) {
  // These are exclusions: a string-keyed global not named here is copied into each mod's
  // environment, so a global added to the state reaches mods unless it joins this list. `debug`
  // needs no entry because the state is created without it.
  return key == "os" || key == "io" || key == "ffi" || key == "dofile" || key == "package" ||
         key == "loadfile";
}

// The sandboxed `load(chunk [, chunkname])`: text only, compiled in the calling mod's
// environment (upvalue 2), answered uncalled; a compile error is raised.
lua::Result<int> sandboxed_load(lua_State* L) {
  auto text = lua::to_text(L, 1);
  if (!text) return lua::fail(fmt::format("load: {}", text.error().text));
  // Lua marks a precompiled chunk by a leading ESC byte, so the first byte is enough to tell. An
  // empty text passes and compiles to a chunk that does nothing.
  if (!text->empty() && (*text)[0] == '\x1b') return lua::fail("load: binary chunks are not permitted");
  // The leading `=` makes Lua show the name unaltered in messages, as `(load)`. A name the caller
  // gives is passed on as it stands, prefix or not.
  std::string name = "=(load)";
  if (!lua_isnoneornil(L, 2)) {
    auto given = lua::to_text(L, 2);
    if (!given) return lua::fail(fmt::format("load: {}", given.error().text));
    name = std::move(*given);
  }
  // Upvalue 2 is the environment that `build_environment` pushes just before it makes this
  // function. The number of pushed values and this index must change together.
  auto compiled = lua::compile(L, *text, name, lua_upvalueindex(2));
  if (!compiled) return std::unexpected(std::move(compiled).error());
  return 1;
}

// True when `file`'s components begin with all of `dir`'s and go on past them.
bool lies_inside(const std::filesystem::path& dir, const std::filesystem::path& file) {
  // Compares whole components, not characters: with `dir` /mods/a, the file /mods/a/x.lua is
  // inside, while /mods/ab/x.lua is not, since `ab` differs from `a`.
  auto d = dir.begin();
  auto f = file.begin();
  for (; d != dir.end(); ++d, ++f) {
    if (d->empty()) continue;  // a trailing separator
    if (f == file.end() || *d != *f) return false;
  }
  // Something must be left of `file` once `dir` is used up, so the directory itself does not count
  // as inside.
  return f != file.end();
}

// The mod's own `require(name)`: reads <dir>/<name with . as />.lua afresh on every call,
// only inside the mod's directory after resolving links, and runs it in the mod's
// environment (upvalue 2).
lua::Result<int> mod_require(lua_State* L, const std::string& mod_id,
                             const std::filesystem::path& dir) {
  // (`dir` is kept as text in the capture: a path's move may throw.)
  auto name = lua::to_text(L, 1);
  if (!name) return lua::fail(fmt::format("require: {}", name.error().text));
  // A NUL in the name, an unresolvable directory, a missing file and a path that leads elsewhere
  // all give this one text, so a mod that mistypes a name is told the same as one that reaches
  // out.
  auto outside = [&] {
    return lua::fail(fmt::format(
        "require(\"{}\"): mod `{}` may only require files inside its own directory", *name,
        mod_id));
  };
  // System calls read a path only up to its first NUL, so a name ending in one would lose the
  // `.lua` added below.
  if (name->find('\0') != std::string::npos) return outside();
  std::string relative = *name;
  // `lib.util` becomes `lib/util.lua`. Dots used as path steps turn into separators too: `..x`
  // becomes `//x.lua`, an absolute path that replaces `dir` when joined to it. That is why the
  // test is made on the resolved path and not on the name.
  for (char& c : relative)
    if (c == '.') c = '/';
  relative += ".lua";
  std::error_code ec;
  // The root is resolved as well because the comparison goes component by component: if `dir` went
  // through a link, the mod's own files would otherwise seem to lie outside it.
  auto root = std::filesystem::canonical(dir, ec);
  if (ec) return outside();
  // `canonical` follows links before the test, so a link within the directory is judged by its
  // target. It also fails for a file that does not exist.
  auto file = std::filesystem::canonical(dir / relative, ec);
  if (ec || !lies_inside(root, file)) return outside();

  // Reads the resolved path, the same one that was tested, rather than joining `dir` and the name
  // again.
  auto read = fileio::read_text(file);
  if (!read) return lua::fail(fmt::format("require(\"{}\"): {}", *name, read.error().message()));
  std::string& text = *read;
  if (unicode::first_invalid_utf8(text))
    return lua::fail(fmt::format("require(\"{}\"): the file is not UTF-8 text", *name));
  // ESC is valid UTF-8, so the check above lets it through. The second compile below takes the
  // text without a `return` before it, where a leading ESC would mark a binary chunk.
  if (!text.empty() && text[0] == '\x1b')
    return lua::fail(fmt::format("require(\"{}\"): binary chunks are not permitted", *name));

  // A file that is one expression answers it; otherwise its statements run.
  std::string chunk_name = fmt::format("@{}", file.string());
  // A file holding `{ a = 1 }` compiles here as `return { a = 1 }`. One starting with `local M =
  // {}` is a syntax error after `return` and is compiled again as written, so the error reported
  // is about the file's own text. The prefix adds no line break, which keeps line numbers true.
  auto compiled = lua::compile(L, fmt::format("return {}", text), chunk_name, lua_upvalueindex(2));
  if (!compiled) compiled = lua::compile(L, text, chunk_name, lua_upvalueindex(2));
  if (!compiled) return std::unexpected(std::move(compiled).error());
  return lua::kCallTop;  // run after this frame is gone, so its errors pass unchanged
}

// Keeps only the failure's text; its Lua status is dropped.
std::unexpected<vm::ScriptError> vm_error(lua::Failure failure) {
  return std::unexpected(install_error(std::move(failure.text)));
}

}  // namespace

// On success exactly one value is left on the stack, the environment, and `load_mod` takes its
// index from the top. On failure the stack is left as it is, for `load_mod` to restore.
std::expected<void, vm::ScriptError> LuaVm::build_environment(std::string_view mod_id,
                                                              const std::filesystem::path& dir) {
  lua_State* L = state();
  // Runs under `lua::protect` because creating and filling tables can raise a memory error. Slot 1
  // holds the new table and slot 2 the state's globals throughout the walk.
  auto copy_globals = [](lua_State* S) -> int {
    lua_createtable(S, 0, 40);
    lua_pushglobaltable(S);
    lua_pushnil(S);
    while (lua_next(S, 2) != 0) {
      // The type is tested before `lua_tolstring`, which would turn a number key into a string in
      // place and confuse the next `lua_next`.
      if (lua_type(S, -2) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* key = lua_tolstring(S, -2, &size);
        if (is_withheld(std::string_view(key, size))) {
          lua_pop(S, 1);
          continue;
        }
      }
      // `lua_next` needs the key again. The stack goes from key, value to key, key, value;
      // `lua_rawset` then takes the upper two and leaves one key for the next step.
      lua_pushvalue(S, -2);
      lua_insert(S, -2);
      lua_rawset(S, 1);
    }
    lua_pop(S, 1);
    // Replaces the `_G` copied from the state, so `_G.x = 1` in a mod writes to its own
    // environment and not to the state's globals.
    lua_pushvalue(S, 1);
    lua_setfield(S, 1, "_G");
    lua_pushnil(S);
    lua_setfield(S, 1, "loadstring");
    return 1;
  };
  if (auto copied = lua::protect(L, 0, 1, copy_globals); !copied)
    return vm_error(std::move(copied).error());
  int env = lua_gettop(L);

  // `push_function` takes this copy as the upvalue, while the original stays at `env` for the
  // steps after it.
  lua_pushvalue(L, env);
  if (auto made = lua::push_function(L, sandboxed_load, 1); !made)
    return vm_error(std::move(made).error());
  if (auto charged = sandbox::charge_as(L, "load"); !charged)
    return vm_error(std::move(charged).error());
  if (auto stored = lua::set_field(L, env, "load"); !stored)
    return vm_error(std::move(stored).error());

  lua_pushvalue(L, env);
  auto require = [id = std::string(mod_id), root = dir.native()](lua_State* S) {
    return mod_require(S, id, std::filesystem::path(root));
  };
  if (auto made = lua::push_function(L, "require", std::move(require), 1); !made)
    return vm_error(std::move(made).error());
  if (auto stored = lua::set_field(L, env, "require"); !stored)
    return vm_error(std::move(stored).error());
  return {};
}

// Leaves the finished table on top of the stack for `load_mod` to store as `game`. The first step
// that fails ends the sequence, and the partly filled table is dropped when `load_mod` resets the
// stack.
std::expected<void, vm::ScriptError> LuaVm::build_game(std::string_view mod_id) {
  lua_State* L = state();
  if (auto made = lua::new_table(L); !made) return vm_error(std::move(made).error());
  int game = lua_gettop(L);
  // Step 1: `log`.
  if (auto made = mod_log::push_log_function(L, log::kDefaultTarget, std::string(mod_id), "log",
                                             mod_log::kGameLogLinesPerSecond);
      !made)
    return vm_error(std::move(made).error());
  if (auto stored = lua::set_field(L, game, "log"); !stored)
    return vm_error(std::move(stored).error());
  // Turns a binding result into a `ScriptError`; the installers called without it already answer
  // one.
  auto step = [&](lua::Result<void> installed) -> std::expected<void, vm::ScriptError> {
    if (!installed) return vm_error(std::move(installed).error());
    return {};
  };
  ORRVIK_TRY(step(registration::install_block(L, game, mod_id)));               // 2
  ORRVIK_TRY(step(registration::install_on_generate(L, game, mod_id)));         // 3
  ORRVIK_TRY(install_tint_registration(L, mod_id, game));                       // 4
  ORRVIK_TRY(step(registration::install_tools_and_items(L, game, mod_id)));     // 5
  ORRVIK_TRY(step(registration::install_views(L, game, mod_id)));               // 6
  ORRVIK_TRY(step(registration::install_domains_and_fluids(L, game, mod_id)));  // 7
  ORRVIK_TRY(step(registration::install_sky(L, game, mod_id)));                 // 8
  ORRVIK_TRY(step(registration::install_model(L, game, mod_id)));               // 9
  ORRVIK_TRY(step(registration::install_on_tick(L, game, mod_id)));             // 10
  ORRVIK_TRY(install_entity_step_hook(L, mod_id, game));                        // 11
  ORRVIK_TRY(install_world_init_hook(L, mod_id, game));
  // The slot is handed over, not the service: it is a shared handle to a guarded pointer, so no
  // service has to be attached yet when the functions are installed.
  ORRVIK_TRY(step(lua_vm::install_tools(L, game, slots_.tools)));                // 12
  ORRVIK_TRY(step(lua_vm::install_inventory(L, game, slots_.inventory)));        // 13
  ORRVIK_TRY(step(registration::install_sound(L, game, mod_id, slots_.sound)));  // 14
  ORRVIK_TRY(step(lua_vm::install_particles(L, game, slots_.particle)));         // 15
  ORRVIK_TRY(step(lua_vm::install_dialogs(L, game, mod_id, slots_.dialog)));     // 16
  ORRVIK_TRY(install_cancellable_hooks(L, mod_id, game));                       // 17
  ORRVIK_TRY(step(registration::install_action(L, game, mod_id)));              // 18
  ORRVIK_TRY(step(registration::install_settings(L, game, mod_id)));            // 19
  ORRVIK_TRY(install_frozen_api(mod_id, game));                                 // 20
  ORRVIK_TRY(step(registration::install_world_options(L, game)));               // 21
  ORRVIK_TRY(install_exports(L, mod_id, game, faulted_));                       // 22
  return {};
}

std::expected<void, vm::ScriptError> LuaVm::load_mod(std::string_view mod_id,
                                                     std::string_view init_text,
                                                     const std::filesystem::path& dir) {
  lua_State* L = state();
  int top = lua_gettop(L);
  // What the mod's environment, its `game` and its init.lua hold is its own.
  const memory_cap::Owner owner = memory_cap::owner_of(memory_account(), mod_id);
  // The steps run in a lambda so that each early return still reaches the stack reset and the
  // owner's retirement after it.
  auto result = [&]() -> std::expected<void, vm::ScriptError> {
    memory_cap::RunningAs as(&memory_account(), owner);
    // 1. Record the directory (an unreadable table is passed over).
    if (auto dirs = lua::get_registry(L, vm::kModDirsKey); dirs && lua_istable(L, -1)) {
      if (auto pushed = lua::push_text(L, unicode::display_path(dir)); !pushed)
        return vm_error(std::move(pushed).error());
      if (auto stored = lua::set_field(L, -2, mod_id); !stored)
        return vm_error(std::move(stored).error());
    }
    // Drops whatever the registry lookup left, whether or not it was a table, so the environment
    // lands right above `top`.
    lua_settop(L, top);
    // 2-4. The environment, then its `game`.
    ORRVIK_TRY(build_environment(mod_id, dir));
    int env = lua_gettop(L);
    ORRVIK_TRY(build_game(mod_id));
    if (auto stored = lua::set_field(L, env, "game"); !stored)
      return vm_error(std::move(stored).error());
    // 5-8. Compile and run init.lua under the budget.
    ORRVIK_TRY(arm_budget());
    std::string chunk_name = fmt::format("@{}/init.lua", mod_id);
    auto ran = lua::compile(L, init_text, chunk_name, env);
    // Skipped when compiling failed, which leaves that error in `ran`. Values returned by init.lua
    // are discarded.
    if (ran) ran = lua::call(L, 0, 0);
    budget::disarm(L);
    // Both settling steps come before `ran` is looked at, so they happen whether init.lua
    // succeeded or failed, and after the disarm, when no script is running.
    settle_faults();  // what its calls into other mods' exports met
    settle_memory(mod_id, "init.lua");
    if (!ran) {
      // A stop request is no fault of the mod's: the host tells it by `stop_requested`.
      if (budget::stopped(L))
        return std::unexpected(install_error(std::string(budget::kStoppedText)));
      const lua::Failure& failure = ran.error();
      return std::unexpected(
          classify(failure.text, failure.status == LUA_ERRMEM || budget::out_of_memory(L),
                   budget::exceeded(L), mod_id, "init.lua", budget::time_fault(L)));
    }
    // 9. Enter the environment in the map.
    lua_pushvalue(L, env);
    // The registry reference keeps the environment alive once the stack is reset. The mod enters
    // the map only here, so one whose init.lua failed is not listed by `loaded_mods`.
    auto ref = lua::make_ref(L);
    if (!ref) return vm_error(std::move(ref).error());
    environments_.insert_or_assign(std::string(mod_id), *ref);
    return {};
  }();
  lua_settop(L, top);
  if (!result) memory_cap::retire(memory_account(), owner);  // not loaded: nothing keeps it
  return result;
}

bool LuaVm::push_environment(std::string_view mod_id) const {
  auto found = environments_.find(mod_id);
  if (found == environments_.end()) return false;
  lua_rawgeti(state(), LUA_REGISTRYINDEX, found->second);
  return true;
}

std::vector<std::string> LuaVm::loaded_mods() const {
  std::vector<std::string> ids;
  // A mod disabled after loading is still listed, since its map entry stays.
  for (const auto& [id, ref] : environments_) ids.push_back(id);
  return ids;
}

// The registry table maps each mod id to a set: mod `b` needing `a` and `c` is stored as `b = { a
// = true, c = true }`. Duplicate ids fall together, and a second call for the same mod replaces
// its set.
void LuaVm::note_dependencies(std::string_view mod_id, std::span<const std::string> dependencies) {
  lua_State* L = state();
  int top = lua_gettop(L);
  auto fail = [&](const lua::Failure& failure, bool with_mod) {
    if (with_mod)
      log::error(fmt::format("could not record dependencies: {}", failure.text),
                 {{"mod_id", mod_id}});
    else
      log::error(fmt::format("could not record dependencies: {}", failure.text));
    lua_settop(L, top);
  };
  auto deps = lua::get_registry(L, vm::kDepsKey);
  if (!deps || !lua_istable(L, -1)) {
    lua_settop(L, top);
    if (auto made = lua::new_table(L); !made) return fail(made.error(), false);
  }
  int table = lua_gettop(L);
  if (!lua::new_table(L)) return lua_settop(L, top);
  for (const auto& id : dependencies) {
    lua_pushboolean(L, 1);
    (void)lua::set_field(L, -2, id);  // an entry that cannot be set is skipped
  }
  if (auto stored = lua::set_field(L, table, mod_id); !stored) return fail(stored.error(), true);
  // With the mod's set stored, the outer table is on top again. Writing it back matters when it
  // was newly made above.
  if (auto stored = lua::set_registry(L, vm::kDepsKey); !stored) return fail(stored.error(), true);
  lua_settop(L, top);
}

// Fills a fresh table and then swaps it in, so each call replaces the earlier options as a whole.
// If the table cannot be made, the earlier ones stay.
void LuaVm::set_world_options(std::span<const std::pair<std::string, vm::OptionValue>> options) {
  lua_State* L = state();
  int top = lua_gettop(L);
  if (auto made = lua::new_table(L); !made) {
    log::error(fmt::format("could not record the world options: {}", made.error().text));
    return lua_settop(L, top);
  }
  for (const auto& [key, value] : options) {
    lua::Result<void> pushed;
    // A value that is not a string is read as a bool, and `std::get` throws for anything else, so
    // a new alternative in `OptionValue` needs its own branch here.
    if (const auto* text = std::get_if<std::string>(&value))
      pushed = lua::push_text(L, *text);
    else
      lua_pushboolean(L, std::get<bool>(value) ? 1 : 0);
    // Only pushing text can fail; for a bool `pushed` keeps its default, success. A failed push is
    // passed on as the error without touching the table, and the loop goes on with the next
    // option.
    auto stored = pushed ? lua::set_field(L, -2, key) : pushed;
    if (!stored)
      log::error(fmt::format("could not record a world option: {}", stored.error().text),
                 {{"id", key}});
  }
  if (auto stored = lua::set_registry(L, vm::kWorldOptionsKey); !stored)
    log::error(fmt::format("could not install the world options: {}", stored.error().text));
  lua_settop(L, top);
}

}  // namespace orrvik_core::script
