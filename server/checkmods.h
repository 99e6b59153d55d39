// The offline mod check: loads a directory of mods the way a live server would, closes
// their registration window and runs one tick in a VM of their own, and reports every mod
// a live server would silently disable. It opens no world and writes nothing.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace orrvik_server::checkmods {

/// What the check found, each list in the order the check met its entries.
struct CheckReport {
  std::vector<std::string> stood_aside;  // "`{reference}` stood aside for `{replacement}`"
  std::vector<std::string> loaded;       // "{id} {version}", in load order
  // (who, why); a script error's own text follows `why` on a line of its own, indented
  std::vector<std::pair<std::string, std::string>> failed;
  std::vector<std::string> blocks;                          // registered block ids, by material id
  std::vector<std::string> warnings;
};

/// Checks the mods under `dir` (each in a subdirectory of its own). Writes nothing; the
/// mod host's and the mods' log events still go to the log.
/// Errors (a message): nothing at `dir` ("no such directory: `{}`"), not a directory
/// ("`{}` is not a directory"), or the mod host's error with its causes, each on a line
/// of its own after "  caused by: ".
[[nodiscard]] std::expected<CheckReport, std::string> check(const std::filesystem::path& dir);

/// Prints the report of the check of `dir`: the listing to `out`, the failures to `err`.
/// Answers true when the program must fail (some mod failed), false when it printed "OK".
bool report_and_code(const std::filesystem::path& dir, const CheckReport& report,
                     std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace orrvik_server::checkmods
