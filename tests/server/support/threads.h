// The names of this process's threads, for tests that check which threads exist.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orrvik_server::testing {

/// The names of this process's threads.
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

inline bool has_thread(std::string_view name) {
  for (const auto& each : thread_names()) {
    if (each == name) return true;
  }
  return false;
}

/// How many of this process's threads carry `name` (Linux keeps 15 bytes of it).
inline std::size_t threads_named(std::string_view name) {
  std::size_t count = 0;
  for (const auto& each : thread_names()) count += each == name ? 1 : 0;
  return count;
}

/// The nice values of this process's threads that carry `name` (Linux keeps one per
/// thread: field 19 of its stat line).
inline std::vector<int> nice_of_threads_named(std::string_view name) {
  std::vector<int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string each;
    if (!std::getline(comm, each) || each != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name, which ends at the last ')', from field 3 on.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int n = 3; n <= 19 && rest >> field; ++n) {
      if (n == 19) values.push_back(std::stoi(field));
    }
  }
  return values;
}

}  // namespace orrvik_server::testing
