/*
 * Checks how mod content is hashed, filtered by extension, collected from a directory and indexed.
 * Expected hashes come from a separate BLAKE3 implementation fed the same labelled pieces, so a
 * change to a label, to the order of the pieces or to the hash itself shows as a mismatch. The
 * index tests build small trees in a temporary directory, pass them to `add_mod_with`, and look at
 * what that call leaves behind: the path table, the contents keyed by hash, the list of mods and
 * the returned digest. Several tests add to one index more than once, since its state builds up
 * across calls.
 */
#include "core/modload/content.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/core/support/blake3_reference.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_core::content {
namespace {

namespace fs = std::filesystem;
using orrvik_core::testing::Blake3Reference;
using orrvik_core::testing::TempDir;

// Two lowercase digits per byte, high half first, to match the published digests: 0xaf gives `b >>
// 4` = 10 and `b & 15` = 15, so `af`.
std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const std::uint8_t b : bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// A view, not a copy: the text has to outlive the span. The string literals used in these tests
// do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

/// The reference BLAKE3 of the pieces one after another.
ContentHash reference_hash(std::initializer_list<std::span<const std::uint8_t>> pieces) {
  Blake3Reference hasher;
  for (const auto& piece : pieces) hasher.update(piece);
  return hasher.finalize();
}

/// The mod digest computed from its definition with the reference BLAKE3: label, id, then
/// each (path, content hash) in the given order.
ContentHash reference_digest(std::string_view mod_id,
                             std::initializer_list<std::pair<std::string_view, std::string_view>>
                                 files) {
  Blake3Reference hasher;
  hasher.update(bytes_of("orrvik:mod-content:v1"));
  hasher.update(bytes_of(mod_id));
  for (const auto& [path, contents] : files) {
    hasher.update(bytes_of(path));
    // File contents enter the mod digest through their own labelled hash, 32 bytes per file, and
    // not as raw bytes.
    const ContentHash h = reference_hash({bytes_of("orrvik:content:v1"), bytes_of(contents)});
    hasher.update(h);
  }
  return hasher.finalize();
}

/// A sparse file of `size` bytes (all zero) that costs no disk.
void sparse_file(const fs::path& path, std::uint64_t size) {
  // The stream below does not create parent directories, and `resize_file` needs a file that
  // exists, so both come first. The inner braces close the stream before the size changes.
  fs::create_directories(path.parent_path());
  { std::ofstream create(path); }
  fs::resize_file(path, size);
}

TEST(ContentHash, AgreesWithAnIndependentBlake3) {
  // The reference itself against the published digests of "" and "abc".
  EXPECT_EQ(hex(reference_hash({})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hex(reference_hash({bytes_of("abc")})),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");

  // Empty content hashes the 17 label bytes alone.
  EXPECT_EQ(hash_bytes({}), reference_hash({bytes_of("orrvik:content:v1")}));
  // Several chunks, so the tree of parents is exercised too.
  std::vector<std::uint8_t> data(5000);
  // The values repeat every 251 bytes, which does not divide BLAKE3's 1024-byte chunk, so chunks
  // start at different values and one in the wrong place would change the result. With the label,
  // 5017 bytes span five chunks.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  EXPECT_EQ(hash_bytes(data), reference_hash({bytes_of("orrvik:content:v1"), data}));
}

// The last name decides, in either letter case and by its last dot: `a.b.JSON` passes as `json`
// and `x.png.bak` fails as `bak`. A leading dot alone starts no extension, so `.png` fails while
// `..png`, with a dot before the last one, passes. A trailing `/.` is dropped, which makes
// `a/b.ogg/.` count as `b.ogg`.
TEST(IsDistributable, ByTheExtensionOfTheLastName) {
  const std::pair<const char*, bool> cases[] = {
      {"Textures/Stone.PNG", true}, {"a.b.JSON", true},   {"mod.toml", true},
      {"x/y/font.TtF", true},       {"..png", true},      {"a/b.ogg/.", true},
      {"README", false},            {"init.lua", false},  {"x.png.bak", false},
      {".png", false},              {"name.", false},     {"a/..", false},
      {"", false},                  {"/", false},         {".", false},
      {"art/pic.bmp", false},       {"x.p\xffng", false},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(is_distributable(path), expected) << path;
  }
}

// Hidden directories are walked like others, but links to files or directories are not followed.
// Following `linked_dir` would list the model a second time as `linked_dir/er/model.glb`.
TEST(Collect, ListsDistributableRegularFilesAndSkipsLinks) {
  TempDir dir;
  dir.write("mod.toml", "id = 'a'");
  dir.write("init.lua", "");
  dir.write("stone.png", "png");
  dir.write(".hidden/secret.ogg", "ogg");
  dir.write("deep/er/model.glb", "glb");
  dir.write("README", "words");
  fs::create_symlink(dir.path() / "stone.png", dir.path() / "link.png");
  fs::create_directory_symlink(dir.path() / "deep", dir.path() / "linked_dir");

  std::vector<fs::path> list;
  ASSERT_TRUE(collect(dir.path(), dir.path(), list).has_value());
  // Sorted first so that the comparison does not depend on the order of the walk.
  std::sort(list.begin(), list.end());
  const std::vector<fs::path> expected = {".hidden/secret.ogg", "deep/er/model.glb", "mod.toml",
                                          "stone.png"};
  EXPECT_EQ(list, expected);

  list.clear();
  // The second argument is the directory that is read and the one named in the error; the
  // underlying cause stays reachable through `source()`.
  auto missing = collect(dir.path(), dir.path() / "nope", list);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            fmt::format("could not read `{}`", (dir.path() / "nope").string()));
  EXPECT_NE(missing.error().source(), nullptr);
}

TEST(ContentIndex, IndexesTheModAndDigestsItsFiles) {
  TempDir dir;
  dir.write("mod.toml", "id = \"stones\"");
  dir.write("init.lua", "-- not sent");
  dir.write("stone.png", "grey pixels");

  ContentIndex index;
  // The empty third argument means no extra paths, so the walk alone chooses the files and
  // `init.lua` stays out.
  const auto digest = index.add_mod_with("stones", dir.path(), {});
  ASSERT_TRUE(digest.has_value()) << digest.error().message();
  EXPECT_EQ(*digest, reference_digest("stones", {{"mod.toml", "id = \"stones\""},
                                                  {"stone.png", "grey pixels"}}));
  ASSERT_EQ(index.by_path.size(), 2u);
  EXPECT_EQ(index.hash_of("stones", "mod.toml"), hash_bytes(bytes_of("id = \"stones\"")));
  EXPECT_FALSE(index.hash_of("stones", "init.lua").has_value());
  EXPECT_FALSE(index.hash_of("other", "stone.png").has_value());
  ASSERT_EQ(index.mods.size(), 1u);
  EXPECT_EQ(index.mods[0], std::pair(std::string("stones"), *digest));
  // Contents are keyed by hash, so reading a file back takes two steps: mod and path to hash, then
  // hash to item.
  const ContentItem& item = index.items.at(*index.hash_of("stones", "stone.png"));
  EXPECT_EQ(item.mod_id, "stones");
  EXPECT_EQ(item.path, "stone.png");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(item.bytes.data()), item.bytes.size()),
            "grey pixels");
  EXPECT_EQ(index.total_bytes(), 13u + 11u);
}

