// The test process's resident set as the kernel reports it, for tests that bound what a
// hostile input may cost in memory.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

namespace client::testing {

/// A field of /proc/self/status in KiB ("VmRSS:" now, "VmHWM:" the peak); 0 when absent.
inline std::uint64_t status_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}
/// The resident set now, in KiB.
inline std::uint64_t current_kib() {
  return status_kib("VmRSS:");
}
/// The peak resident set since the last `reset_peak`, in KiB.
inline std::uint64_t peak_kib() {
  return status_kib("VmHWM:");
}
/// Starts a new peak at the current resident set; false where the kernel cannot.
inline bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear);
}

}  // namespace client::testing
