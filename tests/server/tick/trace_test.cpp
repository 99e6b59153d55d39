/*
 * Checks the per-tick trace of player bodies: its exact CSV text, that rows can be read at once,
 * its row limit, and the cases in which no trace is opened.
 */
#include "server/tick/trace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/base/log.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::trace {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

constexpr std::string_view kHeaderLine =
    "tick,origin_x,origin_y,origin_z,x,y,z,vx,vy,vz,on_ground,moved,walk_x,walk_z,jump,"
    "touched_absent,chunks_cached\n";

TEST(Trace, RowsAreFormattedFlushedOneByOneAndCappedAt20000) {
  ::orrvik_core::testing::TempDir dir;
  const auto path = dir.path() / "trace.csv";
  { std::ofstream(path) << "old content that must go\n"; }
  orrvik_core::log::Capture capture;
  // Opening must empty the existing file; the comparison of the whole text below would show any
  // old content.
  auto trace = Trace::open(path.string());
  ASSERT_TRUE(trace.has_value());
  EXPECT_TRUE(capture.contains("tracing the server's player bodies per tick path="));
  EXPECT_EQ(kHeaderLine.size(), 111u);

  Row row;
  row.tick = 7;
  row.origin_x = -1;
  row.x = 1.23456f;
  row.walk_x = 0.5f;
  // Flags are written as 1 or 0. Positions get four decimals, so 1.23456 becomes 1.2346, and the
  // walk values get three.
  row.on_ground = true;
  row.chunks_cached = 12;
  trace->tick(row);
  // Flushed at once: readable while the trace is still open.
  EXPECT_EQ(read_file(path), std::string(kHeaderLine) +
                                 "7,-1,0,0,1.2346,0.0000,0.0000,0.0000,0.0000,0.0000,1,0.0000,"
                                 "0.500,0.000,0,0,12\n");

  // With the row above this makes kMaxRows + 10 calls, so the last ten must be dropped. The file
  // then has kMaxRows rows and the header, hence the count of kMaxRows + 1 lines.
  for (std::uint64_t i = 1; i < kMaxRows + 10; ++i) trace->tick(row);
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(kMaxRows + 1));
  EXPECT_TRUE(text.ends_with(",12\n"));
}

TEST(Trace, NoTraceWithoutAUsablePath) {
  ::orrvik_core::testing::TempDir dir;
  orrvik_core::log::Capture capture;
  // The parent directory does not exist, and opening must not create it.
  EXPECT_FALSE(Trace::open((dir.path() / "missing" / "trace.csv").string()).has_value());
  ::unsetenv(kTraceVariable);
  EXPECT_FALSE(Trace::from_environment().has_value());
  EXPECT_FALSE(capture.contains("tracing"));
}

}  // namespace
}  // namespace orrvik_server::trace