// Stored paths use forward slashes. A lookup turns backslashes into slashes but tidies nothing
// else, so a `./` or a doubled slash finds no entry.
TEST(ContentIndex, HashOfTakesBackslashesButNoOtherSpelling) {
  TempDir dir;
  dir.write("textures/stone.png", "s");
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("m", dir.path(), {}).has_value());
  EXPECT_TRUE(index.hash_of("m", "textures\\stone.png").has_value());
  EXPECT_TRUE(index.hash_of("m", "textures/stone.png").has_value());
  EXPECT_FALSE(index.hash_of("m", "./textures/stone.png").has_value());
  EXPECT_FALSE(index.hash_of("m", "textures//stone.png").has_value());
}

// Extras that climb out, are absolute, name a directory or do not exist are skipped without
// failing the call. `hud/main.lua` gets in although `.lua` is not distributable, because extra
// paths are not held to the extension rule.
TEST(ContentIndex, ExtraPathsStayInsideTheMod) {
  TempDir dir;
  const fs::path mod = dir.path() / "mod";
  dir.write("mod/hud/main.lua", "hud");
  dir.write("mod/art/real.png", "art");
  dir.write("mod/found.png", "found");
  dir.write("other/x.lua", "outside");
  fs::create_symlink(mod / "art/real.png", mod / "alias.png");
  fs::create_symlink(dir.path() / "other/x.lua", mod / "escape.lua");

  const std::vector<std::string> extras = {
      "hud\\main.lua",  // backslashes count as separators
      "../other/x.lua", (dir.path() / "other/x.lua").string(),
      "hud",            "missing.lua",
      "found.png",      // already found by the walk
      "alias.png",      // a link inside the mod: indexed as its target
      "escape.lua",     // a link out of the mod
  };
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("m", mod, extras).has_value());
  std::vector<std::string> paths;
  // The comparison below is by position, so it relies on `by_path` iterating in path order.
  for (const auto& [key, hash] : index.by_path) paths.push_back(key.second);
  EXPECT_EQ(paths, (std::vector<std::string>{"art/real.png", "found.png", "hud/main.lua"}));
  // Three distinct contents: `hud`, `art` and `found`. The text `outside` would have been a
  // fourth.
  EXPECT_EQ(index.items.size(), 3u);
}

