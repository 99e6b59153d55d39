// A log file that stops growing: the process-wide log in file mode with a cap on what one
// run writes to the file, so a flood of events cannot fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>

namespace orrvik_core::log {

/// Sets up the default logger as `init_with_file` does, but the file takes at most `cap`
/// bytes of lines in this run: the line that would pass the cap is replaced by the warning
/// "{file name} reached its cap of {cap} bytes for this run; later lines go to standard
/// error only" (written whatever its length), and later lines go to standard error alone.
/// Returns false, setting nothing up, when the file cannot be opened.
bool init_with_capped_file(const std::filesystem::path& path, bool append, std::uint64_t cap);

}  // namespace orrvik_core::log
