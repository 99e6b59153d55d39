#include "client/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/trust.h"
#include "core/base/log.h"
#include "tests/core/support/temp_dir.h"

namespace client::cache {
namespace {

namespace fs = std::filesystem;
using orrvik_core::content::hash_bytes;
using orrvik_core::testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

std::vector<std::uint8_t> as_vector(const orrvik_core::fileio::FileBytes& b) {
  return {b.data(), b.data() + b.size()};
}

std::size_t files_in(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir)) ++n;
  return n;
}

class Cache : public ::testing::Test {
 protected:
  TempDir dir;
  ContentCache cache = ContentCache::open(dir.path() / "data" / "content").value();
};

TEST(TrustHex, TwoLowerCaseDigitsPerByteHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(trust::to_hex(bytes), "000fa5ff");
  const ContentHash hash = hash_bytes(bytes_of("x"));
  EXPECT_EQ(trust::to_hex(hash).size(), 64u);
}

TEST_F(Cache, PutThenGetByTheHexName) {
  const auto bytes = bytes_of("a texture");
  const ContentHash hash = hash_bytes(bytes);
  EXPECT_EQ(cache.item_path(hash), cache.dir() / trust::to_hex(hash));
  orrvik_core::log::Capture capture;
  EXPECT_EQ(cache.get(hash), std::nullopt);
  EXPECT_TRUE(capture.lines().empty());
  ASSERT_TRUE(cache.put(hash, bytes));
  EXPECT_EQ(as_vector(cache.get(hash).value()), bytes);
  // Stored again: replaced, still one file.
  ASSERT_TRUE(cache.put(hash, bytes));
  EXPECT_EQ(files_in(cache.dir()), 1u);
  EXPECT_TRUE(capture.lines().empty());
  // An empty asset is an asset too.
  ASSERT_TRUE(cache.put(hash_bytes({}), {}));
  EXPECT_EQ(cache.get(hash_bytes({}))->size(), 0u);
}

TEST_F(Cache, DamagedOrOversizedFilesAreDeletedAndCountAsMissing) {
  const auto bytes = bytes_of("a sound");
  const ContentHash hash = hash_bytes(bytes);
  dir.write(fs::relative(cache.item_path(hash), dir.path()), "another sound");
  orrvik_core::log::Capture capture;
  EXPECT_EQ(cache.get(hash), std::nullopt);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{
                "warning a cached asset does not match its own hash and has been discarded path=" +
                cache.item_path(hash).string()});
  EXPECT_FALSE(fs::exists(cache.item_path(hash)));

  dir.write(fs::relative(cache.item_path(hash), dir.path()), "altered again");
  EXPECT_EQ(cache.missing(std::vector<ContentHash>{hash}), std::vector<ContentHash>{hash});
  EXPECT_FALSE(fs::exists(cache.item_path(hash)));

  // Over the limit: deleted without a word.
  const auto big = pattern(kMaxItemBytes + 1, 3);
  const ContentHash big_hash = hash_bytes(big);
  fs::resize_file(dir.write(fs::relative(cache.item_path(big_hash), dir.path()), ""),
                  kMaxItemBytes + 1);
  EXPECT_EQ(cache.get(big_hash), std::nullopt);
  EXPECT_FALSE(fs::exists(cache.item_path(big_hash)));
  EXPECT_EQ(capture.lines().size(), 2u);
}

TEST_F(Cache, PutRefusesOversizedAndMismatchedBytesWritingNothing) {
  const auto big = pattern(kMaxItemBytes + 1, 1);
  auto too_large = cache.put(hash_bytes(big), big);
  ASSERT_FALSE(too_large);
  ASSERT_TRUE(too_large.error().is<cache_error::TooLarge>());
  EXPECT_EQ(too_large.error().get<cache_error::TooLarge>()->len, 16777217u);
  EXPECT_EQ(too_large.error().message(),
            "cached item is 16777217 bytes, over the 16777216-byte limit");

  auto mismatch = cache.put(hash_bytes(bytes_of("one")), bytes_of("two"));
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().is<cache_error::HashMismatch>());
  EXPECT_EQ(mismatch.error().message(),
            "content did not match the hash it was requested by. This is the one part of a "
            "server's claim a client can check for itself, so it is refused rather than decoded.");
  EXPECT_EQ(files_in(cache.dir()), 0u);

  const auto limit = pattern(kMaxItemBytes, 2);
  ASSERT_TRUE(cache.put(hash_bytes(limit), limit));
  EXPECT_EQ(cache.get(hash_bytes(limit))->size(), kMaxItemBytes);
}

