/*
 * Tests the datagram that announces a server: a 19-byte header ending in the name length, then the
 * name in UTF-8. Encoding trims the name and then applies the rules of check_name. Decoding is
 * stricter, since it refuses a name that still needs trimming and a datagram whose size does not
 * match the declared length exactly.
 */
#include "core/proto/discover.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orrvik_core::discover {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The declared length is passed apart from the name so that a test can make the two disagree.
// Numbers are little-endian: C3 BA is 0xBAC3, port 47811, followed by 1 player of 8.
Bytes datagram_of(std::string_view name, std::uint8_t declared) {
  Bytes out{'O', 'R', 'R', 'V', 'I', 'K', 'd', 0x01, 90, 0, 0, 0, 0xC3, 0xBA, 1, 0, 8, 0, declared};
  // One byte at a time: GCC 12 -O3 misreads a range insert after the list as an overflow.
  for (const char c : name) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

TEST(Beacon, EncodesTheDocumentedBytes) {
  const Beacon beacon{"Test", 90, 47811, 1, 8};
  const Bytes expected{0x4F, 0x52, 0x52, 0x56, 0x49, 0x4B, 0x64, 0x01,  // magic
                       0x5A, 0x00, 0x00, 0x00,                          // protocol 90
                       0xC3, 0xBA,                                      // port 47811
                       0x01, 0x00, 0x08, 0x00,                          // 1 of 8
                       0x04, 0x54, 0x65, 0x73, 0x74};                   // "Test"
  const auto bytes = beacon.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, expected);
  EXPECT_EQ(Beacon::decode(*bytes), beacon);
}

TEST(Beacon, TrimsOnEncodeAndRoundTripsAnyProtocol) {
  // The outer spaces go, including U+3000, which takes three bytes in UTF-8, and the 8 bytes of
  // "My World" remain behind the 19-byte header.
  const Beacon padded{"  My World\u3000", 0xFFFFFFFF, 1, 65535, 65535};
  const auto bytes = padded.encode();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 19u + 8u);
  const auto back = Beacon::decode(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, "My World");
  // A protocol number other than 90 is handed back to the caller and is no reason to refuse the
  // beacon.
  EXPECT_EQ(back->protocol, 0xFFFFFFFFu);
  EXPECT_EQ(back->players, 65535);
}

TEST(CheckName, LengthInBytesAndRefusedCharacters) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  // Trimming comes before the length check, so 48 letters with white space around them pass.
  // Inside a name, control characters and invisible direction marks such as U+202E are refused,
  // while a plain space is fine.
  const Case cases[] = {
      {std::string(48, 'a'), std::string(48, 'a')},
      {std::string(49, 'a'), std::nullopt},
      {" \t" + std::string(48, 'a') + "\n", std::string(48, 'a')},  // trimmed first
      {"", std::nullopt},
      {" \u2003 ", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u0085b", std::nullopt},  // NEL: white space, but a C1 control inside a name
      {"a\u200Fb", std::nullopt},
      {"a\u202Eb", std::nullopt},
      {"a\u2066b", std::nullopt},
      {"a\u007Fb", std::nullopt},
      {"a b", "a b"},
      {"caf\u00e9", "caf\u00e9"},
      {std::string("a\xff"), std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_name(c.name), c.expected) << c.name;
  }
  // 24 two-byte characters fit (48 bytes); 25 (50 bytes) do not.
  std::string two_byte;
  for (int i = 0; i < 24; ++i) two_byte += "\u00e9";
  EXPECT_EQ(check_name(two_byte), two_byte);
  EXPECT_EQ(check_name(two_byte + "\u00e9"), std::nullopt);
}

TEST(Beacon, EncodeRefusesWhatCheckNameRefuses) {
  const std::vector<std::string> names{"", "   ", "a\tb", "a\u202Eb", std::string(49, 'x')};
  for (const std::string& name : names) {
    const auto bytes = Beacon{name, 90, 1, 0, 0}.encode();
    ASSERT_FALSE(bytes) << name;
    EXPECT_EQ(bytes.error().message(), "a server name must be 1 to 48 printable characters");
  }
}

TEST(Beacon, DecodeRefusals) {
  const Bytes good = datagram_of("Test", 4);
  // The unmodified datagram has to decode, or the refusals below would prove nothing about the
  // change made in each case.
  ASSERT_TRUE(Beacon::decode(good));
  struct Case {
    const char* what;
    Bytes bytes;
  };
  Bytes appended = good;
  // The length byte still says 4 while 5 bytes follow, so extra data is refused and not ignored.
  appended.push_back('!');
  Bytes wrong_magic = good;
  wrong_magic[7] = 0x02;
  Bytes wrong_letter = good;
  wrong_letter[0] = 'o';
  // Lengths count bytes, not characters: U+0085 takes two, which makes 6 for that name, and U+200F
  // takes three, which makes 7. In the case that is not UTF-8, C3 opens a two-byte sequence that
  // 28 can't continue.
  const Case cases[] = {
      {"18 bytes", Bytes(good.begin(), good.begin() + 18)},
      {"513 bytes", datagram_of(std::string(494, 'a'), 0)},
      {"name length 0", datagram_of("", 0)},
      {"one byte appended", appended},
      {"eighth magic byte 0x02", wrong_magic},
      {"magic letter", wrong_letter},
      {"declared longer than sent", datagram_of("Test", 5)},
      {"not UTF-8", datagram_of("Te\xC3\x28", 4)},
      {"leading space", datagram_of(" Test", 5)},
      {"trailing tab", datagram_of("Test\t", 5)},
      {"tab inside", datagram_of("Te\tst", 5)},
      {"U+0085 inside", datagram_of("Te\u0085st", 6)},
      {"U+200F inside", datagram_of("Te\u200Fst", 7)},
      {"U+202E inside", datagram_of("Te\u202Est", 7)},
      {"49-byte name", datagram_of(std::string(49, 'a'), 49)},
  };
  for (const Case& c : cases) EXPECT_FALSE(Beacon::decode(c.bytes)) << c.what;
  // Confirms 19 + 494 = 513. The index refers to the second entry of the table, so keep that entry
  // in place.
  EXPECT_EQ(cases[1].bytes.size(), 513u);
}

TEST(Beacon, DecodeAcceptsTheLongestName) {
  const auto beacon = Beacon::decode(datagram_of(std::string(48, 'z'), 48));
  ASSERT_TRUE(beacon);
  EXPECT_EQ(beacon->name, std::string(48, 'z'));
  EXPECT_EQ(beacon->game_port, 47811);
  EXPECT_EQ(beacon->players, 1);
  EXPECT_EQ(beacon->max_players, 8);
}

}  // namespace
}  // namespace orrvik_core::discover
