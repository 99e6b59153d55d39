// The state-wide guards of the sandbox: the base and coroutine functions that every mod
// environment shares, replaced so that no mod code outlives its budget or the collector.
#pragma once

#include "core/script/lua_bind.h"

namespace orrvik_core::script::sandbox {

/// Replaces, in the state's own global table (and so in every environment copied from
/// it), `pcall`, `xpcall`, `coroutine.create`, `coroutine.resume` and `coroutine.wrap` by
/// forms that re-raise an exhausted budget and run coroutines under the resumer's hook,
/// each coroutine's body inside a protected call of its own so that no `__close` handler
/// of a coroutine runs with hooks off; `setmetatable` by one
/// that refuses a metatable with a raw `__gc` field (finalizers run without hooks) or with
/// weak keys (the collector's ephemeron pass is quadratic), and guards a table once it
/// serves as a metatable so neither can be added later (`getmetatable` and `rawset` see
/// through and honour the guard); `collectgarbage` by one that accepts only "collect",
/// "step", "count" and "isrunning"; `coroutine.close` by one whose nesting is bounded; the
/// pattern functions of `string` by the step-counted ones (core/script/string_patterns.h).
/// Then seals `string`, `table`, `math`, `coroutine`, `utf8` and the string metatable:
/// the fields they hold now cannot be changed (other fields of a library are the mods'
/// shared ones, seen by every mod), and `rawset` cannot write past the seal. A library the
/// state did not open (coroutine or utf8 in a state that never loads them) is passed over.
/// Errors: Lua's text when a function cannot be made or stored.
[[nodiscard]] lua::Result<void> install_guards(lua_State* L);

/// Replaces the function on top by one that charges the budget for the bytes of the
/// texts it is given and answers, as the charged library functions are, and `per_call`
/// instructions more for each call (for work the bytes do not show, such as a write).
/// Errors: Lua's text when the closure cannot be made (the function is then gone).
[[nodiscard]] lua::Result<void> charge_by_bytes(lua_State* L, std::uint64_t per_call = 0);

/// Whether the value at `index` is a function charged by the library's rule: one of the
/// charged library functions or a `charge_by_bytes` closure. Never raises.
bool charged_by_bytes(lua_State* L, int index);

}  // namespace orrvik_core::script::sandbox
