// The body trace file.
#include "server/tick/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/base/log.h"

namespace orrvik_server::trace {

namespace {

constexpr std::size_t kBufferBytes = 8192;
// The 17 names must stay in step with the format string and arguments in `Trace::tick`, as nothing
// checks one against the other.
constexpr std::string_view kHeader =
    "tick,origin_x,origin_y,origin_z,x,y,z,vx,vy,vz,on_ground,moved,walk_x,walk_z,jump,"
    "touched_absent,chunks_cached\n";

// Writes all of `bytes`; errors are dropped.
void write_all(int fd, std::string_view bytes) {
  // A write may accept part of the bytes: if 60 of 100 are taken, the next round sends the
  // remaining 40. An interrupted call is repeated, while any other error, or a write of nothing,
  // gives up on the rest.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Trace> Trace::from_environment() {
  const char* path = std::getenv(kTraceVariable);
  // A variable that is set but empty also turns tracing off, through the check for an empty path
  // in `open`.
  if (path == nullptr) return std::nullopt;
  return open(path);
}

std::optional<Trace> Trace::open(const std::string& path) {
  if (path.empty()) return std::nullopt;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::nullopt;
  // From here the object owns the descriptor, and returning it moves that ownership into the
  // optional.
  Trace trace(fd);
  orrvik_core::log::info(orrvik_core::log::Target{"orrvik_server::trace"},
                         "tracing the server's player bodies per tick", {{"path", path}});
  return trace;
}

Trace::Trace(int fd) {
  auto writer = writer_.lock_even_poisoned();
  writer->fd = fd;
  writer->buffer.reserve(kBufferBytes);
  // The header waits in the buffer and goes out in front of the first row, or from the destructor
  // if no row comes.
  writer->buffer.assign(kHeader);
}

Trace::Trace(Trace&& other) noexcept {
  auto mine = writer_.lock_even_poisoned();
  auto theirs = other.writer_.lock_even_poisoned();
  // Leaves -1 behind, which the destructor takes as nothing to close. Otherwise the descriptor
  // would be closed twice.
  mine->fd = std::exchange(theirs->fd, -1);
  mine->buffer = std::move(theirs->buffer);
  rows_.store(other.rows_.load());
}

Trace::~Trace() {
  auto writer = writer_.lock_even_poisoned();
  if (writer->fd < 0) return;
  write_all(writer->fd, writer->buffer);  // the header of a trace that saw no row
  ::close(writer->fd);
}

void Trace::tick(const Row& row) {
  // Counts requests and not rows written: the calls that see 0 to 19,999 go on, and later ones
  // return before taking the lock. A row dropped below has used up its number as well.
  if (rows_.fetch_add(1) >= kMaxRows) return;
  auto writer = writer_.lock();
  if (!writer) return;
  std::string& buffer = (*writer)->buffer;
  fmt::format_to(std::back_inserter(buffer),
                 "{},{},{},{},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{:.4f},{},{:.4f},{:.3f},{:.3f},{},"
                 "{},{}\n",
                 row.tick, row.origin_x, row.origin_y, row.origin_z, row.x, row.y, row.z, row.vx,
                 row.vy, row.vz, row.on_ground ? 1 : 0, row.moved, row.walk_x, row.walk_z,
                 row.jump ? 1 : 0, row.touched_absent ? 1 : 0, row.chunks_cached);
  write_all((*writer)->fd, buffer);
  // Cleared whether or not the write succeeded, so a failed row is not tried again and the buffer
  // does not grow.
  buffer.clear();
}

}  // namespace orrvik_server::trace
