// Assets in transit: the hashes each table wants, requests cut at the server's limit, and
// the reassembly of slices against a real content cache, hostile slices included.
#include "client/net/pending.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/frame.h"
#include "core/modload/content.h"
#include "tests/core/support/temp_dir.h"

namespace client::net {
namespace {

namespace proto = orrvik_core::proto;
namespace tree = orrvik_core::ui::tree;
using orrvik_core::content::hash_bytes;
using orrvik_core::testing::TempDir;

// Only the first byte varies, so different `n` give different hashes. The value is not computed
// from content, so it suits tests that compare hashes or expect a refusal, while a slice that must
// complete needs `hash_bytes`.
Hash h(std::uint8_t n) {
  Hash hash{};
  hash[0] = n;
  return hash;
}

std::vector<std::uint8_t> zstd(std::span<const std::uint8_t> raw) {
  return orrvik_core::persist::compress_frame(raw).value();
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> out(n);
  // The sum wraps modulo 256. The `i / 7` term shifts the sequence so it doesn't simply repeat
  // every 256 bytes, and a different seed changes the bytes, and with them the hash, of any
  // non-empty asset.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31 + i / 7);
  return out;
}

class SliceTest : public ::testing::Test {
 protected:
  // Must stay declared before `cache`: members are initialised in declaration order and the cache
  // opens inside this directory. Destruction runs in reverse, so the cache goes first.
  TempDir dir;
  cache::ContentCache cache = cache::ContentCache::open(dir.path() / "content").value();
  Pending pending;

