// The installation root: an installed client runs from root/"current"/, with the version
// before it in root/"previous"/. The updater, the settings and the front menu look here.
#pragma once

#include <filesystem>
#include <optional>

namespace client::update {

/// The folder of the running version inside an installation root.
inline constexpr const char* kCurrentDir = "current";
/// The folder of the version before it.
inline constexpr const char* kPreviousDir = "previous";

/// The path of the running executable; none when the system does not give it.
std::optional<std::filesystem::path> current_executable();

/// The installation root of the running executable: `install_root_of` of
/// `current_executable`.
std::optional<std::filesystem::path> install_root();

/// The parent of the folder holding `executable` when that folder is named exactly
/// "current"; none when there is no executable path, when its folder has another name or
/// when that folder has no parent.
std::optional<std::filesystem::path> install_root_of(
    const std::optional<std::filesystem::path>& executable);

}  // namespace client::update
