// A diagnostic trace of the player bodies: with ORRVIK_TRACE_SERVER naming a file, one
// CSV row per body per tick, at most 20,000 rows, each flushed as it is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/base/poisonable.h"

namespace orrvik_server::trace {

/// The most rows a trace file receives (the header not counted).
inline constexpr std::uint64_t kMaxRows = 20'000;
/// The environment variable naming the trace file.
inline constexpr const char* kTraceVariable = "ORRVIK_TRACE_SERVER";

/// One body's state after one tick's step.
struct Row {
  std::uint64_t tick = 0;
  std::int32_t origin_x = 0, origin_y = 0, origin_z = 0;  // whole chunks
  float x = 0, y = 0, z = 0;                              // local position after the step
  float vx = 0, vy = 0, vz = 0;
  bool on_ground = false;
  float moved = 0;  // distance between the local positions before and after the step
  float walk_x = 0, walk_z = 0;
  bool jump = false;
  bool touched_absent = false;  // the step touched chunks that were not resident
  std::uint64_t chunks_cached = 0;
};

/// An open trace file. Errors of writing are dropped: the trace never stops the server.
class Trace {
 public:
  /// A trace over the file ORRVIK_TRACE_SERVER names (created or truncated, mode 0666
  /// before the umask), with its header buffered; none, without a message, when the
  /// variable is unset or the file cannot be created.
  static std::optional<Trace> from_environment();
  /// As `from_environment` for the file at `path`.
  static std::optional<Trace> open(const std::string& path);

  Trace(Trace&& other) noexcept;
  Trace& operator=(Trace&&) = delete;
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;
  ~Trace();

  /// Appends one row and flushes, until kMaxRows rows were asked for.
  void tick(const Row& row);

 private:
  struct Writer {
    int fd = -1;
    std::string buffer;  // what the next flush writes
  };
  explicit Trace(int fd);

  orrvik_core::Poisonable<Writer> writer_;
  std::atomic<std::uint64_t> rows_{0};
};

}  // namespace orrvik_server::trace
