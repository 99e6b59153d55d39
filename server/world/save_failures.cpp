/*
 * Turns the outcome of a save into at most one log line: `runs_` counts failures by subject, and a
 * success closes that subject's count.
 */
#include "server/world/save_failures.h"

#include <fmt/format.h>

namespace orrvik_server::world {

namespace log = orrvik_core::log;

void SaveFailures::failed(std::string_view subject, log::Target target, std::string_view text,
                          log::Fields fields, Clock::time_point now) {
  if (const auto line = runs_.note(subject, text, now, every_)) log::error(target, *line, fields);
}

void SaveFailures::succeeded(std::string_view subject, log::Target target) {
  // Ending the run clears the count, so a second success stays silent.
  const std::uint64_t failures = runs_.end(subject);
  if (failures == 0) return;
  log::info(target,
            fmt::format("saving {} works again after {} failed attempts", subject, failures));
}

}  // namespace orrvik_server::world
