/*
 * Tests how queued content files leave a connection as compressed slices. A fixture writes files
 * into a temporary mod folder and indexes them on first use; each test then requests hashes from a
 * Transfers object and drains it through next_slices. Slices are checked by decompressing them and
 * comparing with the file's bytes, and the running sent count is followed alongside. Files have to
 * be added before the index is first asked for, since it is built only once.
 */
#include "server/transport/transfers.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base/frame.h"
#include "core/base/log.h"
#include "tests/core/support/temp_dir.h"

namespace orrvik_server::content {
namespace {

using orrvik_core::content::ContentHash;
using orrvik_core::content::ContentIndex;
using Slice = orrvik_core::proto::ServerMessage::ContentSlice;

constexpr std::uint64_t kSlice = Transfers::kSliceBytes;

// The same seed gives the same bytes. Random data hardly compresses, so a full slice of it yields
// a frame about as large as its input, the hard case for the frame size limit.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

/// A content index of the files written into a temporary mod folder.
class TransfersTest : public ::testing::Test {
 protected:
  // Returns the hash of the bytes just written, which is what a request names. A file added after
  // the first index() call reaches the folder but not the index, so its hash is refused.
  ContentHash add(const std::string& name, const std::string& bytes) {
    dir_.write(name, bytes);
    files_[name] = bytes;
    return hash_of(name);
  }
  // The name must have been added before: operator[] would otherwise create an empty entry and
  // hash that.
  ContentHash hash_of(const std::string& name) {
    return orrvik_core::content::hash_bytes(
        {reinterpret_cast<const std::uint8_t*>(files_[name].data()), files_[name].size()});
  }
  // Built lazily so that a test can add its files first; later calls return the same index
  // unchanged.
  const ContentIndex& index() {
    if (!built_) {
      EXPECT_TRUE(index_.add_mod_with("demo", dir_.path(), {}));
      built_ = true;
    }
    return index_;
  }

