// The installed client and its launcher: a client started directly from root/"current"
// gives its process over to the launcher beside it, and a client the launcher started
// records, once per process, that this start got as far as a presented frame (the count
// `failed_starts` in root/"install.json" set to 0). A client that is not installed does
// neither.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace client::handover {

/// Set (non-empty) by the launcher when it starts the client.
inline constexpr const char* kLaunchedVar = "ORRVIK_LAUNCHED";
/// Set to "1" by the hand-over for the launcher; while set, the client does not hand over.
inline constexpr const char* kHandedOverVar = "ORRVIK_HANDED_OVER";
/// The installation's record, and the file its rewrite goes through.
inline constexpr std::string_view kInstallFile = "install.json";
inline constexpr std::string_view kStartedFile = "install.json.started";

/// At program start: when this client is installed and was neither started by the
/// launcher nor handed over already, replaces the process by the first launcher candidate
/// that is a regular file, with the arguments "--" and the client's own, and
/// ORRVIK_HANDED_OVER=1. Returns when it does not apply, when there is no launcher (a
/// warning) or when the replacement fails (a warning with `launcher` and `err`).
void hand_over_if_installed();

/// Where the launcher may lie, in order of preference: "orrvik.exe" on Windows; elsewhere
/// "Orrvik.app/Contents/MacOS/orrvik", then "orrvik".
std::vector<std::filesystem::path> launcher_candidates(const std::filesystem::path& root,
                                                       bool windows);

/// After a presented frame: the first call in the process, for an installed client the
/// launcher started, runs `clear_failed_starts` on its root and logs a warning with `err`
/// when that fails. Later calls do nothing.
void report_started();

/// Rewrites root/"install.json" with `failed_starts` 0 through "install.json.started",
/// when `cleared_failed_starts` calls for it; a file that cannot be read is left alone.
/// Errors: the operating system's error of the write or the rename.
[[nodiscard]] std::expected<void, std::error_code> clear_failed_starts(
    const std::filesystem::path& root);

/// The rewritten record when `bytes` are a JSON object whose `failed_starts` is anything
/// but the unsigned integer 0: that member set to 0, written with two spaces per level,
/// one member per line, keys in byte order, no final newline. None otherwise.
std::optional<std::string> cleared_failed_starts(std::string_view bytes);

}  // namespace client::handover
