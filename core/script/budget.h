// The instruction budget: a count hook that stops one entry into a Lua state once the
// Lua code it runs has passed its limit of instructions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct lua_State;

namespace orrvik_core::script::budget {

/// Instructions between two firings of the hook.
inline constexpr int kHookInterval = 4096;
/// Bytes of work done in C that count as one instruction: about what copying or filling
/// them costs against what one instruction does.
inline constexpr std::uint64_t kBytesPerInstruction = 16;
/// Bytes that count as one instruction for library functions that treat them one at a
/// time (case mapping, formatting, decoding, repeating, joining, compiling): several
/// times slower per byte than a copy, above all into fresh memory.
inline constexpr std::uint64_t kTextBytesPerInstruction = 4;
/// The error text the hook raises.
inline constexpr std::string_view kExceededText = "orrvik: instruction budget exceeded";

/// Installs the count hook on `L` in place of any earlier one, with a fresh count of 0.
/// Each firing adds 4096; once the count is greater than `limit` the hook raises
/// `kExceededText`, and from then on it fires at every instruction and raises again
/// until the entry ends (a caught budget error cannot keep the entry alive).
/// Errors: Lua's text when the state cannot hold the counter.
[[nodiscard]] std::expected<void, std::string> arm(lua_State* L, std::uint32_t limit);

/// Removes the hook from `L` (the state's remove-hook operation).
void disarm(lua_State* L);

/// True once the current arming has raised the budget error (until the next `arm`).
bool exceeded(lua_State* L);

/// Gives `thread` the hook that `from` runs under, so a coroutine counts against the
/// arming of the code that resumes it.
void share_hook(lua_State* from, lua_State* thread);

/// Instructions the current arming still allows before it raises (0 once it has raised);
/// with no arming in force, UINT64_MAX. C code that counts its own work (the pattern
/// matcher) stops there and charges what it did.
std::uint64_t remaining(lua_State* L);

/// Raises the budget error in `L`. For C functions only: it does not return.
int raise_exceeded(lua_State* L);

/// Counts `work` instructions against the current arming, for work done in C that the
/// hook never sees. Once the count passes the limit it raises as the hook does (so for C
/// functions only); with no arming in force it counts nothing.
void charge(lua_State* L, std::uint64_t work);

}  // namespace orrvik_core::script::budget
