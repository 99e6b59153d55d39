/*
 * Decides for each event whether it yields a log line or only raises a counter, and writes the
 * lines that are due. `note` does the bookkeeping and returns finished text, so the warning
 * functions hold the mutex for that step alone and write afterwards. Both of them share one map,
 * where a line feed in the key keeps mod warnings apart.
 */
#include "core/base/repeats.h"

#include <fmt/format.h>

#include <vector>

namespace orrvik_core::log {

std::optional<std::string> Repeats::note(std::string_view subject, std::string_view text,
                                         Clock::time_point now, bool always) {
  auto run = runs_.find(subject);
  if (run == runs_.end()) run = runs_.emplace(std::string(subject), Run{}).first;
  Run& going = run->second;
  const bool first = going.events++ == 0;
  // With a 10 s interval, events at 0 s, 4 s and 9 s give one line and hidden = 2. An event at
  // exactly 10 s is due, as the comparison is strict.
  if (!first && !always && now - going.reported < every_) {
    ++going.hidden;
    return std::nullopt;
  }
  std::string line = going.hidden == 0
                         ? std::string(text)
                         : fmt::format("{} ({} more since the last report)", text, going.hidden);
  going.hidden = 0;
  // Moves only with a line, so held-back events do not postpone the next one.
  going.reported = now;
  return line;
}

std::uint64_t Repeats::end(std::string_view subject) {
  const auto run = runs_.find(subject);
  if (run == runs_.end()) return 0;
  // Copied first, because erasing destroys the run.
  const std::uint64_t events = run->second.events;
  runs_.erase(run);
  return events;
}

void RepeatedWarnings::warn(Target target, std::string_view text, Fields fields,
                            Clock::time_point now) {
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    line = repeats_.note(text, text, now);
  }
  // Written outside the lock: the other threads' events only wait for the count.
  if (line) write(Level::Warn, target, *line, fields);
}

void RepeatedWarnings::warn_for_mod(std::string_view mod_id, Target target, std::string_view text,
                                    std::string_view detail, Fields fields, Clock::time_point now) {
  std::string subject(mod_id);
  subject += '\n';  // no mod id holds a line feed
  subject += text;
  std::optional<std::string> line;
  {
    std::lock_guard lock(mutex_);
    line = repeats_.note(
        subject, detail.empty() ? std::string(text) : fmt::format("{}: {}", text, detail), now);
  }
  if (!line) return;
  // The mod's id comes first, so no field a script's text could hold is read before it.
  std::vector<Field> all{Field("mod_id", mod_id)};
  all.insert(all.end(), fields.begin(), fields.end());
  write_fields(Level::Warn, target, *line, all);
}

}  // namespace orrvik_core::log
