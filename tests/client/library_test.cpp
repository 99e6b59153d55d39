/*
 * Checks the world list of the launcher against real files: what a TOML text loads as, what a
 * saved list looks like on disk, and how edits in memory change it. The file tests build a path
 * inside a TempDir of their own, pass it to Library::load, save or move_aside, and compare the
 * entries, the error prefix or the raw text read back. The edit tests need no world file and often
 * assign to the public world vector directly, which lets them set up duplicates that add would
 * remove. Seeds and the clock are tested last, as free functions.
 */
#include "client/launcher/library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/base/fileio.h"
#include "tests/core/support/temp_dir.h"

namespace client::launcher {
namespace {

namespace fs = std::filesystem;
using orrvik_core::testing::TempDir;

// Gives a marker text when reading fails, so a comparison with expected contents fails with a
// readable message instead of dereferencing an empty result.
std::string slurp(const fs::path& path) {
  return orrvik_core::fileio::read_text(path).value_or("<none>");
}

// The path is built from the play time, so local("A", 9) lies at worlds/9 and local("A", 5) at
// worlds/5. Two entries of one name therefore differ in more than their time, and an equality
// check shows which of them was kept.
Entry local(std::string name, std::uint64_t played, std::vector<std::string> mods = {}) {
  return {.name = std::move(name),
          .kind = Local{.path = "worlds/" + std::to_string(played)},
          .mods = std::move(mods),
          .settings = {},
          .last_played = played};
}

// Mods and settings are left to their defaults, and a server not given a time counts as played at
// 0.
Entry remote(std::string name, std::string address, std::uint64_t played = 0) {
  return {.name = std::move(name), .kind = Remote{.address = std::move(address)}, .last_played = played};
}

TEST(LibraryLoad, FilesThatHoldNoWorldLoadEmpty) {
  const TempDir dir;
  const std::vector<std::string> texts{
      "",
      "# only a comment\n\n# and another\n",
      "colour = \"blue\"\n[elsewhere]\nx = 1\n",
      "world = []\n",
  };
  for (const std::string& text : texts) {
    // The same file name is written again for each text, so the path stays constant and only the
    // contents vary.
    const auto path = dir.write("worlds.toml", text);
    auto library = Library::load(path);
    ASSERT_TRUE(library.has_value()) << text << library.error();
    EXPECT_TRUE(library->world.empty()) << text;
  }
  // A file that does not exist is an empty list and not an error, unlike one that exists but
  // cannot be read.
  auto missing = Library::load(dir.path() / "absent.toml");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->world.empty());
}

// The keys extra, colour and note are unknown at three levels: the file, the entry and the table
// inside kind. The setting 4294967295 is the largest value 32 bits hold, so it must still be
// accepted.
TEST(LibraryLoad, MissingOptionalKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  const TempDir dir;
  const auto path = dir.write("worlds.toml", R"(
extra = 1
[[world]]
name = "Plain"
colour = "red"
kind = { local = { path = "saves/plain", note = "x" } }

[[world]]
name = "Server"
kind = { remote = { address = "example.org:4433" } }
mods = ["a"]
settings = { "a:b" = 4294967295 }
last_played = 5
)");
  auto library = Library::load(path);
  ASSERT_TRUE(library.has_value()) << library.error();
  ASSERT_EQ(library->world.size(), 2u);
  // Newest first: the server was played at 5, the plain world never.
  EXPECT_EQ(library->world[0], (Entry{.name = "Server",
                                      .kind = Remote{"example.org:4433"},
                                      .mods = {"a"},
                                      .settings = {{"a:b", 4294967295u}},
                                      .last_played = 5}));
  // The fields left out here take the defaults of the struct itself, which ties what the loader
  // fills in for absent keys to what a fresh Entry holds.
  EXPECT_EQ(library->world[1], (Entry{.name = "Plain", .kind = Local{"saves/plain"}}));
}

TEST(LibraryLoad, ABrokenRuleRefusesTheWholeFile) {
  const TempDir dir;
  const std::string good = "[[world]]\nname = \"Good\"\nkind = { local = { path = \"g\" } }\n";
  // The numeric cases sit just outside their ranges: 4294967296 is one more than a 32-bit setting
  // can hold, and -1 is below zero. The last two bodies are broken TOML, a repeated key and an
  // unclosed header, and must be reported with the same prefix as the broken rules.
  const std::vector<std::string> bodies{
      "[[world]]\nkind = { local = { path = \"p\" } }\n",                        // no name
      "[[world]]\nname = \"x\"\n",                                                // no kind
      "[[world]]\nname = \"x\"\nkind = { local = { path = \"p\" }, remote = { address = \"a\" } }\n",
      "[[world]]\nname = \"x\"\nkind = {}\n",
      "[[world]]\nname = \"x\"\nkind = { cloud = { path = \"p\" } }\n",
      "[[world]]\nname = \"x\"\nkind = { local = { } }\n",                        // no path
      "[[world]]\nname = \"x\"\nkind = { local = { path = \"p\" } }\nlast_played = -1\n",
      "[[world]]\nname = \"x\"\nkind = { local = { path = \"p\" } }\nsettings = { \"a:b\" = 4294967296 }\n",
      "[[world]]\nname = \"x\"\nkind = { local = { path = \"p\" } }\nsettings = { \"a:b\" = -1 }\n",
      "[[world]]\nname = 3\nkind = { local = { path = \"p\" } }\n",
      "[[world]]\nname = \"x\"\nkind = { local = { path = \"p\" } }\nmods = \"a\"\n",
      "[[world]]\nname = \"x\"\nname = \"y\"\nkind = { local = { path = \"p\" } }\n",
      "[[world]\n",
  };
  for (const std::string& body : bodies) {
    // A valid entry precedes the broken one, so a loader that skipped bad entries and returned the
    // rest would fail here.
    const auto path = dir.write("worlds.toml", good + body);
    auto library = Library::load(path);
    ASSERT_FALSE(library.has_value()) << body;
    EXPECT_TRUE(library.error().starts_with("`" + path.string() + "` is not valid: "))
        << library.error();
  }
  // This needs a file of its own: after the valid entry, the line would be read as an unknown key
  // of that entry and be ignored.
  EXPECT_FALSE(Library::load(dir.write("worlds.toml", "world = 1\n")).has_value());
}

TEST(LibraryLoad, UnreadableFilesNameThePath) {
  const TempDir dir;
  // A folder under the file's name exists but has no text to read, so this must not be taken for
  // the missing file that loads empty.
  fs::create_directories(dir.path() / "worlds.toml");
  auto folder = Library::load(dir.path() / "worlds.toml");
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("could not read `")) << folder.error();
  // The byte 0xff occurs nowhere in valid UTF-8. The error is the one for reading, not "is not
  // valid", so the encoding is refused before the TOML rules are applied.
  const auto bad = dir.write("bad.toml", std::string("name = \"\xff\"\n"));
  auto bytes = Library::load(bad);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(bytes.error().starts_with("could not read `" + bad.string() + "`: ")) << bytes.error();
}

