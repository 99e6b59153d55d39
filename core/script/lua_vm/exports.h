// Cross-mod exports: `game.export` and `game.exports`, and the crossing that turns what
// passes between two mods into read-only views (tables) and wrappers that run as their
// owner (functions). Scripting sources only: it pulls in Lua's headers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/script/lua_bind.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::script {

/// The direction of one crossing: whose value it is and who receives it, with the VM's
/// faulted set that the wrappers consult and grow.
struct Crossing {
  std::string owner;
  std::string reader;
  std::shared_ptr<FaultedSet> faulted;
};

/// Puts `export` and `exports`, made for `mod_id`, into the `game` table at `game`.
/// Errors: Vm (backend "lua54", the binding's text) when a function cannot be made or
/// stored.
[[nodiscard]] std::expected<void, vm::ScriptError> install_exports(
    lua_State* L, std::string_view mod_id, int game, std::shared_ptr<FaultedSet> faulted);

/// Pushes the value at `index` as `crossing.reader` receives it: a view or wrapper handed
/// back to its owner is the owner's own value again, one of a third mod is crossed anew
/// from its owner, a table becomes a new view, a function a new wrapper, anything else
/// stays. Errors: the allocator's refusal (nothing pushed).
[[nodiscard]] lua::Result<void> crossing(lua_State* L, int index, const Crossing& crossing);

/// For a view or wrapper still recorded: pushes the underlying value and answers its
/// owner. Anything else: nothing pushed, none. Errors: the allocator's refusal.
[[nodiscard]] lua::Result<std::optional<std::string>> uncross(lua_State* L, int index);

}  // namespace orrvik_core::script
