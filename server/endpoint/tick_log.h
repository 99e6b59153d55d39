// The tick's log lines that the world services it drives write too (a transfer's hooks,
// for one): the target, and one error line per failed mod hook. Declared below the tick so
// that those services need nothing of it.
#pragma once

#include <span>
#include <string_view>

#include "core/base/log.h"

namespace orrvik_core::script::vm {
struct Fault;
}

namespace orrvik_server::tick {

/// The logging target of the tick's lines.
inline constexpr orrvik_core::log::Target kTickTarget{"orrvik_server::handle"};

/// Logs one error per failure of `outcome`, with the field `mod_id`, as `message` (a format
/// text with one `{}` for the script error's text, e.g. "mod disabled after an on_place
/// failure: {}").
void log_hook_failures(std::string_view message,
                       std::span<const orrvik_core::script::vm::Fault> failures);

}  // namespace orrvik_server::tick