// Paths compare component by component: `a` is a prefix of `a.png` and so sorts first, which puts
// `a/b.png` ahead. Compared as plain strings, `.` (46) comes before `/` (47), so `a.png` would
// lead and the digest would differ.
TEST(ContentIndex, DigestFollowsComponentOrderNotListingOrder) {
  TempDir dir;
  // The same files written in two different orders; a/b.png sorts before a.png.
  dir.write("one/a.png", "1");
  dir.write("one/a/b.png", "2");
  dir.write("one/c.json", "3");
  dir.write("two/c.json", "3");
  dir.write("two/a/b.png", "2");
  dir.write("two/a.png", "1");
  ContentIndex index;
  const auto one = index.add_mod_with("m", dir.path() / "one", {});
  const auto two = index.add_mod_with("m", dir.path() / "two", {});
  ASSERT_TRUE(one.has_value() && two.has_value());
  EXPECT_EQ(*one, *two);
  EXPECT_EQ(*one, reference_digest("m", {{"a/b.png", "2"}, {"a.png", "1"}, {"c.json", "3"}}));

  // A fresh index for each call, so earlier adds can play no part in the digest.
  const auto digest_of = [](const fs::path& path, std::string_view id) {
    ContentIndex fresh;
    return *fresh.add_mod_with(id, path, {});
  };
  EXPECT_NE(digest_of(dir.path() / "one", "n"), *one);  // another mod id
  fs::rename(dir.path() / "two/c.json", dir.path() / "two/d.json");
  EXPECT_NE(digest_of(dir.path() / "two", "m"), *one);  // another name
  fs::rename(dir.path() / "two/d.json", dir.path() / "two/a/c.json");
  EXPECT_NE(digest_of(dir.path() / "two", "m"), *one);  // another place
  fs::rename(dir.path() / "two/a/c.json", dir.path() / "two/c.json");
  // The original layout gives the original digest back, so the renames in between leave no trace.
  EXPECT_EQ(digest_of(dir.path() / "two", "m"), *one);
  dir.write("two/c.json", "4");
  EXPECT_NE(digest_of(dir.path() / "two", "m"), *one);  // other contents
}

// The first mod to bring some bytes stays their owner. The second still gets its own path entry
// and its own place in `mods`, while `total_bytes` counts the shared 10 bytes once.
TEST(ContentIndex, SharedContentIsHeldOnceUnderTheFirstMod) {
  TempDir dir;
  dir.write("first/a.png", "same bytes");
  dir.write("second/b.png", "same bytes");
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("first", dir.path() / "first", {}).has_value());
  ASSERT_TRUE(index.add_mod_with("second", dir.path() / "second", {}).has_value());
  ASSERT_EQ(index.items.size(), 1u);
  EXPECT_EQ(index.items.begin()->second.mod_id, "first");
  EXPECT_EQ(index.items.begin()->second.path, "a.png");
  EXPECT_EQ(index.hash_of("first", "a.png"), index.hash_of("second", "b.png"));
  EXPECT_EQ(index.total_bytes(), 10u);
  EXPECT_EQ(index.mods.size(), 2u);
}

// The limit is 16777216 bytes (2^24). A file of exactly that size is accepted; one byte more fails
// the whole add.
TEST(ContentIndex, FileLimitIsInclusive) {
  TempDir dir;
  sparse_file(dir.path() / "ok/big.png", kMaxFileBytes);
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("ok", dir.path() / "ok", {}).has_value());
  EXPECT_EQ(index.total_bytes(), kMaxFileBytes);

  const fs::path over = dir.path() / "over/big.png";
  sparse_file(over, kMaxFileBytes + 1);
  const auto refused = index.add_mod_with("over", dir.path() / "over", {});
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().is<content_error::FileTooLarge>());
  EXPECT_EQ(refused.error().message(),
            fmt::format("`{}` is 16777217 bytes, over the 16777216-byte per-file limit. Shipping "
                        "it would make every joining player download it before they could play.",
                        over.string()));
  EXPECT_EQ(index.mods.size(), 1u);  // the refused mod is not listed
}

// Eight files of 16777216 bytes make 134217728, exactly the mod limit. Size is counted per file
// and not per distinct content: the eight are identical, yet a ninth file of one byte takes the
// sum to 134217729.
TEST(ContentIndex, ModLimitIsInclusive) {
  TempDir dir;
  const fs::path mod = dir.path() / "mod";
  for (char c = 'a'; c < 'a' + 8; ++c) sparse_file(mod / fmt::format("{}.png", c), kMaxFileBytes);
  ContentIndex index;
  ASSERT_TRUE(index.add_mod_with("full", mod, {}).has_value());
  EXPECT_EQ(index.items.size(), 1u);  // eight files of zeros are one content

  dir.write("mod/z.png", "1");
  // A new id keeps the lookups below from finding entries left by `full`. Files are taken in
  // sorted order, so `a.png` is in before `z.png` breaks the limit.
  const auto refused = index.add_mod_with("fuller", mod, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "mod `fuller` has 134217729 bytes of content, over the 134217728-byte limit");
  // What was indexed before the error stays; the mod gets no digest.
  EXPECT_TRUE(index.hash_of("fuller", "a.png").has_value());
  EXPECT_FALSE(index.hash_of("fuller", "z.png").has_value());
  EXPECT_EQ(index.mods.size(), 1u);
}

}  // namespace
}  // namespace orrvik_core::content
