/*
 * Checks how a directory of mods is scanned: which entries count as mods, how the result is
 * ordered and when the whole scan fails. Some tests read the fixture tree, others write small mods
 * into a temporary directory, and both compare the ids and directories that `scan_directory`
 * returns. A result is either the full sorted list or one error.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/modload/manifest.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_core::modload::manifest {
namespace {

namespace fs = std::filesystem;
using orrvik_core::testing::TempDir;

// `ORRVIK_FIXTURES` has to be defined at compile time as the path of the fixture tree.
const fs::path kFixtures = fs::path(ORRVIK_FIXTURES);

// Keeps the order and the duplicates of the scan, since the tests compare both.
std::vector<std::string> ids_of(const std::vector<DiscoveredMod>& mods) {
  std::vector<std::string> ids;
  for (const DiscoveredMod& m : mods) ids.push_back(m.manifest.id);
  return ids;
}

// The smallest mod that loads: the three required keys and an empty entry script. `where` is
// relative to the temporary directory.
void write_mod(const TempDir& dir, const fs::path& where, std::string_view id) {
  dir.write(where / "mod.toml", fmt::format("id = \"{}\"\nname = \"N\"\nversion = \"1.0.0\"\n", id));
  dir.write(where / "init.lua", "");
}

// Byte order puts `b_x` before `ba`, because `_` is 95 and `a` is 97. The second mod, `b`, lives
// in `third`, so sorting by directory name would give another order.
TEST(ScanDirectory, FixtureModsSortedByIdBytes) {
  const auto mods = scan_directory(kFixtures / "mods");
  ASSERT_TRUE(mods.has_value()) << format_error_chain(mods.error());
  // Directory names differ from the ids; docs/, a plain file and a directory whose
  // mod.toml is a directory are skipped; the hidden directory is a mod like any other.
  EXPECT_EQ(ids_of(*mods), (std::vector<std::string>{"alpha", "b", "b_x", "ba", "hidden", "tools",
                                                      "tools_extra", "zeta"}));
  EXPECT_EQ(mods->front().dir, kFixtures / "mods" / "alpha");
  EXPECT_EQ((*mods)[1].dir, kFixtures / "mods" / "third");
  EXPECT_EQ(mods->front().manifest.world_option.size(), 2u);
}

TEST(ScanDirectory, EmptyAndMissingDirectories) {
  TempDir dir;
  const auto empty = scan_directory(dir.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const auto missing = scan_directory(dir.path() / "absent");
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is<manifest_error::Scan>());
  EXPECT_EQ(missing.error().message(),
            fmt::format("could not scan mod directory `{}`", (dir.path() / "absent").string()));
  EXPECT_NE(missing.error().source(), nullptr);

  // `write` returns the path of the new file, so this scans a plain file, which fails just as an
  // absent directory does.
  const auto file = scan_directory(dir.write("plain", "x"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().is<manifest_error::Scan>());
}

// The id comes from the manifest behind the link, but `dir` stays the path through the link. A
// link with no target is skipped and does not fail the scan.
TEST(ScanDirectory, LinksAreFollowedAndKeepTheirNames) {
  TempDir dir;
  write_mod(dir, "elsewhere/real", "linked");
  fs::create_directories(dir.path() / "mods");
  fs::create_directory_symlink(dir.path() / "elsewhere/real", dir.path() / "mods/alias");
  fs::create_directory_symlink(dir.path() / "nowhere", dir.path() / "mods/broken");
  const auto mods = scan_directory(dir.path() / "mods");
  ASSERT_TRUE(mods.has_value()) << format_error_chain(mods.error());
  ASSERT_EQ(mods->size(), 1u);
  EXPECT_EQ(mods->front().manifest.id, "linked");
  EXPECT_EQ(mods->front().dir, dir.path() / "mods/alias");
}

// The scan does not reject or merge duplicates. Which of the two `base` mods comes first is left
// open; only their directories must differ.
TEST(ScanDirectory, SameIdTwiceIsReturnedTwice) {
  TempDir dir;
  write_mod(dir, "one", "base");
  write_mod(dir, "two", "base");
  write_mod(dir, "three", "aaa");
  const auto mods = scan_directory(dir.path());
  ASSERT_TRUE(mods.has_value());
  EXPECT_EQ(ids_of(*mods), (std::vector<std::string>{"aaa", "base", "base"}));
  EXPECT_NE((*mods)[1].dir, (*mods)[2].dir);
}

// Two valid mods do not give a partial list. The manifest's own error comes back as it is, not
// wrapped in a `Scan` error.
TEST(ScanDirectory, OneBrokenModFailsTheScan) {
  TempDir dir;
  write_mod(dir, "good", "good");
  write_mod(dir, "zzz", "zzz");
  fs::create_directory_symlink(kFixtures / "broken_mods/bad_version", dir.path() / "broken");
  const auto mods = scan_directory(dir.path());
  ASSERT_FALSE(mods.has_value());
  EXPECT_EQ(mods.error().message(), "mod `x` has version `1.0`, which is not valid semver");
}

}  // namespace
}  // namespace orrvik_core::modload::manifest
