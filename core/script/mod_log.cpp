#include "core/script/mod_log.h"

#include <fmt/format.h>

#include "core/script/sandbox.h"

namespace orrvik_core::script::mod_log {

LineLimiter::Verdict LineLimiter::admit(Clock::time_point now) {
  if (!started_ || now - window_ >= std::chrono::seconds(1)) {
    // A second without a drop ends the run of drops: the next one is noted again.
    if (!dropped_) noted_ = false;
    started_ = true;
    window_ = now;
    count_ = 0;
    dropped_ = false;
  }
  if (count_ < per_second_) {
    ++count_;
    return Verdict::Write;
  }
  dropped_ = true;
  if (noted_) return Verdict::Drop;
  noted_ = true;
  return Verdict::Note;
}

lua::Result<void> push_log_function(lua_State* L, log::Target target, std::string mod_id,
                                    std::string_view name, std::uint32_t lines_per_second) {
  std::shared_ptr<LineLimiter> limiter;
  if (lines_per_second > 0) limiter = std::make_shared<LineLimiter>(lines_per_second);
  auto body = [target, id = std::move(mod_id), name, limiter,
               lines_per_second](lua_State* S) -> lua::Result<int> {
    auto text = lua::to_text(S, 1);
    if (!text) return lua::fail(fmt::format("{}: {}", name, text.error().text));
    if (limiter) {
      switch (limiter->admit(LineLimiter::Clock::now())) {
        case LineLimiter::Verdict::Write:
          break;
        case LineLimiter::Verdict::Note:
          log::write(log::Level::Warn, target,
                     fmt::format("{} wrote more than {} lines a second; later lines are dropped "
                                 "until it writes fewer",
                                 name, lines_per_second),
                     {{"mod_id", id}});
          return 0;
        case LineLimiter::Verdict::Drop:
          return 0;
      }
    }
    // One line per call, naming its mod: a script's text, one quoted field, can neither
    // break the line, forge a field nor drive a terminal, nor fill the disk with one call.
    log::write(log::Level::Info, target, log::quote_script_text(*text, "\"", kMaxLogMessage),
               {{"mod_id", id}});
    return 0;
  };
  if (auto made = lua::push_function(L, std::move(body)); !made) return made;
  // Charged by its row of the cost table, by the qualified name (the `game` table's log
  // names itself by its field alone in its errors).
  return sandbox::charge_as(L, name.contains('.') ? std::string(name) : "game." + std::string(name));
}

}  // namespace orrvik_core::script::mod_log