  /// An asset of `n` bytes, asked for and awaited as a texture.
  std::pair<Hash, std::vector<std::uint8_t>> asked(std::size_t n, std::uint8_t seed = 1) {
    auto bytes = pattern(n, seed);
    const Hash hash = hash_bytes(bytes);
    // Fills the request state directly, without `note_requested`. Both entries matter: `requested`
    // lets slices in, and `awaited_textures` makes the finished bytes stay in `received`.
    pending.requested.emplace(hash, Asker::Materials);
    pending.awaited_textures.insert(hash);
    return {hash, bytes};
  }
  SliceResult send(const Hash& hash, std::uint64_t offset, std::uint64_t total,
                   std::span<const std::uint8_t> raw) {
    // Each slice is compressed as a frame of its own, while `offset` and `total` count
    // uncompressed bytes. A slice following 3000 raw bytes therefore has offset 3000, whatever the
    // first frame's size.
    return accept_slice(pending, cache, hash, offset, total, zstd(raw));
  }
  void expect_forgotten(const Hash& hash) {
    EXPECT_FALSE(pending.partial.contains(hash));
    EXPECT_FALSE(pending.requested.contains(hash));
    EXPECT_FALSE(pending.awaited_textures.contains(hash));
  }
};

TEST_F(SliceTest, TwoSlicesInOrderCompleteTheAssetIntoCacheAndReceived) {
  const auto [hash, bytes] = asked(5000);
  const std::span all(bytes);
  EXPECT_EQ(send(hash, 0, 5000, all.first(3000)), SliceResult{slice::Accepted{}});
  // The buffer holds decompressed bytes, so its size is also the offset the next slice must carry.
  EXPECT_EQ(pending.partial.at(hash).size(), 3000u);
  EXPECT_EQ(send(hash, 3000, 5000, all.subspan(3000)), SliceResult{slice::Complete{}});
  EXPECT_EQ(pending.received.at(hash), bytes);
  ASSERT_TRUE(cache.get(hash).has_value());
  expect_forgotten(hash);
}

TEST_F(SliceTest, ASecondSliceFirstIsOutOfOrderAndTheAssetIsDropped) {
  const auto [hash, bytes] = asked(5000);
  const std::span all(bytes);
  EXPECT_EQ(send(hash, 3000, 5000, all.subspan(3000)),
            SliceResult{slice::Refused{"the server sent content slices out of order (offset 3000 "
                                       "with 0 bytes held); that asset was discarded."}});
  expect_forgotten(hash);
  // The first slice, arriving late, claims no buffer that could never complete.
  EXPECT_EQ(send(hash, 0, 5000, all.first(3000)), SliceResult{slice::Unasked{}});
  EXPECT_TRUE(pending.partial.empty());
}

TEST_F(SliceTest, ContentNotAskedForIsDroppedUnread) {
  const auto bytes = pattern(100, 9);
  EXPECT_EQ(send(hash_bytes(bytes), 0, 100, bytes), SliceResult{slice::Unasked{}});
  // The total of 1073741824 is over the asset limit and the two bytes are no zstd frame, yet the
  // answer is `Unasked`: the request check comes before both the size check and decompression.
  EXPECT_EQ(accept_slice(pending, cache, h(7), 0, 1u << 30, std::vector<std::uint8_t>{1, 2}),
            SliceResult{slice::Unasked{}});
  EXPECT_TRUE(pending.partial.empty());
  EXPECT_TRUE(pending.received.empty());
}

TEST_F(SliceTest, BytesThatDoNotHashToTheRequestAreRejectedByTheCache) {
  // A made-up hash that the pattern's bytes do not produce. The slice itself is in order and
  // reaches its total of 64, so the mismatch only shows when the finished asset is handed to the
  // cache.
  const Hash claimed = h(3);
  pending.requested.emplace(claimed, Asker::Materials);
  const auto bytes = pattern(64, 2);
  const auto result = send(claimed, 0, 64, bytes);
  EXPECT_EQ(
      result,
      SliceResult{slice::Refused{"a server-pushed asset was rejected: " +
                                 cache::CacheError(cache::cache_error::HashMismatch{}).message()}});
  EXPECT_FALSE(pending.received.contains(claimed));
  EXPECT_FALSE(cache.get(claimed).has_value());
  expect_forgotten(claimed);
}

TEST_F(SliceTest, TheDeclaredTotalIsCheckedBeforeDecompression) {
  const Hash hash = h(4);
  pending.requested.emplace(hash, Asker::Materials);
  // Garbage bytes: a size refusal proves nothing was decompressed.
  const std::vector<std::uint8_t> junk{0xde, 0xad};
  EXPECT_EQ(accept_slice(pending, cache, hash, 0, 16'777'217, junk),
            SliceResult{slice::Refused{"the server offered a 16777217-byte asset, over the "
                                       "16777216-byte limit; it was refused before anything was "
                                       "allocated for it."}});
  expect_forgotten(hash);
  // The refusal erased the request, so it has to be entered again before the boundary case. A
  // total of exactly 16777216 is allowed, and with 1000 bytes sent the answer is `Accepted`, not
  // `Complete`.
  pending.requested.emplace(hash, Asker::Materials);
  EXPECT_EQ(send(hash, 0, 16'777'216, pattern(1000, 3)), SliceResult{slice::Accepted{}});
}

TEST_F(SliceTest, SlicesThatDoNotDecompressFreeTheAssetsBuffer) {
  const std::vector<std::uint8_t> zeros(1 << 20, 0);
  // Whole, this frame would expand to 2000 bytes and fit the 4000 still missing, so cutting it in
  // half is the only reason its case fails.
  const auto frame = zstd(pattern(2000, 5));
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string reason;
  } cases[] = {
      // 1 MiB of zeros where 4,000 bytes are left: stopped as it passes the total.
      {"bomb", zstd(zeros), "the slice expands past the asset's declared size"},
      {"cut frame", {frame.begin(), frame.begin() + frame.size() / 2}, "incomplete frame"},
      {"empty", {}, "incomplete frame"},
      {"not zstd", {1, 2, 3, 4, 5, 6, 7, 8, 9}, "Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is the low byte of the bad frame's size, for example 9 for the nine-byte case and 0
    // for the empty one.
    const auto [hash, bytes] = asked(5000, static_cast<std::uint8_t>(c.bytes.size()));
    // A good first slice makes the failure happen mid-asset, with 1000 bytes already buffered, so
    // the check afterwards shows that an existing buffer is released.
    ASSERT_EQ(send(hash, 0, 5000, std::span(bytes).first(1000)), SliceResult{slice::Accepted{}});
    EXPECT_EQ(accept_slice(pending, cache, hash, 1000, 5000, c.bytes),
              SliceResult{slice::Refused{
                  "the server sent a content slice that would not decompress: " + c.reason}});
    expect_forgotten(hash);
  }
}

TEST_F(SliceTest, AZeroByteAssetCompletesOnItsOnlySlice) {
  const auto [hash, bytes] = asked(0);
  // The slice is still a valid frame that expands to nothing, unlike the zero-length input refused
  // above. Zero bytes held already equals the total of zero, so the first slice completes the
  // asset.
  EXPECT_EQ(send(hash, 0, 0, bytes), SliceResult{slice::Complete{}});
  EXPECT_TRUE(pending.received.at(hash).empty());
}

// What the partial and received assets hold is bounded: buffers are counted at their
// declared total, refused past `kMaxHeldBytes` with the asking table named, and released
// when they complete; a completed asset that no texture awaits is not kept.
TEST_F(SliceTest, HeldAssetsAreBoundedAndCompletedOnesNotAwaitedAreDropped) {
  const std::uint64_t kBig = kMaxAssetBytes;
  const auto one_byte = std::vector<std::uint8_t>{0};
  std::size_t taken = 0;
  for (std::uint8_t i = 0; i < 10; ++i) {
    pending.requested.emplace(h(100 + i), Asker::Sounds);
    // One byte is sent but the full declared total is charged, so a few tiny slices are enough to
    // reach the bound.
    const auto result = send(h(100 + i), 0, kBig, one_byte);
    if (result == SliceResult{slice::Accepted{}}) {
      ++taken;
      continue;
    }
    EXPECT_EQ(result, SliceResult{slice::Refused{
                          "an asset of the server's sound table was refused: the assets this "
                          "client holds in transit would pass 134217728 bytes."}});
    expect_forgotten(h(100 + i));
  }
  // Seven buffers of 16777216 bytes come to 117440512. An eighth would bring the declared totals
  // alone to 134217728, leaving no room for any charge per entry.
  EXPECT_EQ(taken, 7u);
  EXPECT_LE(pending.held, kMaxHeldBytes);
  for (std::uint8_t i = 0; i < 7; ++i) {
    // Offset 5 does not match the one byte held, so each refusal drops its asset. This is how the
    // test empties all seven buffers and shows that `held` returns to zero.
    EXPECT_EQ(accept_slice(pending, cache, h(100 + i), 5, kBig, zstd(one_byte)),
              (SliceResult{slice::Refused{"the server sent content slices out of order (offset 5 "
                                          "with 1 bytes held); that asset was discarded."}}));
  }
  EXPECT_EQ(pending.held, 0u);

  // A picture completes into the cache only; a texture is kept for the emit, then released.
  auto picture = pattern(4000, 8);
  const Hash p = hash_bytes(picture);
  // Entered in `requested` but not in `awaited_textures`, which is why completion leaves nothing
  // in `received`.
  pending.requested.emplace(p, Asker::Pictures);
  EXPECT_EQ(send(p, 0, picture.size(), picture), SliceResult{slice::Complete{}});
  EXPECT_TRUE(cache.get(p).has_value());
  EXPECT_TRUE(pending.received.empty());
  EXPECT_EQ(pending.held, 0u);
  const auto [texture, bytes] = asked(3000);
  EXPECT_EQ(send(texture, 0, bytes.size(), bytes), SliceResult{slice::Complete{}});
  EXPECT_EQ(pending.received.at(texture), bytes);
  // A finished texture stays charged at its size plus a fixed cost per entry until
  // `forget_received` runs.
  EXPECT_EQ(pending.held, 3000u + kHeldEntryBytes);
  forget_received(pending);
  EXPECT_EQ(pending.held, 0u);
}

TEST(ContentRequests, HashesInTransitStopAtTheBoundAndThoseAskedBeforeAreStillAsked) {
  // A server naming fresh pictures in dialog after dialog and never sending them.
  Pending pending;
  std::vector<Hash> fresh;
  for (std::uint32_t i = 0; i < kMaxRequested + 1000; ++i) {
    // The counter is spread over the first four bytes, lowest first, so each hash is distinct: 258
    // gives 2, 1, 0, 0.
    Hash hash{};
    for (int b = 0; b < 4; ++b)
      hash[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    fresh.push_back(hash);
  }
  const std::span<const Hash> all(fresh);
  EXPECT_EQ(note_requested(pending, all.first(10), Asker::Materials).size(), 10u);
  const auto asked = note_requested(pending, all, Asker::Dialog);
  // The result includes the ten hashes noted before as well as the new ones that still fit. The
  // last 1000 are left out.
  EXPECT_EQ(asked.size(), kMaxRequested);
  EXPECT_EQ(pending.requested.size(), kMaxRequested);
  EXPECT_EQ(pending.requested.at(fresh[0]), Asker::Materials);  // the first asker stays
  // At the bound a hash asked for before is asked again; a new one is not.
  EXPECT_EQ(note_requested(pending, all.first(1), Asker::Pictures), std::vector<Hash>{fresh[0]});
  // This hash lies beyond the bound, so the call above never recorded it and it counts as new.
  EXPECT_TRUE(note_requested(pending, all.last(1), Asker::Pictures).empty());
}

TEST(ContentRequests, AreCutAtTheServersLimitInOrder) {
  std::vector<Hash> missing(1500);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // The index is stored high byte first to keep all 1500 hashes distinct: 1025 becomes 4, 1. A
    // misplaced or repeated hash would then fail the comparisons below.
    missing[i][0] = static_cast<std::uint8_t>(i >> 8);
    missing[i][1] = static_cast<std::uint8_t>(i);
  }
  const auto requests = content_requests(missing);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].hashes, std::vector<Hash>(missing.begin(), missing.begin() + 1024));
  EXPECT_EQ(requests[1].hashes, std::vector<Hash>(missing.begin() + 1024, missing.end()));
  // Exactly 1024 hashes fill one request with no empty one after it, and an empty list produces no
  // request.
  EXPECT_EQ(content_requests(std::span(missing).first(1024)).size(), 1u);
  EXPECT_TRUE(content_requests({}).empty());
}

