/*
 * Decides at which path a client file is read and written, and brings older files to that path
 * while nothing is there yet. settings_file_for does most of the work: with an install root it
 * answers with a path under data_dir(), filled from a version folder if need be; without one it
 * hands the name to resolve_install_path_for. adopt_former_data_dir acts only while the new folder
 * is absent, so it has to run before anything creates that folder. Nothing is cached between
 * calls, so each answer reflects the file system at that moment.
 */
#include "client/config/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "client/update/install_root.h"
#include "core/base/log.h"
#include "core/base/fileio.h"
#include "core/base/unicode.h"

namespace client::config {
namespace {

namespace log = orrvik_core::log;
using orrvik_core::unicode::display_path;

constexpr log::Target kLog{"client::config"};

/// Whether the file system can look `path` up (links followed), whatever it names.
bool present(const std::filesystem::path& path) {
  // With an error code the lookup does not throw; a path that cannot be examined, for instance
  // behind a folder without access, counts as absent.
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

/// Creates `dir` with its missing ancestors; a failure shows later, where the folder is
/// used.
void create_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
}

/// Copies `from` to `to` through a temporary file, so a crash never leaves a partial
/// settings file that would stop every later start.
std::error_code copy_settings(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The whole text is read before the target is touched, so a failed read leaves `to` as it was.
  auto text = orrvik_core::fileio::read_text(from);
  if (!text) return text.error();
  if (auto written = orrvik_core::fileio::replace_file(to, *text); !written) {
    return written.error().code;
  }
  return {};
}

}  // namespace

std::filesystem::path data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty value is not an absolute path, so it falls through to HOME just as an unset one does.
  if (xdg != nullptr && std::filesystem::path(xdg).is_absolute()) {
    return std::filesystem::path(xdg) / kDataDirName;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr) return kHomelessDataDirName;
  return std::filesystem::path(home) / ".local/share" / kDataDirName;
}

std::optional<std::filesystem::path> adopt_former_data_dir(const std::filesystem::path& dir) {
  if (present(dir)) return std::nullopt;
  const std::filesystem::path name = dir.filename();
  const char* former_name = nullptr;
  if (name == kHomelessDataDirName) {
    former_name = kFormerHomelessDataDirName;
  } else if (name == kDataDirName) {
    former_name = kFormerDataDirName;
  } else {
    return std::nullopt;  // another name, a path ending in a separator, "." or ".."
  }
  std::filesystem::path former = dir;
  // Only the last component changes: for /home/u/.local/share/orrvik the folder looked for is
  // /home/u/.local/share/orrvek.
  former.replace_filename(former_name);
  std::error_code ec;
  if (!std::filesystem::is_directory(former, ec)) return std::nullopt;
  if (dir.has_parent_path()) create_folders(dir.parent_path());
  if (std::filesystem::rename(former, dir, ec); ec) {
    log::warn(kLog, "could not carry the old data directory across",
              {{"from", display_path(former)}, {"to", display_path(dir)}, {"err", ec.message()}});
    return std::nullopt;
  }
  return former;
}

std::optional<std::filesystem::path> installed_settings(
    const std::filesystem::path& root, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& exists) {
  for (const char* version : {update::kCurrentDir, update::kPreviousDir}) {
    std::filesystem::path candidate = root / version / name;
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path settings_file(std::string_view name) {
  return settings_file_for(name, update::current_executable());
}

std::filesystem::path settings_file_for(std::string_view name,
                                        const std::optional<std::filesystem::path>& executable) {
  const auto root = update::install_root_of(executable);
  if (!root) return resolve_install_path_for(name, executable);
  std::filesystem::path target = data_dir() / name;
  // A file already in the data folder wins, so the copy below never overwrites settings changed
  // there since.
  if (present(target)) return target;
  const auto found =
      installed_settings(*root, name, [](const std::filesystem::path& p) { return present(p); });
  // The path is returned although no file exists there, so callers must cope with a missing file.
  if (!found) return target;
  create_folders(target.parent_path());
  // The source stays in the install. After a failed copy the target is still absent, so the next
  // call tries again.
  if (const std::error_code ec = copy_settings(*found, target)) {
    log::warn(
        kLog, "could not move settings out of the install; starting from the defaults",
        {{"from", display_path(*found)}, {"to", display_path(target)}, {"err", ec.message()}});
  } else {
    log::info(kLog, "settings moved out of the install, where an update would reset them",
              {{"from", display_path(*found)}, {"to", display_path(target)}});
  }
  return target;
}

std::filesystem::path resolve_install_path(const std::filesystem::path& path) {
  return resolve_install_path_for(path, update::current_executable());
}

std::filesystem::path resolve_install_path_for(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& executable) {
  std::error_code ec;
  const std::filesystem::path working = std::filesystem::current_path(ec);
  if (ec) return path;
  if (path.is_absolute()) return path;
  // An executable given as a bare file name has no parent path and leaves only the working folder.
  if (executable && executable->has_parent_path()) {
    std::filesystem::path beside = executable->parent_path() / path;
    if (present(beside)) return beside;
  }
  return working / path;
}

}  // namespace client::config
