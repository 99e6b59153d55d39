// A crash file in a fresh folder, for tests that make a forked child panic and then read
// the records it appended.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/fileio.h"
#include "tests/core/support/temp_dir.h"

namespace client::testing {

/// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class CrashLog : public ::testing::Test {
 protected:
  // The child is forked from this test, so it writes where the parent reads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }

  std::string crash_text() const { return orrvik_core::fileio::read_text(crash).value_or(""); }

  orrvik_core::testing::TempDir dir;
  std::filesystem::path crash = dir.path() / "crash.log";
};

}  // namespace client::testing
