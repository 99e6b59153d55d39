/*
 * Checks reading files under a byte limit, using real files in a temporary directory. Each test
 * opens a path, then reads through the handle either into a fresh buffer or into one supplied by
 * the caller. Files that change size after opening show that the limit and the bytes present
 * decide the result, not the size seen at opening.
 */
#include "core/base/fileio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "tests/core/support/temp_dir.h"

namespace orrvik_core::fileio {
namespace {

using orrvik_core::testing::TempDir;

TEST(InputFile, ReadStopsAtTheLimitEvenWhenTheFileGrewAfterItsStatus) {
  TempDir dir;
  const auto path = dir.write("f.png", std::string(10, 'a'));
  auto file = InputFile::open(path);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->size(), 10u);
  EXPECT_TRUE(file->regular());
  // The file grows well past the limit between the status and the read.
  dir.write("f.png", std::string(1000, 'b'));
  // The size seen at opening was 10 and the file now holds 1000 bytes, so a result of exactly 21
  // can come only from the limit.
  const auto bytes = file->read_up_to(21);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 21u);
  EXPECT_EQ(file->current_size(), 1000u);
}

TEST(InputFile, ReadsAFileThatGrewWithinTheLimitWhole) {
  TempDir dir;
  const auto path = dir.write("f", "short");
  auto file = InputFile::open(path);
  ASSERT_TRUE(file.has_value());
  {
    std::ofstream more(path, std::ios::app);
    more << std::string(200'000, 'x');
  }
  const auto bytes = file->read_up_to(1'000'000);
  ASSERT_TRUE(bytes.has_value());
  // The 5 bytes of "short" plus 200,000 appended make 200,005, so the last index is 200,004.
  ASSERT_EQ(bytes->size(), 200'005u);
  EXPECT_EQ(bytes->data()[0], 's');
  EXPECT_EQ(bytes->data()[200'004], 'x');
}

TEST(InputFile, ReadIntoUsesTheRoomGivenAndKeepsToTheLimit) {
  TempDir dir;
  const auto path = dir.write("f", std::string(5000, 'z'));
  for (const std::size_t room : {std::size_t{10}, std::size_t{100'000}, std::size_t{3'000'000}}) {
    auto file = InputFile::open(path);
    ASSERT_TRUE(file.has_value());
    FileBytes bytes = FileBytes::with_room(room);
    ASSERT_TRUE(file->read_into(bytes, 4001).has_value());
    EXPECT_EQ(bytes.size(), 4001u) << room;  // the limit, whatever the room
    // The buffer still holds 4001 bytes here; appending would give 9001 instead of 5000.
    auto again = InputFile::open(path);
    ASSERT_TRUE(again->read_into(bytes, 1'000'000).has_value());
    EXPECT_EQ(bytes.size(), 5000u) << room;  // what it held is replaced
  }
}

TEST(InputFile, ReportsTheSystemError) {
  TempDir dir;
  const auto missing = InputFile::open(dir.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);

  auto directory = InputFile::open(dir.path());
  // Opening a directory succeeds, so callers learn of it from regular() or from the failing read.
  ASSERT_TRUE(directory.has_value());
  EXPECT_FALSE(directory->regular());
  const auto read = directory->read_up_to(10);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), std::errc::is_a_directory);

  EXPECT_EQ(read_text(dir.write("t.toml", "id = 'x'")).value(), "id = 'x'");
}

TEST(InputFile, LargeFilesReadIntoMappedMemory) {
  TempDir dir;
  std::string text(3'000'000, '\0');
  // The pattern repeats only every 256 bytes, so most misplaced chunks would fail the comparison.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 7);
  const auto path = dir.write("big.glb", text);
  auto file = InputFile::open(path);
  ASSERT_TRUE(file.has_value());
  auto bytes = file->read_up_to(10'000'000);
  ASSERT_TRUE(bytes.has_value());
  ASSERT_EQ(bytes->size(), text.size());
  EXPECT_EQ(std::memcmp(bytes->data(), text.data(), text.size()), 0);
  // Moving hands over the contents and leaves the source empty.
  FileBytes moved = std::move(*bytes);
  EXPECT_EQ(moved.size(), text.size());
  EXPECT_TRUE(bytes->empty());
}

}  // namespace
}  // namespace orrvik_core::fileio
