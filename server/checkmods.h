// The offline mod check: loads a directory of mods the way a live server would, closes
// their registration window and runs one tick in a VM of their own, looks for every file
// they name, loads their HUD scripts as a client does and runs their terrain generators on
// one chunk as a generation worker does, and reports every mod a live server would
// silently disable or serve broken. It opens no world and writes nothing.
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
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

/// The last line of a check that found no mod: it fails, as a gate that checked nothing.
inline constexpr std::string_view kNothingChecked =
    "FAILED — no mod found, so nothing was checked; point the check at the folder that holds "
    "the mods' folders";

/// Checks the mods under `dir` (each in a subdirectory of its own). Writes nothing; the
/// mod host's and the mods' log events still go to the log.
/// Errors (a message): nothing at `dir` ("no such directory: `{}`"), not a directory
/// ("`{}` is not a directory"), or the mod host's error with its causes, each on a line
/// of its own after "  caused by: ".
[[nodiscard]] std::expected<CheckReport, std::string> check(const std::filesystem::path& dir);

/// Prints the report of the check of `dir`: the listing to `out`, the failures to `err`.
/// Answers true when the program must fail (some mod failed, or no mod was found: then the
/// last line is `kNothingChecked`), false when it printed "OK".
bool report_and_code(const std::filesystem::path& dir, const CheckReport& report,
                     std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace orrvik_server::checkmods