TEST_F(Cache, AWriteLimitIsSharedByCopiesAndRefusesPastIt) {
  const ContentCache limited = cache.with_write_limit(100);
  const ContentCache copy = limited;
  const auto a = pattern(60, 1), b = pattern(60, 2), c = pattern(40, 3);
  EXPECT_TRUE(limited.put(hash_bytes(a), a));
  const auto refused = copy.put(hash_bytes(b), b);  // 60 more would pass 100
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "this connection has stored the 100 bytes one connection may put into the content "
            "cache");
  EXPECT_FALSE(cache.get(hash_bytes(b)));
  EXPECT_TRUE(copy.put(hash_bytes(c), c));   // exactly to the limit
  EXPECT_TRUE(cache.put(hash_bytes(b), b));  // the unlimited cache of the same folder
  EXPECT_TRUE(limited.holds(hash_bytes(b)));
  EXPECT_FALSE(limited.holds(hash_bytes(bytes_of("never stored"))));
}

TEST_F(Cache, MissingIsSortedAndDeduplicated) {
  const ContentHash a = hash_bytes(bytes_of("a"));
  const ContentHash b = hash_bytes(bytes_of("b"));
  const auto c_bytes = bytes_of("c");
  const ContentHash c = hash_bytes(c_bytes);
  ASSERT_TRUE(cache.put(c, c_bytes));
  std::vector<ContentHash> expected = {a, b};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(cache.missing(std::vector<ContentHash>{b, a, b, c}), expected);
  EXPECT_TRUE(cache.missing({}).empty());
  EXPECT_TRUE(cache.missing(std::vector<ContentHash>{c, c}).empty());
}

TEST_F(Cache, OpenFailsBelowAFile) {
  const fs::path file = dir.write("plain", "x");
  auto opened = ContentCache::open(file / "content");
  ASSERT_FALSE(opened);
  ASSERT_TRUE(opened.error().is<cache_error::Io>());
  EXPECT_EQ(opened.error().message(),
            "content cache at `" + (file / "content").string() + "` is unusable");
  EXPECT_NE(opened.error().source(), nullptr);
  // The folder existing already is no failure.
  EXPECT_TRUE(ContentCache::open(cache.dir()));
}

TEST_F(Cache, AWriteFailureIsIoWithThePathConcerned) {
  const auto bytes = bytes_of("model");
  const ContentHash hash = hash_bytes(bytes);
  // A folder in the item's place: the temporary file is written, the rename fails.
  fs::create_directories(cache.item_path(hash) / "inside");
  auto failed = cache.put(hash, bytes);
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().is<cache_error::Io>());
  EXPECT_EQ(failed.error().get<cache_error::Io>()->path, cache.item_path(hash));
  EXPECT_EQ(files_in(cache.dir()), 1u);  // no temporary file left
}

// Two network threads store one asset again and again while a third reads it: every read
// answers the whole asset or nothing, no store fails, and no temporary file stays.
TEST_F(Cache, ConcurrentStoresOfOneAssetNeverShowAPartialFile) {
  const auto bytes = pattern(1 << 20, 9);
  const ContentHash hash = hash_bytes(bytes);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::atomic<int> found{0};
  const auto writer = [&] {
    for (int i = 0; i < 100; ++i) {
      if (!cache.put(hash, bytes)) ++failures;
    }
  };
  orrvik_core::log::Capture capture;
  std::thread reader([&] {
    while (!done.load()) {
      if (auto got = cache.get(hash)) {
        ++found;
        if (got->size() != bytes.size() || !std::equal(bytes.begin(), bytes.end(), got->data())) {
          ++wrong;
        }
      }
    }
  });
  std::thread first(writer);
  std::thread second(writer);
  first.join();
  second.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(found.load(), 0);
  EXPECT_FALSE(capture.contains("does not match"));
  EXPECT_EQ(files_in(cache.dir()), 1u);
  EXPECT_EQ(as_vector(cache.get(hash).value()), bytes);
}

