#include "core/base/frame.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <thread>
#include <variant>

namespace orrvik_core::persist {
namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 7 % 13);
  return out;
}

/// A frame that does not state its content size.
std::vector<std::uint8_t> unsized_frame(std::span<const std::uint8_t> payload) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> out(ZSTD_compressBound(payload.size()) + 64);
  ZSTD_inBuffer in{payload.data(), payload.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  EXPECT_EQ(ZSTD_compressStream2(cctx, &ob, &in, ZSTD_e_end), 0u);
  ZSTD_freeCCtx(cctx);
  out.resize(ob.pos);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

TEST(Frame, RoundTripsWithAndWithoutDictionary) {
  const auto payload = pattern(10'000);
  const auto plain = *compress_frame(payload);
  EXPECT_EQ(*decompress_bounded(plain, payload.size()), payload);

  const auto dict = pattern(4'096);
  const auto with_dict = *compress_frame(payload, dict);
  EXPECT_EQ(*decompress_bounded(with_dict, payload.size(), dict), payload);
  EXPECT_FALSE(decompress_bounded(with_dict, payload.size()).has_value());

  EXPECT_TRUE(decompress_bounded(*compress_frame({}), 0)->empty());
}

TEST(Frame, DeclaredContentPastTheBoundIsRefusedUnread) {
  const auto payload = pattern(1'001);
  auto refused = decompress_bounded(*compress_frame(payload), 1'000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "decompressed content exceeds the bound of 1000 bytes");

  // A header that claims 2^40 bytes: refused from the header alone, nothing allocated.
  auto frame = *compress_frame(pattern(16));
  // Rewrite as a single-segment frame with an 8-byte content size field.
  ASSERT_EQ(frame[4], 0x20);  // single segment, 1-byte content size
  std::vector<std::uint8_t> huge{0x28, 0xB5, 0x2F, 0xFD, 0xE0, 0, 0, 0, 0, 0, 1, 0, 0};
  huge.insert(huge.end(), frame.begin() + 6, frame.end());
  ASSERT_EQ(ZSTD_getFrameContentSize(huge.data(), huge.size()), 1ull << 40);
  EXPECT_EQ(decompress_bounded(huge, 4'194'304).error().message(),
            "decompressed content exceeds the bound of 4194304 bytes");
}

TEST(Frame, UnsizedFramesAreCutAtTheBound) {
  const auto payload = pattern(300'000);
  const auto frame = unsized_frame(payload);
  EXPECT_EQ(*decompress_bounded(frame, payload.size()), payload);
  EXPECT_EQ(decompress_bounded(frame, payload.size() - 1).error().message(),
            "decompressed content exceeds the bound of 299999 bytes");
}

TEST(Frame, ConcatenatedFramesAndDamage) {
  const auto a = pattern(100);
  const auto b = pattern(50);
  auto both = *compress_frame(a);
  const auto second = *compress_frame(b);
  both.insert(both.end(), second.begin(), second.end());
  auto joined = a;
  joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(*decompress_bounded(both, 150), joined);
  EXPECT_FALSE(decompress_bounded(both, 149).has_value());

  const auto frame = unsized_frame(pattern(5'000));
  EXPECT_EQ(decompress_bounded(std::span(frame).first(frame.size() - 3), 5'000).error().message(),
            "the zstd frame is truncated");
  const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(decompress_bounded(garbage, 100).error().message(), "Unknown frame descriptor");
  EXPECT_FALSE(decompress_bounded({}, 100).has_value());
}

/// What a call gave: its bytes, or its error's text.
using Outcome = std::variant<std::vector<std::uint8_t>, std::string>;

Outcome outcome_of(const std::expected<std::vector<std::uint8_t>, TextError>& result) {
  if (result) return *result;
  return result.error().message();
}

// Each thread keeps its zstd contexts from call to call: whatever one call leaves in them
// (a dictionary, a window limit, a stream cut off by an error, tables sized for a large
// input) must not change what a later call gives. Every step run after all the others, in
// both orders, gives what it gives on a thread of its own with new contexts.
TEST(Frame, ReusedContextsGiveWhatNewOnesGive) {
  const auto large = pattern(300'000);
  const auto dict = pattern(4'096);
  const auto unsized = unsized_frame(large);
  const auto with_dict = *compress_frame(pattern(10'000), dict);
  const auto small = *compress_frame(pattern(100));
  const std::vector<std::function<Outcome()>> steps{
      [&] { return outcome_of(compress_frame(large)); },
      [&] { return outcome_of(compress_frame(pattern(10'000), dict)); },
      [&] { return outcome_of(compress_frame(pattern(100))); },
      [&] { return outcome_of(compress_frame({})); },
      [&] { return outcome_of(decompress_bounded(unsized, large.size())); },
      [&] { return outcome_of(decompress_bounded(unsized, 1'000)); },  // window too large
      [&] { return outcome_of(decompress_bounded(with_dict, 10'000, dict)); },
      [&] { return outcome_of(decompress_bounded(with_dict, 10'000)); },  // no dictionary
      [&] {
        return outcome_of(
            decompress_bounded(std::span(unsized).first(unsized.size() / 2), large.size()));
      },
      [&] { return outcome_of(decompress_bounded(small, 100)); },
  };
  std::vector<Outcome> alone(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    std::thread([&] { alone[i] = steps[i](); }).join();
  }
  for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i](), alone[i]) << "step " << i;
  for (std::size_t i = steps.size(); i-- > 0;) EXPECT_EQ(steps[i](), alone[i]) << "step " << i;
  // The outcomes themselves: the frames decode, and the refusals are refusals.
  EXPECT_EQ(std::get<0>(alone[4]), large);
  EXPECT_EQ(alone[5].index(), 1u);
  EXPECT_EQ(alone[7].index(), 1u);
  EXPECT_EQ(alone[8], Outcome(std::string("the zstd frame is truncated")));
  // Compression is plain zstd at the level, byte for byte.
  std::vector<std::uint8_t> plain(ZSTD_compressBound(large.size()));
  plain.resize(ZSTD_compress(plain.data(), plain.size(), large.data(), large.size(), kZstdLevel));
  EXPECT_EQ(std::get<0>(alone[0]), plain);
}

// A buffer kept from call to call holds the last frame and whatever was past it: the next
// frame must still be what a fresh compression gives, whether it is larger or smaller, and
// with or without a dictionary.
TEST(Frame, CompressingIntoAKeptBufferGivesTheFreshFrame) {
  const auto dict = pattern(4'096);
  struct Step {
    std::vector<std::uint8_t> payload;
    bool with_dict;
  };
  const Step steps[] = {{pattern(100), false},
                        {pattern(300'000), false},
                        {pattern(3), false},
                        {pattern(10'000), true},
                        {{}, false},
                        {pattern(8'192), false},
                        {pattern(10'000), false},
                        {pattern(2), true}};
  std::vector<std::uint8_t> buffer(64, 0xAB);
  for (const Step& step : steps) {
    const std::span<const std::uint8_t> d =
        step.with_dict ? std::span(dict) : std::span(dict).first(0);
    const auto fresh = compress_frame(step.payload, d);
    ASSERT_TRUE(fresh);
    const auto kept = compress_frame_into(step.payload, d, buffer);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::vector(kept->begin(), kept->end()), *fresh) << step.payload.size();
    EXPECT_EQ(kept->data(), buffer.data());
    EXPECT_EQ(*decompress_bounded(*kept, step.payload.size(), d), step.payload);
  }
}

}  // namespace
}  // namespace orrvik_core::persist