TEST(LibraryLoad, EntriesComeNewestFirstAndEqualTimesKeepTheirOrder) {
  const TempDir dir;
  const auto path = dir.write("worlds.toml", R"(
[[world]]
name = "old"
kind = { local = { path = "o" } }
last_played = 1
[[world]]
name = "tie-a"
kind = { local = { path = "a" } }
last_played = 7
[[world]]
name = "tie-b"
kind = { remote = { address = "b:1" } }
last_played = 7
[[world]]
name = "new"
kind = { local = { path = "n" } }
last_played = 9
)");
  auto library = Library::load(path);
  ASSERT_TRUE(library.has_value()) << library.error();
  std::vector<std::string> names;
  for (const Entry& e : library->world) names.push_back(e.name);
  // The file gives the times 1, 7, 7, 9. Sorting them downwards must be stable, or tie-b could
  // come before tie-a.
  EXPECT_EQ(names, (std::vector<std::string>{"new", "tie-a", "tie-b", "old"}));
}

TEST(LibrarySave, SaveThenLoadGivesTheSameEntries) {
  const TempDir dir;
  // Neither parent folder exists yet, so save has to create both before it can write.
  const auto path = dir.path() / "deep" / "er" / "worlds.toml";
  Library empty;
  ASSERT_TRUE(empty.save(path).has_value());
  // An empty list is written as an explicit empty array, one of the texts the load test accepts as
  // holding no world.
  EXPECT_EQ(slurp(path), "world = []\n");
  auto back = Library::load(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->world.empty());

  Library library;
  // The times run 30, 20, 10, 0, so the entries already stand in the order load sorts them into
  // and the two vectors can be compared whole. The quotes, backslash and non-ASCII letters test
  // escaping, and the mods b, a must come back unsorted.
  library.add(local("Quoted \"world\" \\ ünï", 30, {"b", "a"}));
  library.add(remote("Server", "[::1]:4433", 20));
  Entry with_settings = local("Set", 10);
  // Settings live in a map, so they are written in key order whatever the order here: a:first, m:
  // odd key, z:last. The colons and spaces mean the keys must be quoted in TOML.
  with_settings.settings = {{"z:last", 0}, {"a:first", 4294967295u}, {"m: odd key", 2}};
  library.add(with_settings);
  library.add(local("Never", 0));
  ASSERT_TRUE(library.save(path).has_value());
  auto loaded = Library::load(path);
  ASSERT_TRUE(loaded.has_value()) << loaded.error() << slurp(path);
  EXPECT_EQ(loaded->world, library.world);
  // Keys in the written order: name, kind, mods, settings, last_played.
  const std::string text = slurp(path);
  EXPECT_LT(text.find("name = \"Set\""), text.find("settings = { \"a:first\""));
  EXPECT_LT(text.find("a:first"), text.find("m: odd key"));
}

