// The crash hook and its records.
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "client/shell/entry.h"
#include "client/update/update.h"
#include "core/base/panic.h"

namespace client {
namespace {

#if defined(__linux__)
constexpr std::string_view kOsName = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kOsName = "macos";
#else
constexpr std::string_view kOsName = "unknown";
#endif

#if defined(__x86_64__)
constexpr std::string_view kArchName = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArchName = "aarch64";
#else
constexpr std::string_view kArchName = "unknown";
#endif

/// The calling thread's stack, one frame a line, as glibc renders it.
std::string capture_backtrace() {
  // The array bounds the trace: backtrace fills it from the innermost call outwards, so a stack
  // deeper than 128 frames loses its outermost callers.
  void* frames[128];
  const int count = ::backtrace(frames, 128);
  // The names come as one malloc'd block holding both the pointers and the strings, so a single
  // free releases them. It is null when that allocation fails, and the loop then prints raw
  // addresses.
  std::unique_ptr<char*, decltype(&std::free)> names(::backtrace_symbols(frames, count),
                                                     &std::free);
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (names) {
      out += names.get()[i];
    } else {
      out += fmt::format("{}", frames[i]);
    }
    out += '\n';
  }
  return out;
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a huge
  // number; it is recorded as 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

/// Appends `text` whole: interrupted writes are retried, partial ones continued.
void append_to(const std::filesystem::path& path, std::string_view text) {
  // O_APPEND puts each write at the file's current end, so earlier records are kept.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a write of nothing, gives up and leaves what was already written in the
    // file.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string crash_record(std::string_view message, const std::source_location& location,
                         std::uint64_t unix_seconds, std::string_view backtrace) {
  std::string out = fmt::format("---- Orrvik {} on {} {} at unix {} ----\n{}\nat {}:{}:{}\n",
                                update::build_config().version, kOsName, kArchName, unix_seconds,
                                message, location.file_name(), location.line(), location.column());
  out += backtrace;
  // A backtrace of "a" becomes "a", a newline and a blank line. An empty one adds nothing here,
  // since the header already ends in a newline.
  if (!out.ends_with('\n')) out += '\n';
  out += '\n';
  return out;
}

void log_panics_to(const std::filesystem::path& path) {
  // The previous hook is held by the new one for the rest of the process.
  auto previous = std::make_shared<orrvik_core::panic::Hook>();
  *previous = orrvik_core::panic::set_hook([path, previous](const orrvik_core::panic::Info& info) {
    // The new hook is built before set_hook returns the old one, so both share a slot that is
    // filled afterwards. The slot may hold an empty hook, hence the test before the call.
    if (*previous) (*previous)(info);
    append_to(path, crash_record(info.message, info.location, unix_now(), capture_backtrace()));
  });
}

}  // namespace client
