// Stand-ins for the tick frame's shared rules (server/tick/frame.cpp), so that the phases
// can be linked and driven on their own. They are weak: once the frame's own definitions
// are in the library, those replace these. Include this header from one file per program.
#pragma once

#include <string>
#include <string_view>

#include "core/base/log.h"
#include "server/tick/context.h"

namespace orrvik_server::tick {

/// No script VM: every hook call is skipped.
__attribute__((weak)) orrvik_core::script::vm::ScriptVm* script_vm(Context& /*context*/) {
  return nullptr;
}

/// One error line per failure, the message's `{}` replaced by the error's text.
__attribute__((weak)) void log_hook_failures(
    std::string_view message, std::span<const orrvik_core::script::vm::Fault> failures) {
  for (const auto& fault : failures) {
    std::string text(message);
    if (const auto at = text.find("{}"); at != std::string::npos) {
      text.replace(at, 2, fault.error.message());
    }
    orrvik_core::log::error(kTickTarget, text, {{"mod_id", fault.mod_id}});
  }
}

}  // namespace orrvik_server::tick