TEST(LibrarySave, APathThatIsNotUtf8CannotBeWritten) {
  const TempDir dir;
  // A good file is put in place first, to show that the failed save leaves it as it was.
  const auto path = dir.write("worlds.toml", "world = []\n");
  Library library;
  library.add({.name = "bytes", .kind = Local{.path = std::string("a\xff")}});
  auto saved = library.save(path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().starts_with("could not write the world list: ")) << saved.error();
  EXPECT_EQ(slurp(path), "world = []\n");
}

TEST(LibrarySave, AFailingWriteKeepsThePreviousFileWhole) {
  const TempDir dir;
  const auto folder = dir.path() / "ro";
  fs::create_directories(folder);
  Library before;
  before.add(local("Kept", 3));
  ASSERT_TRUE(before.save(folder / "worlds.toml").has_value());
  const std::string kept = slurp(folder / "worlds.toml");

  Library after;
  after.add(local("Lost", 4));
  // Root writes into read-only folders; for root the clash below fails the same step.
  if (geteuid() != 0) {
    // Without write permission on the folder no new file can be created or renamed in it, although
    // worlds.toml itself stays readable for the comparison.
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    auto saved = after.save(folder / "worlds.toml");
    // Permissions come back before the assertions, because a failing ASSERT returns from the test
    // at once and would leave a folder whose contents cannot be deleted.
    chmod(folder.c_str(), 0755);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().starts_with("could not write `")) << saved.error();
    EXPECT_EQ(slurp(folder / "worlds.toml"), kept);
  }
  // For root too: a full-path clash fails the write and leaves no temporary file behind.
  fs::create_directories(folder / "blocked.toml" / "inside");
  // The target is now a folder with something in it, which a file cannot replace, so the write
  // fails even for a user whom permissions do not stop.
  auto blocked = after.save(folder / "blocked.toml");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().starts_with("could not write `")) << blocked.error();
  EXPECT_TRUE(fs::is_directory(folder / "blocked.toml" / "inside"));
  // Only worlds.toml may be counted: blocked.toml is a folder, and a leftover temporary file would
  // make the count 2.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(slurp(folder / "worlds.toml"), kept);

  // A parent that cannot be made.
  dir.write("file", "x");
  // The parent is a regular file, so it cannot become a folder. The error names that parent and
  // not the list's own path.
  auto parent = after.save(dir.path() / "file" / "worlds.toml");
  ASSERT_FALSE(parent.has_value());
  EXPECT_TRUE(parent.error().starts_with("could not create `" + (dir.path() / "file").string()))
      << parent.error();
}

