/*
 * Pins the wire form of ServerMessage from both sides: values are encoded and compared with
 * hand-written bytes, and bytes are decoded and compared with values or with an expected error.
 * The leading bytes select the variant, so the order of variants is part of the format and moving
 * one breaks these tests. Decoding and validation are separate steps, with decode going first: a
 * payload can decode well and still be refused by validate_server_message.
 */
#include "core/proto/server.h"

#include <gtest/gtest.h>

#include "core/proto/validate.h"
#include "tests/core/proto/server_samples.h"
#include "tests/core/proto/wire.h"

namespace orrvik_core::proto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::error_text;
using testing::hex_bytes;
using testing::with_run;
using S = ServerMessage;

Bytes enc(const ServerMessage& m) {
  return testing::encoded(m);
}

TEST(ServerMessage, EveryVariantRoundTripsInVariantOrder) {
  const auto messages = testing::every_server_variant();
  // The count and the index check in the loop work together: 58 samples, with sample i holding
  // variant i, cover indexes 0 to 57 with no gap or repeat. A new variant needs a sample at its
  // own position and a new count here.
  ASSERT_EQ(messages.size(), 58u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(messages[i].value.index(), i);
    const Bytes bytes = enc(messages[i]);
    ASSERT_FALSE(bytes.empty());
    // Comparing one byte is enough because an index below 128 fits in a single varint byte; index
    // 128 would need two, 80 01.
    EXPECT_EQ(bytes[0], i);
    const auto back = decode<ServerMessage>(bytes);
    ASSERT_TRUE(back.has_value()) << error_text(back);
    EXPECT_EQ(*back, messages[i]);
    // The samples keep within every limit.
    EXPECT_EQ(error_text(validate_server_message(*back)), "ok");
  }
}

