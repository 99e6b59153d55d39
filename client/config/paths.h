// Where the client keeps its files: the default data folder, the carry-over of a folder
// left under the former name, the settings files (moved out of an installation, which an
// update replaces) and paths configured relative to the program.
//
// None of these functions fails: a failed copy or move is logged (target
// "client::config") and the caller goes on with the path that was meant to hold the file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

namespace client::config {

/// The data folder's name below the user's data home.
inline constexpr const char* kDataDirName = "orrvik";
/// The data folder when there is no home folder, relative to the working folder.
inline constexpr const char* kHomelessDataDirName = "orrvik-data";
/// The former names of the two.
inline constexpr const char* kFormerDataDirName = "orrvek";
inline constexpr const char* kFormerHomelessDataDirName = "orrvek-data";

/// The default data folder: $XDG_DATA_HOME/orrvik when that variable holds an absolute
/// path, else $HOME/.local/share/orrvik (relative when HOME is empty), else the relative
/// "orrvik-data" when HOME is not set. Creates nothing.
std::filesystem::path data_dir();

/// When `dir` does not exist, its last component is "orrvik" or "orrvik-data" and a
/// folder of the former name ("orrvek", "orrvek-data") lies beside it, creates `dir`'s
/// parents and renames the former folder to `dir`. Returns the former folder's path when
/// it moved; none otherwise (a failed rename is logged and leaves it in place).
std::optional<std::filesystem::path> adopt_former_data_dir(const std::filesystem::path& dir);

/// Where the settings file `name` ("client.toml", "bindings.toml") is read and written:
/// for an installed client, the default data folder, after copying the file there from
/// root/"current" or root/"previous" when only those hold it; otherwise
/// `resolve_install_path` of the name.
std::filesystem::path settings_file(std::string_view name);
/// The same for the executable at `executable`.
std::filesystem::path settings_file_for(std::string_view name,
                                        const std::optional<std::filesystem::path>& executable);

/// The first of root/"current"/name and root/"previous"/name for which `exists` answers
/// true; none when neither does.
std::optional<std::filesystem::path> installed_settings(
    const std::filesystem::path& root, std::string_view name,
    const std::function<bool(const std::filesystem::path&)>& exists);

/// An absolute `path` unchanged; a relative one beside the executable when it exists
/// there, else against the working folder (unchanged when that is unknown).
std::filesystem::path resolve_install_path(const std::filesystem::path& path);
/// The same with the executable at `executable`.
std::filesystem::path resolve_install_path_for(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& executable);

}  // namespace client::config