TEST(LibraryMoveAside, AnUnusableListIsRenamedNotOverwritten) {
  const TempDir dir;
  const auto path = dir.write("worlds.toml", "[[world]\nbroken");
  // The number passed in becomes the suffix of the new name, and the contents move unchanged.
  auto moved = move_aside(path, 1234);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, dir.path() / "worlds.toml.unreadable-1234");
  EXPECT_EQ(slurp(*moved), "[[world]\nbroken");
  EXPECT_FALSE(Library::exists(path));
  // The first move left nothing at the path, so a second one has no source and must report an
  // error.
  auto again = move_aside(path, 1235);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().starts_with("could not move `")) << again.error();
}

TEST(LibraryEdit, AddReplacesEveryEntryOfTheNameAndStaysNewestFirst) {
  Library library;
  library.world = {local("A", 9), local("B", 5), local("A", 3)};
  // Both entries named A go, at 9 and at 3, leaving B at 5. The new A, also at 5, is then placed
  // behind B.
  library.add(local("A", 5));
  ASSERT_EQ(library.world.size(), 2u);
  EXPECT_EQ(library.world[0].name, "B");  // equal times: the new entry goes after
  EXPECT_EQ(library.world[1], local("A", 5));

  library.forget("nobody");
  EXPECT_EQ(library.world.size(), 2u);
  // Pushed in directly to make a second B; forget must remove both, which leaves A alone.
  library.world.push_back(local("B", 1));
  library.forget("B");
  ASSERT_EQ(library.world.size(), 1u);

  library.world = {local("S", 2), local("S", 1)};
  library.world[0].settings = {{"old:key", 1}};
  // The new map replaces the old one instead of merging into it, so old:key is gone. Only the
  // first entry of the name changes.
  library.set_settings("S", {{"new:key", 2}});
  EXPECT_EQ(library.world[0].settings, (std::map<std::string, std::uint32_t>{{"new:key", 2}}));
  EXPECT_TRUE(library.world[1].settings.empty());
  const auto before = library.world;
  library.set_settings("missing", {{"x:y", 1}});
  EXPECT_EQ(library.world, before);

  // A folder counts as existing too, since the check does not ask for a regular file.
  EXPECT_TRUE(Library::exists(fs::temp_directory_path()));
  EXPECT_FALSE(Library::exists(fs::temp_directory_path() / "no-such-orrvik-file"));
}

// The plain name is used whenever it is free, even if a numbered one is taken. Otherwise the
// number rises from 2 past those in use, in whatever order the entries stand: with the plain name,
// 3 and 2 taken, the result is 4.
TEST(LibraryEdit, UnusedNameCountsFromTwo) {
  struct Case {
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{}, "New World"},
      {{"New World"}, "New World 2"},
      {{"New World", "New World 2"}, "New World 3"},
      {{"New World 2"}, "New World"},
      {{"New World", "New World 3", "New World 2"}, "New World 4"},
  };
  for (const Case& c : cases) {
    Library library;
    for (const auto& name : c.taken) library.world.push_back(local(name, 0));
    EXPECT_EQ(library.unused_name("New World"), c.expected);
  }
}

