// TEMPORARY: stand-ins for the tick frame's `script_vm` and `log_hook_failures` until the
// frame lands; weak, so the frame's own definitions win as soon as they are linked in.
// Delete this file then.
#include <fmt/format.h>

#include "server/tick/context.h"
#include "server/world/hosted_vm.h"

namespace orrvik_server::tick {

__attribute__((weak)) orrvik_core::script::vm::ScriptVm* script_vm(Context& context) {
  auto* hosted = dynamic_cast<world::HostedVm*>(context.generator.vm());
  return hosted == nullptr ? nullptr : &hosted->vm();
}

__attribute__((weak)) void log_hook_failures(
    std::string_view message, std::span<const orrvik_core::script::vm::Fault> failures) {
  for (const auto& failure : failures) {
    orrvik_core::log::error(kTickTarget,
                            fmt::format(fmt::runtime(message), failure.error.message()),
                            {{"mod_id", failure.mod_id}});
  }
}

}  // namespace orrvik_server::tick
