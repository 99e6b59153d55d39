#include "server/world/save_failures.h"

#include <fmt/format.h>

namespace orrvik_server::world {

namespace log = orrvik_core::log;

void SaveFailures::failed(std::string_view subject, log::Target target, std::string_view text,
                          log::Fields fields, Clock::time_point now) {
  auto run = runs_.find(subject);
  if (run == runs_.end()) run = runs_.emplace(std::string(subject), Run{}).first;
  Run& failing = run->second;
  const bool first = failing.failures++ == 0;
  if (!first && !every_ && now - failing.reported < kReportEvery) {
    ++failing.hidden;
    return;
  }
  if (failing.hidden == 0) {
    log::error(target, text, fields);
  } else {
    log::error(target, fmt::format("{} ({} more since the last report)", text, failing.hidden),
               fields);
  }
  failing.hidden = 0;
  failing.reported = now;
}

void SaveFailures::succeeded(std::string_view subject, log::Target target) {
  const auto run = runs_.find(subject);
  if (run == runs_.end()) return;
  log::info(target, fmt::format("saving {} works again after {} failed attempts", subject,
                                run->second.failures));
  runs_.erase(run);
}

}  // namespace orrvik_server::world
