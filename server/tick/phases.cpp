// Tick timing: laps, parts, counts and database time, the ledger and its two texts.
#include "server/tick/phases.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace orrvik_server::sim {

namespace {

// Each Duration here keeps its nanos below this figure, with the rest in secs; the carry in
// checked_add and the borrow in saturating_sub both rely on that.
constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
// The ledger files database time among a phase's parts under this name, so a part recorded with
// the same name would be summed into it.
constexpr std::string_view kSqlitePart = "sqlite";
// A phase or part below this mean is left out of the minute line.
constexpr Duration kLineFloor{0, 5'000};
// A lap below this is left out of the over-budget report, a part below kPartFloor.
constexpr std::uint64_t kReportLapMicros = 500;
// Also the floor for a phase's database total in the report.
constexpr Duration kPartFloor{0, 50'000};
// A database call of at least 5 ms is listed by its label as well as counted in its phase's total.
constexpr Duration kSlowCall{0, 5'000'000};

// Answers nothing when the seconds overflow. For example, 1 s 600 ms plus 2 s 500 ms gives 1100 ms
// of nanos, which carries to 4 s 100 ms.
std::optional<Duration> checked_add(Duration a, Duration b) {
  std::uint64_t secs = 0;
  if (__builtin_add_overflow(a.secs, b.secs, &secs)) return std::nullopt;
  std::uint32_t nanos = a.nanos + b.nanos;  // both below 10^9: no wrap in 32 bits
  if (nanos >= kNanosPerSec) {
    nanos -= kNanosPerSec;
    // The carry is checked on its own, since it can overflow seconds whose sum just fitted.
    if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) return std::nullopt;
  }
  return Duration{secs, nanos};
}

Duration saturating_sub(Duration a, Duration b) {
  if (a <= b) return {};
  if (a.nanos >= b.nanos) return {a.secs - b.secs, a.nanos - b.nanos};
  return {a.secs - b.secs - 1, a.nanos + kNanosPerSec - b.nanos};
}

Duration elapsed_between(Clock::time_point from, Clock::time_point to) {
  return Duration::from_chrono(to - from);
}

// A full 64-bit count of seconds times 10^9 does not fit in 64 bits, hence the wider type.
unsigned __int128 total_nanos(Duration d) {
  return static_cast<unsigned __int128>(d.secs) * kNanosPerSec + d.nanos;
}

// total / divisor, clamped to what u64 nanoseconds hold.
Duration mean_of(Duration total, std::uint64_t divisor) {
  // A ledger that has no ticks yet gets a mean of zero here, not a division by zero.
  if (divisor == 0) return {};
  const unsigned __int128 mean = total_nanos(total) / divisor;
  const std::uint64_t ns = mean > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(mean);
  return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
}

double millis(Duration d) {
  return (static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9) * 1000.0;
}
std::string ms2(Duration d) { return fmt::format("{:.2f}ms", millis(d)); }
std::string ms1(Duration d) { return fmt::format("{:.1f}ms", millis(d)); }

// Rounds down, so a lap of 499,999 ns counts as 499 and stays under kReportLapMicros.
std::uint64_t whole_micros(Duration d) {
  const unsigned __int128 micros = total_nanos(d) / 1000;
  return micros > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(micros);
}

// Appends "a, b, c" of the texts `format` makes of the items that pass `keep`.
template <class Range, class Keep, class Format>
std::string joined(const Range& items, Keep keep, Format format) {
  std::string out;
  for (const auto& item : items) {
    if (!keep(item)) continue;
    // Testing the output, not the item's position, keeps rejected items at the front from leaving
    // a stray separator.
    if (!out.empty()) out += ", ";
    out += format(item);
  }
  return out;
}

std::string join_sections(std::span<const std::string> sections) {
  std::string out;
  for (const std::string& section : sections) {
    if (section.empty()) continue;
    if (!out.empty()) out += "; ";
    out += section;
  }
  return out;
}

// Builds texts such as "light 3.2ms (relight 2.1ms; 4 arrived)"; the brackets go when every
// section is empty.
std::string named(std::string_view name, const std::string& figure,
                  std::span<const std::string> sections) {
  const std::string inner = join_sections(sections);
  if (inner.empty()) return fmt::format("{} {}", name, figure);
  return fmt::format("{} {} ({})", name, figure, inner);
}

}  // namespace

// Throws on overflow, so a running total never wraps to a small figure unnoticed.
Duration add_durations(Duration a, Duration b) {
  if (auto sum = checked_add(a, b)) return *sum;
  throw std::overflow_error("overflow when adding durations");
}

// ---- Phases ----

Phases Phases::start(Clock::time_point now) {
  Phases phases;
  // The fifteen laps of a tick fit in this reserve, and reset() clears the vectors without giving
  // up their capacity.
  phases.laps.reserve(16);
  phases.parts.reserve(16);
  phases.counts.reserve(16);
  phases.sql.reserve(8);
  phases.slow_sql.reserve(8);
  phases.started = now;
  phases.marked = now;
  return phases;
}

void Phases::reset(Clock::time_point now) {
  // Both marks take the same instant, so that the first lap starts where the tick does.
  started = now;
  marked = now;
  laps.clear();
  parts.clear();
  counts.clear();
  sql.clear();
  slow_sql.clear();
  wal_bytes.reset();
}

// Each lap begins where the previous one ended, so the laps lie end to end from `started`;
// attribute_sql relies on this. The name is kept as a view, so its text must outlive the record,
// as a literal does.
void Phases::lap(std::string_view name, Clock::time_point now) {
  laps.push_back({name, elapsed_between(marked, now)});
  marked = now;
}

// Repeated additions merge: the light phase adds "relight" once per domain, and 2 ms and 3 ms
// become one record of 5 ms. The in_report of the first addition stands.
void Phases::add_part(std::string_view phase, std::string_view part, Duration took,
                      bool in_report) {
  for (PartRecord& record : parts) {
    if (record.phase == phase && record.part == part) {
      record.took = add_durations(record.took, took);
      return;
    }
  }
  parts.push_back({took, phase, part, in_report});
}

void Phases::add_count(std::string_view phase, std::string_view name, std::uint64_t n) {
  for (Count& count : counts) {
    if (count.phase == phase && count.name == name) {
      count.value += n;
      return;
    }
  }
  counts.push_back({phase, name, n});
}

// Needs the laps to be taken already, as it places each call by its start. With laps of 2 ms and 3
// ms, a call starting at 4 ms passes the running sum 2 and stops at 5, the second lap. The whole
// call is charged there, even if it runs on into the next.
void Phases::attribute_sql(std::span<const sqlclock::Call> calls) {
  for (const sqlclock::Call& call : calls) {
    const Duration offset = elapsed_between(started, call.started);
    // Used when the call starts after the last lap ended. The report goes lap by lap, so time
    // under "unmarked" is not shown there.
    std::string_view phase = laps.empty() ? std::string_view("unmarked") : laps.back().name;
    Duration running;
    for (const Lap& lap : laps) {
      running = add_durations(running, lap.took);
      // Strictly greater, so a call starting exactly on a boundary belongs to the lap that begins
      // there.
      if (running > offset) {
        phase = lap.name;
        break;
      }
    }
    const Duration took = Duration::from_chrono(call.took);
    auto total = std::ranges::find(sql, phase, &SqlTotal::phase);
    if (total == sql.end()) {
      sql.push_back({took, phase, 1});
    } else {
      total->took = add_durations(total->took, took);
      total->calls += 1;
    }
    if (took >= kSlowCall) slow_sql.push_back({phase, call.name, took});
  }
}

std::string Phases::report(Clock::time_point now) const {
  std::vector<const Lap*> shown;
  for (const Lap& lap : laps)
    if (whole_micros(lap.took) >= kReportLapMicros) shown.push_back(&lap);
  // Ties keep the laps' order (std::sort with a position tie-break: std::stable_sort's
  // buffer is deprecated under one of our compilers).
  std::ranges::sort(shown, [](const Lap* a, const Lap* b) {
    // The pointers all point into `laps`, so comparing them compares positions.
    return a->took != b->took ? a->took > b->took : std::less<const Lap*>{}(a, b);
  });

  std::string body;
  for (const Lap* lap : shown) {
    std::string sections[3];
    sections[0] = joined(
        parts,
        [&](const PartRecord& p) { return p.phase == lap->name && p.in_report && p.took >= kPartFloor; },
        [](const PartRecord& p) { return fmt::format("{} {}", p.part, ms1(p.took)); });
    // Counts have no floor: even a zero is shown if it was recorded.
    sections[1] = joined(
        counts, [&](const Count& c) { return c.phase == lap->name; },
        [](const Count& c) { return fmt::format("{} {}", c.value, c.name); });
    const auto total = std::ranges::find(sql, lap->name, &SqlTotal::phase);
    // One slow call alone lifts the total over this floor, so nesting the slow list inside hides
    // none for a lap that is shown.
    if (total != sql.end() && total->took >= kPartFloor) {
      std::string& db = sections[2];
      db = fmt::format("sqlite {} in {} call{}", ms1(total->took), total->calls,
                       total->calls == 1 ? "" : "s");
      const std::string slow = joined(
          slow_sql, [&](const SlowSql& s) { return s.phase == lap->name; },
          [](const SlowSql& s) { return fmt::format("{} {}", s.label, ms1(s.took)); });
      if (!slow.empty()) {
        db += ": " + slow;
        if (wal_bytes)
          db += fmt::format(", WAL {:.1f} MiB", static_cast<double>(*wal_bytes) / 1048576.0);
      }
    }
    if (!body.empty()) body += ", ";
    body += named(lap->name, ms1(lap->took), sections);
  }
  if (body.empty()) body = "nothing over 0.5ms";
  // The total runs from `started` to `now`, so it also covers laps left out of the body and time
  // after the last lap.
  return fmt::format("{} total: {}", ms1(elapsed_between(started, now)), body);
}

// ---- PhaseLedger ----

void PhaseLedger::add(const Phases& tick) {
  ticks += 1;
  // An empty part name marks the time of a whole lap; tick_mean() and line() pick out phases by
  // it.
  for (const Lap& lap : tick.laps) add_time(lap.name, "", lap.took);
  for (const PartRecord& part : tick.parts) add_time(part.phase, part.part, part.took);
  for (const SqlTotal& total : tick.sql) add_time(total.phase, kSqlitePart, total.took);
  for (const Count& count : tick.counts) {
    Sum& entry = counts[{count.phase, count.name}];
    entry.sum += count.value;
    // add_count leaves one record per phase and name in a tick, so this counts the ticks that
    // recorded it.
    entry.additions += 1;
  }
}

void PhaseLedger::add_time(std::string_view phase, std::string_view part, Duration took) {
  Time& entry = times[{phase, part}];
  entry.total = add_durations(entry.total, took);
  entry.additions += 1;
}

// Divides by all ticks, not just those that had the part: 20 ms gathered in 2 of 10 ticks is a
// mean of 2 ms. An unknown part gives zero.
Duration PhaseLedger::part_mean(std::string_view phase, std::string_view part) const {
  const auto entry = times.find({phase, part});
  if (entry == times.end()) return {};
  return mean_of(entry->second.total, ticks);
}

Duration PhaseLedger::tick_mean() const {
  Duration sum;
  for (const auto& [key, entry] : times) {
    // Parts and database time lie within the laps, so adding them too would count them twice.
    if (!key.second.empty()) continue;
    const auto next = checked_add(sum, entry.total);
    if (!next) throw std::overflow_error("overflow in iter::sum over durations");
    sum = *next;
  }
  return mean_of(sum, ticks);
}

// Meant for an earlier copy of the same ledger; the subtractions stop at zero if `earlier` is
// ahead.
PhaseLedger PhaseLedger::since(const PhaseLedger& earlier) const {
  PhaseLedger gained;
  gained.ticks = ticks > earlier.ticks ? ticks - earlier.ticks : 0;
  for (const auto& [key, entry] : times) {
    const auto before = earlier.times.find(key);
    const Time old = before == earlier.times.end() ? Time{} : before->second;
    // Goes by additions, not time, so an entry that gained only zeros is kept and one that was not
    // touched is dropped.
    if (entry.additions <= old.additions) continue;
    gained.times[key] = {saturating_sub(entry.total, old.total), entry.additions - old.additions};
  }
  for (const auto& [key, entry] : counts) {
    const auto before = earlier.counts.find(key);
    const Sum old = before == earlier.counts.end() ? Sum{} : before->second;
    if (entry.additions <= old.additions) continue;
    gained.counts[key] = {entry.sum > old.sum ? entry.sum - old.sum : 0,
                          entry.additions - old.additions};
  }
  return gained;
}

std::string PhaseLedger::line() const {
  struct Candidate {
    std::string_view phase;
    Duration mean;
  };
  std::vector<Candidate> shown;
  for (const auto& [key, entry] : times) {
    if (!key.second.empty()) continue;
    const Duration mean = mean_of(entry.total, ticks);
    if (mean >= kLineFloor) shown.push_back({key.first, mean});
  }
  // Ties keep the phases' byte order, in which `times` listed them.
  std::ranges::sort(shown, [](const Candidate& a, const Candidate& b) {
    return a.mean != b.mean ? a.mean > b.mean : a.phase < b.phase;
  });

  std::string body;
  for (const Candidate& phase : shown) {
    std::string sections[3];
    sections[0] = joined(
        times,
        [&](const auto& item) {
          const auto& [key, entry] = item;
          // Database time is left out of the parts because it gets its own section below.
          return key.first == phase.phase && !key.second.empty() && key.second != kSqlitePart &&
                 mean_of(entry.total, ticks) >= kLineFloor;
        },
        [&](const auto& item) {
          return fmt::format("{} {}", item.first.second, ms2(mean_of(item.second.total, ticks)));
        });
    sections[1] = joined(
        counts, [&](const auto& item) { return item.first.first == phase.phase; },
        [](const auto& item) {
          const Sum& entry = item.second;
          // Unlike times, a count is averaged over the ticks that recorded it, rounded down: 30
          // arrivals in 3 of 100 ticks show as 10, not 0.
          const std::uint64_t mean = entry.additions == 0 ? 0 : entry.sum / entry.additions;
          return fmt::format("{} {}", mean, item.first.second);
        });
    const Duration db = part_mean(phase.phase, kSqlitePart);
    if (db >= kLineFloor) sections[2] = fmt::format("sqlite {}", ms2(db));
    if (!body.empty()) body += ", ";
    body += named(phase.phase, ms2(phase.mean), sections);
  }
  if (body.empty()) body = "nothing";
  // The leading mean includes phases under kLineFloor, so it can exceed the sum of those listed.
  return fmt::format("{} a tick over {} ticks: {}", ms2(tick_mean()), ticks, body);
}

}  // namespace orrvik_server::sim
