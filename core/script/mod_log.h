// The log function scripts write to the client's or server's log with: one line per call,
// naming the mod, escaped and capped, and charged to the budget like a write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "core/script/lua_bind.h"

namespace orrvik_core::script::mod_log {

/// The most bytes of one logged message, after escaping.
inline constexpr std::size_t kMaxLogMessage = 4096;
/// What one logged line costs the budget besides its bytes: about what writing it out
/// takes, so a loop of log calls ends within the budget's time, having written at most a
/// few thousand lines.
inline constexpr std::uint64_t kLogLineWork = 4096;

/// Pushes a function that logs its one argument (text; a number is taken as its text) at
/// info level under `target` (whose name must outlive the state) with the field `mod_id`.
/// A conversion error is raised as "{name}: {binding's text}".
/// Errors: the allocator's refusal (nothing is pushed).
[[nodiscard]] lua::Result<void> push_log_function(lua_State* L, log::Target target,
                                                  std::string mod_id, std::string_view name);

}  // namespace orrvik_core::script::mod_log
