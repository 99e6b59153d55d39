// The `server` program's command line: three modes (serve with a configuration file,
// check a directory of mods, start a new mod from the template), short help for -h
// and long help for --help. The parser stays in the .cpp file.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace server {

/// The program's version, shown by --version and logged at start.
inline constexpr std::string_view kVersion = "0.4.2";

/// The parsed command line, in the order of the help listing.
struct Cli {
  std::optional<std::filesystem::path> config;      // serve with this configuration file
  std::optional<std::filesystem::path> check_mods;  // check this directory of mods
  std::optional<std::string> create_mod;            // the new mod's id
  std::optional<std::filesystem::path> into;        // where the new mod goes
  std::optional<std::string> name;                  // the new mod's display name
  std::optional<std::string> license;               // its SPDX licence identifier
  std::optional<std::string> copyright;             // its copyright holder
};

/// The command line ends the program before any mode runs: help, version or a usage
/// error, with what to print and the exit status (0, or 2 for a usage error).
struct CliExit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

/// Parses the program's arguments (`args[0]` is the program name).
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace server