/// The bytes of the folder's item files, and whether each of `hashes` is there.
std::uint64_t item_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().native().size() == 64) total += entry.file_size();
  }
  return total;
}

TEST_F(Cache, ASizeLimitRemovesTheLeastRecentlyUsedAndNeverAnItemInUse) {
  constexpr std::size_t kItem = 100'000;
  // Ten items of earlier sessions, item 0 used longest ago; a note and a store in progress
  // that are not items.
  std::vector<ContentHash> old;
  for (std::uint8_t i = 0; i < 10; ++i) {
    const auto bytes = pattern(kItem, i);
    old.push_back(hash_bytes(bytes));
    ASSERT_TRUE(cache.put(old.back(), bytes));
    fs::last_write_time(cache.item_path(old.back()),
                        fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
  }
  const fs::path note = cache.dir() / "notes.txt";
  const fs::path partial = cache.dir() / (trust::to_hex(old[0]) + ".partial.abc123");
  for (const fs::path& p : {note, partial}) std::ofstream(p) << std::string(kItem, 'x');

  // A connection's copy, limited to five and a half items: its first use (item 0, the
  // oldest) lists the folder and trims it to the limit, keeping what it uses.
  constexpr std::uint64_t kLimit = 550'000;
  const ContentCache session = cache.with_size_limit(kLimit).with_write_limit(1u << 30);
  ASSERT_TRUE(session.get(old[0]));
  EXPECT_EQ(item_bytes(cache.dir()), 5 * kItem);
  EXPECT_TRUE(session.holds(old[0]));
  for (std::size_t i = 1; i <= 5; ++i) EXPECT_FALSE(session.holds(old[i])) << i;
  for (std::size_t i = 6; i < 10; ++i) EXPECT_TRUE(session.holds(old[i])) << i;

  // New items: a store past the limit trims to 90% of it, the oldest unused first.
  std::vector<ContentHash> fresh;
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto bytes = pattern(kItem, static_cast<std::uint8_t>(100 + i));
    fresh.push_back(hash_bytes(bytes));
    ASSERT_TRUE(session.put(fresh.back(), bytes));
    EXPECT_LE(item_bytes(cache.dir()), kLimit) << int{i};
  }
  for (const ContentHash& hash : fresh) EXPECT_TRUE(session.holds(hash));
  EXPECT_TRUE(session.holds(old[0]));
  for (std::size_t i = 6; i < 10; ++i) EXPECT_FALSE(session.holds(old[i])) << i;
  // What is not an item is neither counted nor removed.
  EXPECT_TRUE(fs::exists(note));
  EXPECT_TRUE(fs::exists(partial));
}

TEST_F(Cache, ItemsInUsePastTheLimitAllStay) {
  // A limit below what one connection uses removes nothing it uses.
  const ContentCache session = cache.with_size_limit(150'000);
  std::vector<ContentHash> used;
  for (std::uint8_t i = 0; i < 4; ++i) {
    const auto bytes = pattern(100'000, i);
    used.push_back(hash_bytes(bytes));
    ASSERT_TRUE(session.put(used.back(), bytes));
  }
  for (const ContentHash& hash : used) EXPECT_TRUE(session.get(hash).has_value());
  // Another connection's copy uses none of them: its first store makes room.
  const ContentCache other = cache.with_size_limit(150'000);
  const auto bytes = pattern(100'000, 50);
  ASSERT_TRUE(other.put(hash_bytes(bytes), bytes));
  EXPECT_LE(item_bytes(cache.dir()), 150'000u);
  EXPECT_TRUE(other.holds(hash_bytes(bytes)));
}

}  // namespace
}  // namespace client::cache