TEST(LibraryEdit, MismatchComparesSets) {
  const std::vector<std::string> on{"b", "a"};
  EXPECT_EQ(Library::mismatch(remote("r", "h:1"), on), std::nullopt);
  Entry r = remote("r", "h:1");
  // Even mods that differ from those switched on give no mismatch for a remote entry.
  r.mods = {"z"};
  EXPECT_EQ(Library::mismatch(r, on), std::nullopt);
  EXPECT_EQ(Library::mismatch(local("w", 1, {"a", "b"}), on), std::nullopt);
  EXPECT_EQ(Library::mismatch(local("w", 1, {"a", "b", "a"}), on), std::nullopt);
  // The entry has a, c, d and b, a, e are on. What only the entry has is now off (c, d), what only
  // the other list has is now on (b, e), and repeats are reported once.
  EXPECT_EQ(Library::mismatch(local("w", 1, {"c", "a", "c", "d"}), {"b", "a", "e", "b"}),
            (Mismatch{.now_off = {"c", "d"}, .now_on = {"b", "e"}}));
}

/// The first 8 bytes, little-endian, of a BLAKE3 hash given in hex.
std::uint64_t first_eight_le(std::string_view hex) {
  std::uint64_t value = 0;
  // Goes from the eighth byte down to the first, so the first ends up lowest: e8266a1e9a0cf600
  // becomes 0x00f60c9a1e6a26e8. The index is signed because the loop ends when it drops below
  // zero.
  for (int i = 7; i >= 0; --i)
    value = (value << 8) | std::stoul(std::string(hex.substr(static_cast<std::size_t>(i) * 2, 2)), nullptr, 16);
  return value;
}

TEST(SeedFrom, NumbersAsTheyAreAndAnythingElseHashed) {
  EXPECT_EQ(seed_from(" 42 "), 42u);
  EXPECT_EQ(seed_from("+42"), 42u);
  EXPECT_EQ(seed_from("007"), 7u);
  // The largest 64-bit value is still a number; one more, in the table below, no longer fits and
  // is hashed as text. A minus sign, a lone plus and a space between digits also lead to hashing.
  EXPECT_EQ(seed_from("18446744073709551615"), 18446744073709551615u);
  EXPECT_EQ(seed_from("\u3000 12\t"), 12u);  // Unicode white space is trimmed too
  EXPECT_EQ(seed_from(""), std::nullopt);
  EXPECT_EQ(seed_from(" \t\n "), std::nullopt);
  // The expected hashes were computed once with the b3sum tool (Debian's package), e.g.
  // `printf '%s' forest | b3sum --no-names`, apart from the code under test.
  struct Case {
    std::string text;
    std::string_view blake3;
  };
  const std::vector<Case> hashed{
      {"forest", "e8266a1e9a0cf600de7a25b4721f48a98c4cfce72253bf705f896cf5b9acd412"},
      {"-1", "be08f9c60d48ca62776ef91025c3bedc81d6747069ddaff280699eaa91a7ea4b"},
      {"+", "f633b185e996eb1973f7b5e81da3add15c421e7917e892c76efd87af791ba061"},
      {"1 000", "b33412109212a89bb40a6853b776dbab6c071c59ac94849f06dea57d14cf974a"},
      {"18446744073709551616", "3d880c79170e3be04ae8c753b4eeaa2095e61e8fc44c15c89719e1aebe089959"},
  };
  for (const Case& c : hashed) {
    EXPECT_EQ(seed_from(c.text), first_eight_le(c.blake3)) << c.text;
    // Outer spaces are trimmed before hashing, so padding does not change the seed.
    EXPECT_EQ(seed_from("  " + c.text + " "), seed_from(c.text)) << c.text;
  }
}

// The bound is the start of 2020 in seconds since 1970, UTC. A clock that counted from system
// start would fall far below it.
TEST(NowSeconds, IsPastTheYear2020) { EXPECT_GT(now_seconds(), 1577836800u); }

}  // namespace
}  // namespace client::launcher
