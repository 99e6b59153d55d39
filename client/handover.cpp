/*
 * Two paths meet here, steered by two environment variables. At start, `hand_over_if_installed`
 * looks for a launcher, builds an argument list and an environment for it, and replaces the
 * process image; if it returns at all, the client simply goes on starting. After a presented
 * frame, `report_started` goes through `clear_failed_starts`, which reads the install record, lets
 * `cleared_failed_starts` decide on the new text, and swaps it in by writing a second file and
 * renaming it. Failures on either path end in a warning, not in an exit.
 */
#include "client/handover.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "client/update/install_root.h"
#include "core/base/fileio.h"
#include "core/base/log.h"

extern char** environ;

namespace client::handover {

namespace fs = std::filesystem;
namespace log = orrvik_core::log;

namespace {

constexpr log::Target kTarget{"client::handover"};

/// Whether an environment variable is present with a non-empty value.
bool is_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

// Reads `errno`, so it has to run before any other call that may overwrite it.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

/// The client's own arguments after its program name, as the system holds them (bytes
/// that are not UTF-8 included).
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  const auto text = orrvik_core::fileio::read_text("/proc/self/cmdline");
  if (!text) return out;
  std::size_t start = 0;
  bool first = true;
  // Each argument ends in a NUL, so an empty one survives: "a\0\0b\0" skips "a" as the program
  // name, then yields "" and "b".
  while (start < text->size()) {
    std::size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    if (!first) out.emplace_back(*text, start, end - start);
    first = false;
    start = end + 1;
  }
  return out;
}

/// Writes `bytes` to `path`, creating or replacing it, and flushes them to the disk.
std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(last_error());
  std::size_t done = 0;
  // A write may take only part of the bytes, so the loop goes on from `done`; an interrupted call
  // is tried again.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because `close` may set `errno` itself.
      const auto error = last_error();
      ::close(fd);
      return std::unexpected(error);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must be on the disk before the caller renames the file over the old record.
  if (::fsync(fd) != 0) {
    const auto error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  if (::close(fd) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

std::vector<fs::path> launcher_candidates(const fs::path& root, bool windows) {
  if (windows) return {root / "orrvik.exe"};
  return {root / "Orrvik.app/Contents/MacOS" / "orrvik", root / "orrvik"};
}

void hand_over_if_installed() {
  const auto root = update::install_root();
  if (is_set(kLaunchedVar) || !root || is_set(kHandedOverVar)) return;
  std::optional<fs::path> launcher;
  for (const auto& candidate : launcher_candidates(*root, /*windows=*/false)) {
    std::error_code ec;
    // With `ec` passed, a missing candidate gives false instead of an exception.
    if (fs::is_regular_file(candidate, ec)) {  // follows a symbolic link
      launcher = candidate;
      break;
    }
  }
  if (!launcher) {
    log::warn(kTarget, "no launcher beside this install; starting without it");
    return;
  }

  std::vector<std::string> arguments = {launcher->string(), "--"};
  for (auto& argument : own_arguments()) arguments.push_back(std::move(argument));
  // These pointers lead into the strings of `arguments`, which must not change from here until the
  // `execve`.
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const std::string handed_over = std::string(kHandedOverVar) + "=1";
  // The "=" keeps variables whose names merely begin the same way. An entry set to nothing counts
  // as unset above, so one may be present; it is dropped to leave a single definition.
  const std::string prefix = std::string(kHandedOverVar) + "=";
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) envp.push_back(*entry);
  }
  envp.push_back(const_cast<char*>(handed_over.c_str()));
  envp.push_back(nullptr);

  std::fflush(nullptr);  // what was written so far belongs to this program, not the launcher
  ::execve(launcher->c_str(), argv.data(), envp.data());
  // Reached only on failure, since a successful `execve` does not return.
  const std::error_code error = last_error();
  log::warn(kTarget, "could not hand over to the launcher; starting without it",
            {{"launcher", launcher->string()}, {"err", error.message()}});
}

void report_started() {
  static std::once_flag once;
  // The flag is spent even when the conditions fail or the write goes wrong, so nothing is
  // retried.
  std::call_once(once, [] {
    const auto root = update::install_root();
    if (!root || !is_set(kLaunchedVar)) return;
    const auto cleared = clear_failed_starts(*root);
    if (!cleared) {
      log::warn(kTarget, "could not record a clean start in install.json",
                {{"err", cleared.error().message()}});
    }
  });
}

std::expected<void, std::error_code> clear_failed_starts(const fs::path& root) {
  const auto text = orrvik_core::fileio::read_text(root / kInstallFile);
  if (!text) return {};
  const auto rewritten = cleared_failed_starts(*text);
  if (!rewritten) return {};
  // Being in the same directory lets the rename replace the record in one step: a reader finds the
  // old text or the new, not half of one.
  const fs::path started = root / kStartedFile;
  if (auto written = write_file(started, *rewritten); !written) return written;
  if (::rename(started.c_str(), (root / kInstallFile).c_str()) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::optional<std::string> cleared_failed_starts(std::string_view bytes) {
  // Malformed text yields a discarded value, which is not an object and so ends at the next check.
  auto record = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!record.is_object()) return std::nullopt;
  const auto found = record.find("failed_starts");
  if (found == record.end()) return std::nullopt;
  // The type is tested first because `get` would throw on a string. A count of 3 is rewritten, as
  // is 0.0; a plain 0 spares the disk a write.
  if (found->is_number_unsigned() && found->get<std::uint64_t>() == 0) return std::nullopt;
  *found = 0u;
  // Objects keep their keys sorted by byte; the parser has already refused text that is
  // not UTF-8, so writing cannot fail.
  return record.dump(2);
}

}  // namespace client::handover
