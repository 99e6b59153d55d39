// The client's log file and the printing of a failed run.
#include <fmt/format.h>

#include <system_error>

#include "client/shell/entry.h"
#include "core/base/log.h"
#include "core/base/log_file.h"

namespace client {

void print_failure(std::FILE* out, const orrvik_core::Error& error) {
  fmt::print(out, "orrvik client: {}\n", error.message());
  for (const auto* cause = error.source(); cause != nullptr; cause = cause->source())
    fmt::print(out, "  caused by: {}\n", cause->message());
}

void start_logging(const std::filesystem::path& dir, std::uint64_t cap) {
  namespace log = orrvik_core::log;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    log::init(log::Output::Stdout);
    return;
  }
  const auto current = dir / "client.log";
  bool append = false;
  if (const auto size = std::filesystem::file_size(current, ec); !ec && size > 0) {
    std::filesystem::rename(current, dir / "client.1.log", ec);
    // The old log stays whole rather than being emptied when it cannot be moved aside.
    append = static_cast<bool>(ec);
  }
  if (!log::init_with_capped_file(current, append, cap)) log::init(log::Output::Stdout);
}

}  // namespace client