TEST(WantedHashes, FollowTableOrderKeepDuplicatesAndSkipDefinitionsWithoutOne) {
  // Entry 1 keeps no texture and is skipped without leaving a gap, while the repeated `h(2)`
  // appears twice in the result.
  std::vector<proto::MaterialDef> materials(4);
  materials[0].texture = h(2);
  materials[2].texture = h(1);
  materials[3].texture = h(2);
  EXPECT_EQ(wanted(materials), (std::vector<Hash>{h(2), h(1), h(2)}));

  // Within one definition the model comes before its texture, and either may be absent without
  // affecting the other.
  std::vector<proto::ModelDef> models(3);
  models[0].model = h(5);
  models[0].texture = h(6);
  models[1].texture = h(7);
  models[2].model = h(8);
  EXPECT_EQ(wanted(models), (std::vector<Hash>{h(5), h(6), h(7), h(8)}));

  std::vector<proto::SoundDef> sounds(2);
  sounds[1].hash = h(9);
  EXPECT_EQ(wanted(sounds), std::vector<Hash>{h(9)});
}

TEST(WantedHashes, ADialogWantsItsDistinctPicturesInNodeOrder) {
  const auto image = [](std::uint8_t n) {
    tree::Node node;
    node.widget.value = tree::Widget::Image{h(n)};
    return node;
  };
  // Walking the nodes gives 4 from the first node's nine-slice, then 2, a repeated 4, 3 with a
  // repeated 2 as nine-slice, and 2 again. Unlike the tables, a dialog keeps only the first
  // occurrence, leaving 4, 2, 3.
  tree::Tree t;
  t.nodes.push_back(tree::Node{});
  t.nodes[0].style.nine_slice = h(4);
  t.nodes.push_back(image(2));
  t.nodes.push_back(image(4));
  t.nodes.push_back(image(3));
  t.nodes.back().style.nine_slice = h(2);
  t.nodes.push_back(image(2));
  EXPECT_EQ(wanted(t), (std::vector<Hash>{h(4), h(2), h(3)}));
}

}  // namespace
}  // namespace client::net
