// Repeated events told without flooding the log: the first of a subject is logged at once,
// later ones at most once per interval, each line then saying how many were held back
// since the line before (" ({n} more since the last report)"). Every event is still
// counted; only the lines are spared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/log.h"

namespace orrvik_core::log {

/// The runs of repeated events by subject. No lock of its own: its owner serialises access
/// (`RepeatedWarnings` is the locked form).
class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  /// Lines of one subject at most once per `every`.
  explicit Repeats(Clock::duration every) : every_(every) {}

  /// An event of `subject` described by `text` at `now`: the line to log, or nothing when
  /// the event is held back. A line is due for the subject's first event since its run
  /// began, once `every` has passed since its last line, or always when `always`; it is
  /// `text`, ending in " ({n} more since the last report)" when n events were held back.
  std::optional<std::string> note(std::string_view subject, std::string_view text,
                                  Clock::time_point now, bool always = false);

  /// Ends the run of `subject`: its next event is a first one again. Answers how many
  /// events the run had (0 when it had none).
  std::uint64_t end(std::string_view subject);

 private:
  /// One subject's events since its run began.
  struct Run {
    std::uint64_t events = 0;    // all of them
    std::uint64_t hidden = 0;    // since the last line
    Clock::time_point reported;  // when the last line was due
  };
  Clock::duration every_;
  std::map<std::string, Run, std::less<>> runs_;  // subjects with a run going
};

/// Warnings that several threads may repeat (one per client and event, say), logged
/// through one `Repeats` behind a lock: one line per interval and text, with its count.
class RepeatedWarnings {
 public:
  using Clock = Repeats::Clock;
  /// The least time between two lines of the same text.
  static constexpr std::chrono::seconds kEvery{10};

  /// Logs `text` with `fields` at warn level on `target` when a line is due (the text is
  /// the subject).
  void warn(Target target, std::string_view text, Fields fields = {},
            Clock::time_point now = Clock::now());
  void warn(std::string_view text, Fields fields = {}, Clock::time_point now = Clock::now()) {
    warn(kDefaultTarget, text, fields, now);
  }

  /// A warning a call of mod `mod_id` caused: logs `text`, followed by ": {detail}" when
  /// `detail` is not empty, at warn level on `target` with `mod_id` as its first field and
  /// then `fields`, when a line is due for this mod and `text` (the subject: `text` is a
  /// fixed engine text, `detail` may vary and quotes script text only through
  /// `quote_script_text`).
  void warn_for_mod(std::string_view mod_id, Target target, std::string_view text,
                    std::string_view detail = {}, Fields fields = {},
                    Clock::time_point now = Clock::now());

 private:
  std::mutex mutex_;
  Repeats repeats_{kEvery};  // guarded by mutex_
};

}  // namespace orrvik_core::log
