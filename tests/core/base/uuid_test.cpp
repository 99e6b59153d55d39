/*
 * Pins the forms a player uuid takes outside memory and the way it compares. One fixed uuid from
 * `counting_uuid` is carried through hex and the binary codec and back, while derivation from a
 * root key is held to a stored digest. Ordering is checked against a plain lexicographic
 * comparison of the bytes.
 */
#include "core/base/uuid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <unordered_set>

#include "core/base/codec.h"

namespace orrvik_core::identity {
namespace {

// All 32 bytes differ, so a swapped or shifted byte shows up; the largest is 31 * 7 = 217 (0xd9),
// so nothing wraps.
PlayerUuid counting_uuid() {
  PlayerUuid u;
  for (std::size_t i = 0; i < PlayerUuid::kSize; ++i) u.bytes[i] = static_cast<std::uint8_t>(i * 7);
  return u;
}

std::array<std::uint8_t, 32> bytes_of_hex(std::string_view hex) {
  return PlayerUuid::from_hex(hex).value().bytes;
}

TEST(PlayerUuid, DerivedFromRootKeyWithLabel) {
  // The public key of the first Ed25519 test vector; the uuid is BLAKE3 over the label
  // "orrvik:player-uuid:v1" then those 32 bytes.
  const auto key = bytes_of_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // A changed label, input order or hash would give every root key another uuid, and this digest
  // would catch it.
  EXPECT_EQ(PlayerUuid::from_root_key(key).to_hex(),
            "62e7533126233d65eb3d128984c0933eba90a537f9dda0c88f41dd257e732a50");
}

TEST(PlayerUuid, HexRoundTripAndCase) {
  const PlayerUuid u = counting_uuid();
  const std::string hex = u.to_hex();
  EXPECT_EQ(hex, "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9");
  EXPECT_EQ(PlayerUuid::from_hex(hex).value(), u);

  std::string upper = hex;
  // `toupper` is undefined for a negative `char`, hence the cast to unsigned first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(PlayerUuid::from_hex(upper).value(), u);
  std::string mixed = hex;
  mixed[60] = 'D';  // byte 30 is 0xd2
  EXPECT_EQ(PlayerUuid::from_hex(mixed).value(), u);
}

/// `text` with the character at `at` replaced by `with`.
std::string replaced(std::string text, std::size_t at, char with) {
  text[at] = with;
  return text;
}

TEST(PlayerUuid, FromHexRefusesBadTexts) {
  const std::string good = counting_uuid().to_hex();
  // The first three fail by length alone; the others keep 64 characters, so only the one bad
  // character can be the reason.
  const std::string cases[] = {
      std::string(63, 'a'),       std::string(65, 'a'),   "",
      replaced(good, 0, 'g'),     replaced(good, 0, '+'), replaced(good, 63, ' '),
      replaced(good, 62, '\xc3'),
  };
  for (const std::string& text : cases) {
    const auto parsed = PlayerUuid::from_hex(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    ASSERT_TRUE(parsed.error().is<identity_error::BadUuid>());
    EXPECT_EQ(parsed.error().message(),
              std::string("`").append(text).append(
                  "` is not a valid player UUID (expected 64 hex characters)"));
  }
}

TEST(PlayerUuid, ShortAndDebugForms) {
  // Bytes 2 to 4 are not written here, so the expected zeros also rely on a new uuid starting out
  // zeroed.
  PlayerUuid u;
  u.bytes[0] = 0x00;
  u.bytes[1] = 0x0A;
  u.bytes[5] = 0xFF;
  u.bytes[6] = 0x11;  // beyond the short form
  EXPECT_EQ(u.short_form(), "000a000000ff");
  EXPECT_EQ(u.debug(), "PlayerUuid(000a000000ff)");
}

TEST(PlayerUuid, OrderingIsByteWise) {
  PlayerUuid low, high;
  low.bytes[0] = 0x01;
  low.bytes[31] = 0xFF;
  high.bytes[0] = 0x02;
  EXPECT_LT(low, high);
  std::map<PlayerUuid, int> ordered{{high, 2}, {low, 1}};
  EXPECT_EQ(ordered.begin()->first, low);

  std::unordered_set<PlayerUuid> set{low, high, low};
  EXPECT_EQ(set.size(), 2u);

  // Pairs that differ in one byte of each eight, and in the high and low bit of a byte:
  // the order is always the bytes' own.
  for (std::size_t at = 0; at < PlayerUuid::kSize; ++at) {
    // 0x7F against 0x80 would come out reversed if bytes were compared as signed; the last pair is
    // the one where `a` is the greater.
    for (const auto& [x, y] : {std::pair<std::uint8_t, std::uint8_t>{0x00, 0x01},
                              {0x7F, 0x80}, {0xFE, 0xFF}, {0x80, 0x01}}) {
      PlayerUuid a, b;
      a.bytes.fill(0x5A);
      b.bytes = a.bytes;
      a.bytes[at] = x;
      b.bytes[at] = y;
      // For the first three pairs this pulls the other way: `a` is less at `at`, but its next
      // byte, 0x5A, is above 0x00. Comparing whole words in little-endian order would let that
      // later byte win.
      if (at + 1 < PlayerUuid::kSize) b.bytes[at + 1] = 0x00;  // a later byte must not decide
      const bool less = std::lexicographical_compare(a.bytes.begin(), a.bytes.end(),
                                                     b.bytes.begin(), b.bytes.end());
      EXPECT_EQ(a < b, less) << "byte " << at;
      // The two differ at `at`, so exactly one of the two orders must hold.
      EXPECT_EQ(b < a, !less) << "byte " << at;
    }
  }
}

TEST(PlayerUuid, CompactEncodingIs32RawBytes) {
  const PlayerUuid u = counting_uuid();
  const auto encoded = proto::encode_to_vec(u);
  EXPECT_EQ(encoded, std::vector<std::uint8_t>(u.bytes.begin(), u.bytes.end()));
  EXPECT_EQ(proto::decode_prefix<PlayerUuid>(encoded).value(), u);

  // One byte short of a uuid must be an error, not a uuid padded with zeros.
  const std::vector<std::uint8_t> short_input(encoded.begin(), encoded.begin() + 31);
  const auto decoded = proto::decode_prefix<PlayerUuid>(short_input);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(decoded.error().is<proto::decode_error::UnexpectedEnd>());
}

}  // namespace
}  // namespace orrvik_core::identity
