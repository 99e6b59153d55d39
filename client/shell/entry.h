// The `client` program's entry: the process-wide log (standard error and `client.log` in
// the default data folder, the previous run's kept as `client.1.log`), the launcher's one
// chance to take the process over, the run, and the exit status with the failure's causes
// printed. Also the crash hook that appends a record of every panic to `crash.log`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "core/base/error.h"

namespace client {

/// The program: logging, the hand-over, `run`. Returns 0 when the run succeeded, 1 when it
/// failed (its error printed first). `args` is the command line, the program's name first:
/// "--help" (or "-h") prints `kUsage` and returns 0 before anything is created; any other
/// word is an error printed with the usage (status 2).
int main(std::span<char* const> args);

/// What `client --help` prints: the program takes no options, its settings are files.
inline constexpr std::string_view kUsage =
    "usage: client [--help]\n"
    "\n"
    "The Orrvik desktop game. It takes no options; it reads its settings from files:\n"
    "  client.toml     settings: the server to join or \"embedded\", `menu`, `world_path`,\n"
    "                  `mods_path`, `data_path`, view distances, volumes\n"
    "  bindings.toml   key bindings\n"
    "Both lie beside the program or in the working folder (in the data folder for an\n"
    "installed client). The data folder is `data_path`, else $XDG_DATA_HOME/orrvik, else\n"
    "~/.local/share/orrvik; it holds identity.key (the player's key), known-hosts (the\n"
    "servers' pinned certificates), worlds.toml, mods.toml and the content cache (content/).\n"
    "client.log, client.1.log (the run before) and crash.log stay in the default data\n"
    "folder.\n"
    "\n"
    "Controls (the defaults; F1 shows and changes them, saved in bindings.toml):\n"
    "  W A S D walk, Space jump, Left Shift sneak, Left Ctrl sprint, N fly (operators)\n"
    "  left mouse dig, right mouse place or use, R next tool, F swap with the off-hand,\n"
    "  1-9 or the wheel pick a hotbar slot\n"
    "  Esc pause menu and free the mouse (again: resume), F1 settings, T chat\n"
    "  F5 or L lighting, K shadows, F6 or V third person, F4 chunk borders\n"
    "  [ and ] (or Page Down and Page Up) wind the sky back and on, \\ or Home back to\n"
    "  the server's hour; F7 teleport home, F8 far, F9 lay out every block (debug)\n"
    "A click into the world takes the mouse back after the window lost it.\n"
    "\n"
    "Environment: SPDLOG_LEVEL sets the log level (default info); NO_COLOR turns colours off.\n";

/// Writes "orrvik client: {}" with `error`'s text, then "  caused by: {}" per source, each
/// on its own line, to `out`.
void print_failure(std::FILE* out, const orrvik_core::Error& error);

/// The most bytes one run writes to `client.log` (the previous run's is kept beside it).
inline constexpr std::uint64_t kClientLogCap = std::uint64_t{64} << 20;

/// In the default data folder `dir` (created when missing): a non-empty `client.log`
/// becomes `client.1.log`; then logging starts in file mode on a fresh `client.log`, or
/// on the old one appended to when it could not be moved aside, or in console mode (to
/// standard output) when no file can be opened. The file takes at most `cap` bytes in this
/// run, then says so once and later lines go to standard error only. The first set-up of
/// the process wins.
void start_logging(const std::filesystem::path& dir, std::uint64_t cap = kClientLogCap);

/// The crash record of one panic, ending in a blank line.
std::string crash_record(std::string_view message, const std::source_location& location,
                         std::uint64_t unix_seconds, std::string_view backtrace);

/// Installs the process-wide panic hook that runs the hook it replaces, then appends the
/// panic's crash record to the file at `path` (created when missing). A record that
/// cannot be written is lost silently.
void log_panics_to(const std::filesystem::path& path);

}  // namespace client
