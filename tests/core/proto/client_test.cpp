/*
 * Pins the wire format of client messages from three sides: round trips of a sample of each
 * variant, exact bytes for chosen messages, and the errors for payloads that must be refused. A
 * message is its variant index in the first byte followed by its fields, so the order of the
 * variant is part of the protocol. The same size limit is checked on encode and on decode, and
 * decode has to use up the whole payload to succeed.
 */
#include "core/proto/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/core/proto/wire.h"

namespace orrvik_core::proto {
namespace {

using testing::Bytes;
using testing::concat;
using testing::error_text;
using testing::hex_bytes;
using testing::with_run;
using M = ClientMessage;

Bytes enc(const ClientMessage& m) {
  return testing::encoded(m);
}

// Fills the key with consecutive values counted up from first, so the keys in one message differ
// from each other and a swap of two key fields shows up in the round trip.
Bytes32 key(std::uint8_t first) {
  Bytes32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

WireSignature signature(std::uint8_t first) {
  WireSignature s;
  // Steps of 3 set this pattern apart from the one key makes. The loop writes every byte, which
  // matters because s is declared without an initializer.
  for (std::size_t i = 0; i < s.bytes.size(); ++i)
    s.bytes[i] = static_cast<std::uint8_t>(first + 3 * i);
  return s;
}

// One message of every variant, in variant order, with every field away from its default.
std::vector<ClientMessage> every_variant() {
  // 27 entries, one for each bit of the 27-bit masks such as 0x7FFFFFF used with them. Zeros are
  // mixed in so that empty cells travel too.
  const std::vector<MaterialId> cells = {0,  2,  3,  0,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                         15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
  // Position matters: entry i has to hold alternative i of the variant. A new message type needs
  // its sample at the same place in this list, or the index check in the round-trip test stops
  // there.
  return {
      {M::Hello{90, key(1), "Ädä\x01"}},
      {M::AuthResponse{signature(7)}},
      {M::ContentRequest{{key(3), key(200)}}},
      {M::JoinWorld{}},
      {M::PlayerInput{77, {0.5f, 0, -1}, 0.25f, -0.2f, 9}},
      {M::BlockDelta{Edit{Edit::Partial{{1, -2, 3}, 4, 0x7FFFFFF}}}},
      {M::Chat{"hello"}},
      {M::AddKey{key(10), key(20), signature(1), key(30)}},
      {M::RotateKey{key(40), std::nullopt, signature(9)}},
      {M::Disconnect{}},
      {M::StartDig{{-7, 8, -9}}},
      {M::CancelDig{}},
      {M::SelectTool{"axe"}},
      {M::Place{{1, 2, 3}, 300, 0x1FF, {-1, 0, 1}, "engraved", cells}},
      {M::ViewDistance{8, 12}},
      {M::Punch{(std::uint64_t{5} << 32) | 3}},
      {M::Action{"mod:jump", true}},
      {M::DialogEvent{"form", {DialogEvent::Chiselled{"editor", 0x7FFFFF6, cells}}}},
      {M::SwapOffhand{3}},
      {M::SelectSlot{8}},
      {M::SetSetting{"mod:quality", 2}},
      {M::Use{SubNodePos{4, 5, 6}}},
  };
}

TEST(ClientMessage, EveryVariantRoundTripsInVariantOrder) {
  const auto messages = every_variant();
  // Fails as soon as the variant gains an alternative that has no sample in the list, so a new
  // message can't go untested.
  ASSERT_EQ(messages.size(), std::variant_size_v<decltype(ClientMessage::value)>);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(messages[i].value.index(), i);
    const Bytes bytes = enc(messages[i]);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], i);  // the variant index is the first byte
    const auto back = decode<ClientMessage>(bytes);
    ASSERT_TRUE(back.has_value()) << error_text(back);
    EXPECT_EQ(*back, messages[i]);
  }
}

TEST(ClientMessage, EveryDialogEventRoundTrips) {
  const std::vector<DialogEvent> events = {
      {DialogEvent::Pressed{"ok", PressKind::Double}},
      {DialogEvent::Submitted{"field", "typed"}},
      {DialogEvent::Toggled{"box", true}},
      {DialogEvent::Slid{"slider", -40}},
      {DialogEvent::Chose{"list", 3}},
      {DialogEvent::Clicked{"chest", 11, SlotClick::ShiftRight}},
      {DialogEvent::Closed{}},
      {DialogEvent::Chiselled{"editor", 5, {}}},
      {DialogEvent::Dropped{SlotClick::Right}},
  };
  const std::vector<std::string_view> kinds = {"pressed", "submitted", "toggled",
                                               "slid",    "chose",     "clicked",
                                               "closed",  "chiselled", "dropped"};
  ASSERT_EQ(events.size(), std::variant_size_v<decltype(DialogEvent::value)>);
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].value.index(), i);
    EXPECT_EQ(events[i].kind_name(), kinds[i]);
    // Dialog events are tested inside the message that carries them, so the form name and the
    // nested variant index go through the codec as well.
    const ClientMessage m{M::DialogEvent{"f", events[i]}};
    const auto back = decode<ClientMessage>(enc(m));
    ASSERT_TRUE(back.has_value()) << error_text(back);
    EXPECT_EQ(*back, m);
  }
  EXPECT_EQ(name(PressKind::Double), "double");
  EXPECT_EQ(name(SlotClick::ShiftLeft), "shift_left");
}