  orrvik_core::testing::TempDir dir_;
  std::map<std::string, std::string> files_;
  ContentIndex index_;
  bool built_ = false;
};

// std::get throws on any other kind of message, so a test also fails if something other than a
// slice is returned.
std::vector<Slice> slices_of(std::vector<orrvik_core::proto::ServerMessage> messages) {
  std::vector<Slice> out;
  for (auto& m : messages) out.push_back(std::get<Slice>(std::move(m.value)));
  return out;
}

/// Checks that `slice` is one complete frame without a dictionary holding exactly the
/// file's bytes from its offset, and small enough for the message.
void expect_frame_of(const Slice& slice, const std::string& file, std::uint64_t length) {
  SCOPED_TRACE(::testing::Message() << "slice at " << slice.offset);
  const auto& frame = slice.bytes;
  EXPECT_LT(frame.size(), 262'144u);
  // The first frame's length equals the whole buffer, so nothing is cut off and no second frame
  // follows.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), length);
  EXPECT_EQ(ZSTD_getDictID_fromFrame(frame.data(), frame.size()), 0u);
  const auto raw = orrvik_core::persist::decompress_bounded(frame, length);
  ASSERT_TRUE(raw);
  EXPECT_EQ(std::string(raw->begin(), raw->end()), file.substr(slice.offset, length));
  EXPECT_EQ(slice.total, file.size());
}

TEST_F(TransfersTest, EachHashIsAcceptedOncePerConnectionAndOnlyWhenIndexed) {
  const auto a = add("a.png", "aaaa");
  ContentHash unknown{};
  unknown.fill(0xEE);
  Transfers t;
  EXPECT_EQ(t.request({}, index()), 0u);
  EXPECT_EQ(t.request(std::vector{unknown, unknown}, index()), 0u);
  EXPECT_FALSE(t.has_queued());
  EXPECT_TRUE(t.granted.empty());
  // Three hashes, one accepted: the unknown one is not indexed and the second a is a duplicate
  // within the same request.
  EXPECT_EQ(t.request(std::vector{a, unknown, a}, index()), 1u);
  EXPECT_EQ(t.queue, (std::deque{a}));
  EXPECT_EQ(t.request(std::vector{a}, index()), 0u);
  // Sent or not, it is never queued again.
  EXPECT_EQ(slices_of(t.next_slices(index())).size(), 1u);
  EXPECT_EQ(t.request(std::vector{a}, index()), 0u);
  EXPECT_FALSE(t.has_queued());
  // An empty queue makes nothing and changes nothing.
  const std::uint64_t sent = t.sent;
  EXPECT_TRUE(t.next_slices(index()).empty());
  EXPECT_EQ(t.sent, sent);
  EXPECT_EQ(t.offset, 0u);
}

TEST_F(TransfersTest, FilesAreCutIntoIndependentFramesOfTheSliceLength) {
  struct Case {
    std::size_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> slices;  // offset, length
  };
  const std::vector<Case> cases = {
      {0, {{0, 0}}},
      {1, {{0, 1}}},
      {kSlice, {{0, kSlice}}},
      {kSlice + 1, {{0, kSlice}, {kSlice, 1}}},
      {3 * kSlice + 5, {{0, kSlice}, {kSlice, kSlice}, {2 * kSlice, kSlice}, {3 * kSlice, 5}}},
  };
  // All files are written before the second loop, because its first index() call fixes what the
  // index holds.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "file of " << c.size << " bytes");
    add("f" + std::to_string(i) + ".png", random_bytes(c.size, static_cast<std::uint32_t>(i)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string name = "f" + std::to_string(i) + ".png";
    SCOPED_TRACE(::testing::Message() << "file of " << c.size << " bytes");
    Transfers t;
    ASSERT_EQ(t.request(std::vector{hash_of(name)}, index()), 1u);
    std::vector<Slice> got;
    // The longest case has four slices, so four calls are enough even at one slice each; surplus
    // calls must add nothing.
    for (int call = 0; call < 4; ++call) {
      auto more = slices_of(t.next_slices(index()));
      EXPECT_LE(more.size(), Transfers::kSlicesPerCall);
      got.insert(got.end(), more.begin(), more.end());
    }
    ASSERT_EQ(got.size(), c.slices.size());
    for (std::size_t s = 0; s < got.size(); ++s) {
      EXPECT_EQ(got[s].hash, hash_of(name));
      EXPECT_EQ(got[s].offset, c.slices[s].first);
      expect_frame_of(got[s], files_[name], c.slices[s].second);
    }
    // The count is of file bytes before compression, not of frame bytes.
    EXPECT_EQ(t.sent, c.size);
    EXPECT_FALSE(t.has_queued());
  }
}

TEST_F(TransfersTest, TwoSlicesACallMayEndOneFileAndBeginTheNext) {
  // The last letter makes the three hashes differ. Each file is 100,001 bytes, hence 300,003 sent
  // in the end.
  const std::string bytes(100'000, 'z');
  const auto a = add("a.png", bytes + "a");
  const auto b = add("b.png", bytes + "b");
  const auto c = add("c.png", bytes + "c");
  Transfers t;
  ASSERT_EQ(t.request(std::vector{a, b, c}, index()), 3u);
  const auto first = slices_of(t.next_slices(index()));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].hash, a);
  EXPECT_EQ(first[1].hash, b);
  expect_frame_of(first[1], files_["b.png"], 100'001);
  const auto second = slices_of(t.next_slices(index()));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].hash, c);
  EXPECT_TRUE(t.next_slices(index()).empty());
  EXPECT_EQ(t.sent, 300'003u);
}

TEST_F(TransfersTest, NoSliceIsBegunOnceTheBudgetIsSpent) {
  const auto a = add("a.png", random_bytes(kSlice + 1, 1));
  const auto b = add("b.png", "b");
  Transfers t;
  // One byte of budget is left. The check comes before a slice begins, so a full slice still goes
  // out and overshoots; the second slice of a and all of b then stay queued.
  t.sent = Transfers::kBudget - 1;
  ASSERT_EQ(t.request(std::vector{a, b}, index()), 2u);
  const auto last = slices_of(t.next_slices(index()));
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].offset, 0u);
  expect_frame_of(last[0], files_["a.png"], kSlice);
  EXPECT_EQ(t.sent, Transfers::kBudget - 1 + kSlice);
  EXPECT_TRUE(t.next_slices(index()).empty());
  // Hashes are still accepted, but nothing goes out any more.
  const auto c = add("c.png", "c");
  Transfers fresh;
  fresh.sent = Transfers::kBudget;
  EXPECT_EQ(fresh.request(std::vector{c}, index()), 0u);  // the index was built before c
  EXPECT_EQ(fresh.request(std::vector{b}, index()), 1u);
  EXPECT_TRUE(fresh.next_slices(index()).empty());
  EXPECT_TRUE(fresh.has_queued());
}

// Stands in for the compressor: only input of exactly one full slice fails, anything shorter is
// really compressed.
std::expected<std::vector<std::uint8_t>, orrvik_core::TextError> refuse_full_slices(
    std::span<const std::uint8_t> raw) {
  if (raw.size() == kSlice) return std::unexpected(orrvik_core::TextError("out of memory"));
  return compress_slice(raw);
}

TEST_F(TransfersTest, AFailedSliceDropsTheRestOfItsFileAndTheNextFileFollows) {
  // The 7-byte tail would compress, so its absence shows that the failure dropped the whole file.
  const auto big = add("big.png", std::string(kSlice + 7, 'x'));
  const auto small = add("small.png", "small");
  orrvik_core::log::Capture capture;
  Transfers t;
  t.compress = refuse_full_slices;
  ASSERT_EQ(t.request(std::vector{big, small}, index()), 2u);
  const auto got = slices_of(t.next_slices(index()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hash, small);
  expect_frame_of(got[0], files_["small.png"], 5);
  EXPECT_EQ(t.sent, 5u);
  EXPECT_TRUE(capture.contains("error could not compress content slice: out of memory"));
  EXPECT_TRUE(t.next_slices(index()).empty());
  // A failed file stays spent for this connection and cannot be asked for again.
  EXPECT_EQ(t.request(std::vector{big}, index()), 0u);
}

TEST_F(TransfersTest, AFileThatLeftTheIndexIsDroppedUnsent) {
  const auto a = add("a.png", "aaa");
  Transfers t;
  ASSERT_EQ(t.request(std::vector{a}, index()), 1u);
  // The hash was accepted against the full index; the empty one plays the index after the file is
  // gone.
  const ContentIndex empty;
  EXPECT_TRUE(t.next_slices(empty).empty());
  EXPECT_FALSE(t.has_queued());
  EXPECT_EQ(t.sent, 0u);
  EXPECT_EQ(t.request(std::vector{a}, index()), 0u);
}

}  // namespace
}  // namespace orrvik_server::content
