#include "core/script/mod_log.h"

#include <fmt/format.h>

#include "core/script/sandbox.h"

namespace orrvik_core::script::mod_log {

lua::Result<void> push_log_function(lua_State* L, log::Target target, std::string mod_id,
                                    std::string_view name) {
  auto body = [target, id = std::move(mod_id), name](lua_State* S) -> lua::Result<int> {
    auto text = lua::to_text(S, 1);
    if (!text) return lua::fail(fmt::format("{}: {}", name, text.error().text));
    // One line per call, naming its mod: a script's text can neither break the line nor
    // drive a terminal, nor fill the disk with one call.
    log::write(log::Level::Info, target, log::escape_control_capped(*text, kMaxLogMessage),
               {{"mod_id", id}});
    return 0;
  };
  if (auto made = lua::push_function(L, std::move(body)); !made) return made;
  return sandbox::charge_by_bytes(L, kLogLineWork);
}

}  // namespace orrvik_core::script::mod_log