TEST(ClientMessage, ByteForms) {
  const Bytes32 k = key(0x40);
  // Index 00, then 5A for protocol 90. The key follows as 32 raw bytes with no count in front,
  // while the name gets its length: 02 61 62 for "ab".
  Bytes hello = hex_bytes("00 5A");
  hello.insert(hello.end(), k.begin(), k.end());
  hello.insert(hello.end(), {0x02, 0x61, 0x62});

  WireSignature sig = signature(0x11);
  // Unlike a key, a signature is preceded by its byte count, 0x40 for 64.
  Bytes auth = hex_bytes("01 40");
  auth.insert(auth.end(), sig.bytes.begin(), sig.bytes.end());

  // Integers are varints, so 300 becomes AC 02, and signed coordinates are zigzag coded first, so
  // 1, -1, 0 becomes 02 01 00. The {-1, 0, 1} in Place is different: one plain byte per component,
  // FF 00 01. An absent option is a single 00, and a present one is 01 and then the value. The 20
  // zero bytes in PlayerInput are its five floats.
  const struct {
    ClientMessage message;
    Bytes bytes;
  } cases[] = {
      {{M::JoinWorld{}}, hex_bytes("03")},
      {{M::Disconnect{}}, hex_bytes("09")},
      {{M::CancelDig{}}, hex_bytes("0B")},
      {{M::SelectSlot{5}}, hex_bytes("13 05")},
      {{M::SwapOffhand{0}}, hex_bytes("12 00")},
      {{M::ViewDistance{8, 12}}, hex_bytes("0E 08 0C")},
      {{M::Chat{"hi"}}, hex_bytes("06 02 68 69")},
      {{M::SelectTool{}}, hex_bytes("0C 00")},
      {{M::SelectTool{"axe"}}, hex_bytes("0C 01 03 61 78 65")},
      {{M::Use{}}, hex_bytes("15 00")},
      {{M::Use{SubNodePos{1, -1, 0}}}, hex_bytes("15 01 02 01 00")},
      {{M::StartDig{{1, -1, 0}}}, hex_bytes("0A 02 01 00")},
      {{M::Punch{300}}, hex_bytes("0F AC 02")},
      {{M::Action{"x", true}}, hex_bytes("10 01 78 01")},
      {{M::Hello{90, k, "ab"}}, hello},
      {{M::AuthResponse{sig}}, auth},
      {{M::PlayerInput{1, {0, 0, 0}, 0, 0, 9}},
       concat(with_run(hex_bytes("04 01"), 20), hex_bytes("09"))},
      {{M::DialogEvent{"f", {DialogEvent::Closed{}}}}, hex_bytes("11 01 66 06")},
      {{M::Place{{0, 0, 0}, 7, 0, {-1, 0, 1}, std::nullopt, {}}},
       hex_bytes("0D 00 00 00 07 00 FF 00 01 00 00")},
  };
  for (const auto& c : cases) {
    // The leading :: is needed: inside this namespace a plain testing finds orrvik_core::testing
    // and not GoogleTest.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(enc(c.message), c.bytes);
    const auto back = decode<ClientMessage>(c.bytes);
    ASSERT_TRUE(back.has_value()) << error_text(back);
    EXPECT_EQ(*back, c.message);
  }
}

