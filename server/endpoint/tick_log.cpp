/*
 * Turns each script hook failure into one error line that carries the id of its mod.
 */
#include "server/endpoint/tick_log.h"

#include <fmt/format.h>

#include "core/script/lua_vm/vm.h"

namespace orrvik_server::tick {

void log_hook_failures(std::string_view message,
                       std::span<const orrvik_core::script::vm::Fault> failures) {
  for (const orrvik_core::script::vm::Fault& failure : failures) {
    // `message` is parsed at run time, so a malformed format text throws here.
    orrvik_core::log::error(kTickTarget,
                            fmt::format(fmt::runtime(message), failure.error.message()),
                            {{"mod_id", failure.mod_id}});
  }
}

}  // namespace orrvik_server::tick
