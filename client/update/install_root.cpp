/*
 * Finds the installation root by resolving /proc/self/exe and accepting only an executable that
 * sits directly in a folder named "current": /opt/orrvik/current/client gives /opt/orrvik, while
 * /usr/bin/client gives none, as does a link that cannot be read.
 */
#include "client/update/install_root.h"

#include <system_error>

namespace client::update {

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> install_root() {
  return install_root_of(current_executable());
}

std::optional<std::filesystem::path> install_root_of(
    const std::optional<std::filesystem::path>& executable) {
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  const std::filesystem::path folder = executable->parent_path();
  if (folder.filename() != kCurrentDir || !folder.has_parent_path()) return std::nullopt;
  return folder.parent_path();
}

}  // namespace client::update