TEST(ClientMessage, PayloadsThatDoNotDecode) {
  // The count and the number of bytes that follow agree, 63 here and 65 below, so the refusal can
  // come only from the count not being 64.
  const Bytes short_signature = with_run(hex_bytes("01 3F"), 63, 0xAA);
  const Bytes long_signature = with_run(hex_bytes("01 41"), 65, 0xAA);
  // Two kinds of refusal are told apart. Bytes that can't be read as a message give Malformed with
  // the underlying decode error as its source, while an empty payload or leftover bytes after a
  // good message give an error of their own with no source.
  const struct {
    Bytes payload;
    std::string text;
    bool decode_error;  // Malformed carries the DecodeError as its source
  } cases[] = {
      {{}, "message is empty", false},
      {hex_bytes("10 01 78 02"), "malformed message", true},           // pressed byte 02
      {short_signature, "malformed message", true},                    // count 63
      {long_signature, "malformed message", true},                     // count 65
      {hex_bytes("11 01 66 00 00 03"), "malformed message", true},     // PressKind 3
      {hex_bytes("11 01 66 05 00 00 04"), "malformed message", true},  // SlotClick 4
      {hex_bytes("11 01 66 09"), "malformed message", true},           // DialogEvent 9
      {hex_bytes("05 03 00 00 00 00"), "malformed message", true},     // Edit 3
      {hex_bytes("16"), "malformed message", true},                    // variant 22
      {hex_bytes("0C 02"), "malformed message", true},                 // option tag 02
      {hex_bytes("06 02 68"), "malformed message", true},              // text ends early
      {hex_bytes("06 01 FF"), "malformed message", true},              // not UTF-8
      {hex_bytes("13 05 00"), "message decoded with 1 trailing bytes", false},
      {hex_bytes("03 00 00 00"), "message decoded with 3 trailing bytes", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    const auto result = decode<ClientMessage>(c.payload);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.text);
    EXPECT_EQ(result.error().source() != nullptr, c.decode_error);
  }
  // Looks inside one of the errors from the table: the type is Malformed, and its source names the
  // exact cause, a bool byte that is neither 00 nor 01.
  const auto bad_bool = decode<ClientMessage>(hex_bytes("10 01 78 02"));
  ASSERT_FALSE(bad_bool.has_value());
  EXPECT_TRUE(bad_bool.error().is<protocol_error::Malformed>());
  EXPECT_EQ(bad_bool.error().source()->message(), decode_error::BadBool{}.message());
}

TEST(ClientMessage, FrameLimitOnBothSides) {
  // index byte + 3-byte length varint + text: 1 + 3 + 1,048,573 = 1,048,577.
  const ClientMessage too_big{M::Chat{std::string(1'048'573, 'a')}};
  const auto refused = encode(too_big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "message is 1048577 bytes, over the 1048576-byte limit");

  // One character less lands exactly on the limit, 1 + 3 + 1,048,572 = 1,048,576, which is still
  // allowed.
  const ClientMessage largest{M::Chat{std::string(1'048'572, 'a')}};
  const auto bytes = encode(largest);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), kMaxMessageBytes);
  EXPECT_TRUE(decode<ClientMessage>(*bytes).has_value());

  // The extra zero would count as one trailing byte if it were decoded. Getting the size error
  // instead shows that the length is checked first.
  Bytes oversized = *bytes;
  oversized.push_back(0);
  EXPECT_EQ(error_text(decode<ClientMessage>(oversized)),
            "message is 1048577 bytes, over the 1048576-byte limit");
}

TEST(ClientMessage, HostileCountReservesNothing) {
  // ContentRequest declaring 2^40 hashes on a 10-byte payload: end of input, no huge reserve.
  const Bytes payload = hex_bytes("02 80 80 80 80 80 20 00 00 00");
  EXPECT_EQ(error_text(decode<ClientMessage>(payload)), "malformed message");
}

}  // namespace
}  // namespace orrvik_core::proto
