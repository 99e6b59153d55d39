/*
 * Checks how a chunk's fluid layer is written to bytes and read back, and that malformed bytes are
 * refused with an exact message. A payload starts with a tag: 0x00 alone is a dry layer, 0x01 is
 * followed by four-byte runs of a block count and a fluid word, both low byte first, whose counts
 * must add up to 4096. The tests compare the bytes from encode literally, then hand bytes to
 * decode and inspect the layer or the typed error.
 */
#include "core/fluid/codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace orrvik_core::fluid::codec {
namespace {

using Bytes = std::vector<std::uint8_t>;
using layer::FluidLayer;

// Turns either outcome into one string, so a payload that is wrongly accepted shows up as
// "decoded" in the comparison.
std::string error_text(const Bytes& bytes) {
  const auto decoded = decode(bytes);
  return decoded ? "decoded" : decoded.error().message();
}

TEST(FluidCodec, DryIsOneByteAndUniformWetIsOneRun) {
  EXPECT_EQ(encode(FluidLayer{}), Bytes{0x00});

  const Fluid w = make_word(3, 27);  // 0x007B
  const auto full = FluidLayer::from_blocks(std::vector<Fluid>(4096, w));
  EXPECT_EQ(encode(full), (Bytes{0x01, 0x00, 0x10, 0x7B, 0x00}));
}

TEST(FluidCodec, RunsFollowBlockOrderAndRoundTrip) {
  FluidLayer layer;
  layer.set(0, 0, 0, make_word(1, 1));
  layer.set(1, 0, 0, make_word(1, 1));
  layer.set(15, 15, 15, make_word(15, 27));
  const auto bytes = encode(layer);
  // Three runs: 2 blocks of 0x0021 (1 * 32 + 1), 0x0FFD = 4093 dry blocks, 1 block of 0x01FB (15 *
  // 32 + 27). The first two blocks share a run because x moves fastest in block order.
  EXPECT_EQ(bytes, (Bytes{0x01, 2, 0, 0x21, 0x00, 0xFD, 0x0F, 0, 0, 1, 0, 0xFB, 0x01}));
  const auto back = decode(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, layer);

  // The worst case: every block different from the one before it.
  std::vector<Fluid> alternating(4096);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? make_word(2, 9) : 0;
  const auto busy = FluidLayer::from_blocks(alternating);
  const auto busy_bytes = encode(busy);
  // No neighbours merge, so the size is 1 + 4096 * 4 = 16385 bytes.
  EXPECT_EQ(busy_bytes.size(), kMaxPayloadBytes);
  EXPECT_EQ(decode(busy_bytes).value(), busy);
}

TEST(FluidCodec, RefusesMalformedPayloadsWithTheirText) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // A byte after the dry tag counts as one block too many, hence 4097. Counts are summed over
  // runs: 0x0800 + 0x0801 = 2048 + 2049 = 4097.
  const Case cases[] = {
      {{}, "a fluid payload needs at least a tag byte"},
      {{0x00, 0x00}, "fluid runs cover 4097 blocks; a chunk has 4096"},
      {{0x01}, "fluid runs cover 0 blocks; a chunk has 4096"},
      {{0x02}, "unknown fluid encoding 2"},
      {{0xFF, 0x00}, "unknown fluid encoding 255"},
      {{0x01, 0x00, 0x00, 0x21, 0x00}, "a fluid run covers no blocks"},
      {{0x01, 0x00, 0x10, 0x00, 0x00, 0x01}, "a fluid payload ended in the middle of a run"},
      {{0x01, 0x00, 0x10, 0x00, 0x00, 0x01, 0x00, 0x00},
       "a fluid payload ended in the middle of a run"},
      {{0x01, 0x00, 0x08, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00},
       "fluid runs cover 4097 blocks; a chunk has 4096"},
      {{0x01, 0xFF, 0xFF, 0x00, 0x00}, "fluid runs cover 65535 blocks; a chunk has 4096"},
      {{0x01, 0x00, 0x08, 0x00, 0x00}, "fluid runs cover 2048 blocks; a chunk has 4096"},
      {{0x01, 0x00, 0x10, 0x20, 0x00}, "fluid word 32 is not a state a block can be in"},
      {{0x01, 0x00, 0x10, 0x3C, 0x00}, "fluid word 60 is not a state a block can be in"},
      {{0x01, 0x00, 0x10, 0x1B, 0x00}, "fluid word 27 is not a state a block can be in"},
      {{0x01, 0x00, 0x10, 0x21, 0x02}, "fluid word 545 is not a state a block can be in"},
      // A bad word is reported before the length it would overshoot.
      {{0x01, 0xFF, 0xFF, 0x20, 0x00}, "fluid word 32 is not a state a block can be in"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(c.bytes), c.text);

  EXPECT_TRUE(decode(Bytes{}).error().is<fluid_decode_error::Empty>());
  const auto overshoot = decode(Bytes{0x00, 0x00}).error();
  ASSERT_TRUE(overshoot.is<fluid_decode_error::WrongLength>());
  EXPECT_EQ(overshoot.get<fluid_decode_error::WrongLength>()->covered, 4097u);
  EXPECT_EQ(decode(Bytes{0x01, 0x00, 0x10, 0x20, 0x00})
                .error()
                .get<fluid_decode_error::NotAState>()
                ->value,
            0x20);
}

TEST(FluidCodec, AcceptsTheFullestWordAndDecodesDryRunsToDry) {
  // 0x3B is 1 * 32 + 27, the largest amount a block may hold.
  const auto full = decode(Bytes{0x01, 0x00, 0x10, 0x3B, 0x00});
  ASSERT_TRUE(full);
  EXPECT_EQ(full->wet()->wet_count, 4096u);
  EXPECT_EQ(full->at(4095), 0x3B);

  const auto dry = decode(Bytes{0x01, 0x00, 0x10, 0x00, 0x00});
  ASSERT_TRUE(dry);
  EXPECT_TRUE(dry->is_dry());
  // Two runs of 2048 with the same word are accepted, although encode would write a dry layer as
  // the single byte 0x00.
  const auto dry_pieces = decode(Bytes{0x01, 0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00});
  ASSERT_TRUE(dry_pieces);
  EXPECT_TRUE(dry_pieces->is_dry());
}

}  // namespace
}  // namespace orrvik_core::fluid::codec