TEST(ServerMessage, ByteForms) {
  const struct {
    // Signed chunk coordinates are zigzag varints, so {1, -1, 0} becomes 02 01 00. Floats are
    // little-endian: 0.5 is 0x3F000000, written 00 00 00 3F. Strings and lists start with their
    // length, and an absent optional is a single 00, so the chat row reads 09, 00, then 02 for two
    // bytes of text, then 68 69.
    ServerMessage message;
    Bytes bytes;
  } cases[] = {
      {{S::ForgetChunk{{1, -1, 0}}}, hex_bytes("06 02 01 00")},
      {{S::SelectedSlot{5}}, hex_bytes("28 05")},
      {{S::TimeOfDay{0.5f}}, hex_bytes("12 00 00 00 3F")},
      {{S::ViewDistanceCap{0, 0}}, hex_bytes("15 00 00")},
      {{S::Disconnect{{DisconnectReason::ShuttingDown{}}}}, hex_bytes("0A 07")},
      {{S::Chat{std::nullopt, "hi"}}, hex_bytes("09 00 02 68 69")},
      {{S::TaggedBytes{1, {0xAB}}}, hex_bytes("08 01 01 AB")},
      {{S::SkyModifier{}}, hex_bytes("2C 00")},
      {{S::HudValues{"m", {{"k", {hud::state::Flag{true}}}}}},
       hex_bytes("25 01 6D 01 01 6B 02 01")},
      {{S::HoverLines{{{7, "x"}}}}, hex_bytes("39 01 07 01 78")},
      {{S::ShowDialog{"f", testing::spacer_tree(), true}},
       concat(with_run(hex_bytes("1C 01 66 01 0B"), 13), hex_bytes("01"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(enc(c.message), c.bytes);
    const auto back = decode<ServerMessage>(c.bytes);
    ASSERT_TRUE(back.has_value()) << error_text(back);
    EXPECT_EQ(*back, c.message);
  }
  // This prefix is valid up to the tick, so the next byte decides the result: 0 and 1 are accepted
  // and 2 fails as a bool. The closing 2A belongs to the message too, since a leftover byte would
  // give a trailing-bytes error instead of ok.
  Bytes joined = concat(hex_bytes("04"), with_run({}, 32));
  joined = concat(joined, hex_bytes("00 00 00 07"));  // spawn, tick
  EXPECT_EQ(error_text(decode<ServerMessage>(concat(joined, hex_bytes("00 2A")))), "ok");
  EXPECT_EQ(error_text(decode<ServerMessage>(concat(joined, hex_bytes("01 2A")))), "ok");
  const auto bad_operator = decode<ServerMessage>(concat(joined, hex_bytes("02 2A")));
  ASSERT_FALSE(bad_operator.has_value());
  EXPECT_EQ(bad_operator.error().source()->message(), decode_error::BadBool{}.message());

  // PlayerState: tick, chunk, six zero floats, then on_ground, cooldown and no riding.
  const Bytes state = with_run(hex_bytes("0D 00 00 00 00"), 24);
  // FF has its high bit set, so a varint reader would go on and swallow the 00 meant for riding.
  // Getting 0xFF back shows that cooldown is one raw byte with no range check.
  const auto any_cooldown = decode<ServerMessage>(concat(state, hex_bytes("01 FF 00")));
  ASSERT_TRUE(any_cooldown.has_value()) << error_text(any_cooldown);
  EXPECT_EQ(std::get<S::PlayerState>(any_cooldown->value).cooldown, 0xFF);
  const auto bad_ground = decode<ServerMessage>(concat(state, hex_bytes("02 00 00")));
  ASSERT_FALSE(bad_ground.has_value());
  EXPECT_EQ(bad_ground.error().source()->message(), decode_error::BadBool{}.message());
}

TEST(ServerMessage, PayloadsThatDoNotDecode) {
  const struct {
    Bytes payload;
    std::string text;
    // The outer text is the same for malformed payloads of different kinds; the source tells them
    // apart. An empty string here means that the error must have no source at all.
    std::string source;
  } cases[] = {
      {hex_bytes("3A"), "malformed message", decode_error::BadVariant{}.message()},     // index 58
      {hex_bytes("80 01"), "malformed message", decode_error::BadVariant{}.message()},  // index 128
      {hex_bytes("09 02 00"), "malformed message",
       decode_error::BadOption{}.message()},  // chat from tag
      {hex_bytes("0A 08"), "malformed message", decode_error::BadVariant{}.message()},  // reason 8
      {hex_bytes("25 00 01 00 03"), "malformed message",
       decode_error::BadVariant{}.message()},  // HUD value 3
      {hex_bytes("07 03"), "malformed message", decode_error::BadVariant{}.message()},  // Edit 3
      {hex_bytes("1E 01 C0"), "malformed message",
       decode_error::BadUtf8{}.message()},  // form not UTF-8
      {hex_bytes("1C 00 01 0E"), "malformed message",
       decode_error::BadVariant{}.message()},  // widget 14
      {hex_bytes("28 05 00"), "message decoded with 1 trailing bytes", ""},
      {{}, "message is empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const auto result = decode<ServerMessage>(c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.text);
    if (c.source.empty()) {
      EXPECT_EQ(result.error().source(), nullptr);
    } else {
      ASSERT_NE(result.error().source(), nullptr);
      EXPECT_EQ(result.error().source()->message(), c.source);
    }
  }
}

TEST(ServerMessage, SizeLimitsApplyAfterDecoding) {
  // One byte over the limit of 262,144. The decode has to succeed first, or the test would not
  // show that the limit belongs to validation.
  const ServerMessage slice{S::ContentSlice{{}, 0, 262'145, Bytes(262'145, 1)}};
  const auto decoded = decode<ServerMessage>(enc(slice));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(error_text(validate_server_message(*decoded)),
            "content_chunk is 262145 bytes, over the 262144-byte limit");

  const ServerMessage summary{S::ChunkSummary{{}, Bytes(8'451, 1)}};
  const auto summary_back = decode<ServerMessage>(enc(summary));
  ASSERT_TRUE(summary_back.has_value());
  EXPECT_EQ(error_text(validate_server_message(*summary_back)),
            "chunk_summary is 8451 bytes, over the 8450-byte limit");
}

}  // namespace
}  // namespace orrvik_core::proto
