// The log function scripts write to the client's or server's log with: one line per call,
// naming the mod, its text quoted, escaped and capped, and charged to the budget like a
// write. Also the warnings a mod's calls cause, named and limited per mod.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/log.h"
#include "core/script/lua_bind.h"

namespace orrvik_core::script::mod_log {

/// The most bytes of one logged message, after escaping.
inline constexpr std::size_t kMaxLogMessage = 4096;

/// How many lines `game.log` writes for one mod in a second: far above what an honest mod
/// tells, and with lines of `kMaxLogMessage` bytes well under a megabyte a second.
inline constexpr std::uint32_t kGameLogLinesPerSecond = 100;

/// How many lines one log function writes in a second: at most `per_second` in each second
/// counted from the first line of that second. The first line dropped after lines were
/// written freely is answered by one note instead; the note comes again only after a whole
/// second passed without a drop.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict : std::uint8_t { Write, Note, Drop };

  explicit LineLimiter(std::uint32_t per_second) : per_second_(per_second) {}
  Verdict admit(Clock::time_point now);

 private:
  std::uint32_t per_second_;
  Clock::time_point window_{};
  bool started_ = false;
  std::uint32_t count_ = 0;  // lines written in this window
  bool dropped_ = false;     // a line of this window was dropped
  bool noted_ = false;       // the note of the present run of drops is written
};

/// Pushes a function that logs its one argument (text; a number is taken as its text) at
/// info level under `target` (whose name must outlive the state) with the field `mod_id`;
/// the message is the text between double quotes as `log::quote_script_text` writes it,
/// at most `kMaxLogMessage` bytes, so `mod_id` is the line's only field of that name.
/// A conversion error is raised as "{name}: {binding's text}". With `lines_per_second`
/// above 0, lines past that rate are dropped as `LineLimiter` says, the note being a
/// warning "{name} wrote more than {} lines a second; later lines are dropped until it
/// writes fewer".
/// Errors: the allocator's refusal (nothing is pushed).
[[nodiscard]] lua::Result<void> push_log_function(lua_State* L, log::Target target,
                                                  std::string mod_id, std::string_view name,
                                                  std::uint32_t lines_per_second = 0);

}  // namespace orrvik_core::script::mod_log
