/*
 * Builds small big-endian font files in memory and checks which of them the client's font code
 * accepts. The byte writers feed a table-directory builder, whose output can be wrapped as a
 * one-font collection or damaged through forced offsets, forced lengths and direct byte edits. One
 * test runs a list of such files through the readability check. The other follows offered fonts
 * through the waiting list until it is cleared.
 */
#include "client/fonts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace client::fonts {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The shift has to be signed: the loop ends when it reaches -8. 0x00010000 comes out as 00 01 00
// 00.
void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// The length is not checked, so a tag must be exactly four characters, as in "CFF " with its
// space, or every later directory field shifts.
void put_tag(Bytes& out, const std::string& tag) {
  out.insert(out.end(), tag.begin(), tag.end());
}

struct TableSpec {
  TableSpec(std::string tag, Bytes body, std::optional<std::uint32_t> offset = std::nullopt,
            std::optional<std::uint32_t> length = std::nullopt)
      : tag(std::move(tag)), body(std::move(body)), offset(offset), length(length) {}
  std::string tag;
  Bytes body;
  // A forced value changes only the directory entry; the body is still written at its ordinary
  // place.
  std::optional<std::uint32_t> offset;  // forced offset (hostile files)
  std::optional<std::uint32_t> length;  // forced length
};

// A character map with one encoding record pointing at a format-0 subtable header.
Bytes cmap_body(std::uint16_t records = 1, std::uint32_t subtable_offset = 12) {
  Bytes out;
  put16(out, 0);
  put16(out, records);
  for (std::uint16_t i = 0; i < records; ++i) {
    put16(out, 3);
    put16(out, 1);
    put32(out, subtable_offset);
  }
  put16(out, 0);    // format
  // Declares 262 bytes though only these four are written; the readable cases carry the same short
  // subtable.
  put16(out, 262);  // length
  return out;
}

// An sfnt file: the directory, then each table's body in order.
Bytes font(std::uint32_t version, const std::vector<TableSpec>& tables) {
  Bytes out;
  put32(out, version);
  put16(out, static_cast<std::uint16_t>(tables.size()));
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  // Bodies start after the 12-byte header and 16 bytes per entry: three tables put the first at
  // 60. No padding is added between them.
  std::uint32_t at = 12 + 16 * static_cast<std::uint32_t>(tables.size());
  Bytes bodies;
  for (const TableSpec& table : tables) {
    put_tag(out, table.tag);
    put32(out, 0);
    put32(out, table.offset.value_or(at));
    put32(out, table.length.value_or(static_cast<std::uint32_t>(table.body.size())));
    bodies.insert(bodies.end(), table.body.begin(), table.body.end());
    // Advances by the real body size, so a forced length leaves the later tables' offsets correct.
    at += static_cast<std::uint32_t>(table.body.size());
  }
  out.insert(out.end(), bodies.begin(), bodies.end());
  return out;
}

constexpr std::uint32_t kTrueType = 0x00010000;
constexpr std::uint32_t kCff = 0x4F54544F;  // "OTTO"

Bytes good_truetype() {
  return font(kTrueType, {{"cmap", cmap_body()}, {"glyf", Bytes(8, 0)}, {"loca", Bytes(4, 0)}});
}

Bytes collection_of(const Bytes& inner, std::uint32_t first_offset = 16) {
  Bytes out;
  put_tag(out, "ttcf");
  put32(out, 0x00010000);
  put32(out, 1);
  // Changes only the header field; the inner font always follows at byte 16.
  put32(out, first_offset);
  // The inner font's table offsets count from the start of the whole file.
  Bytes shifted = inner;
  const std::uint16_t count = static_cast<std::uint16_t>(shifted[4] << 8 | shifted[5]);
  for (std::uint16_t i = 0; i < count; ++i) {
    // An entry's offset field follows its tag and checksum, 8 bytes in.
    std::size_t at = 12 + 16 * i + 8;
    std::uint32_t offset = static_cast<std::uint32_t>(shifted[at]) << 24 | shifted[at + 1] << 16 |
                           shifted[at + 2] << 8 | shifted[at + 3];
    offset += 16;
    for (int b = 0; b < 4; ++b) shifted[at + b] = static_cast<std::uint8_t>(offset >> (24 - 8 * b));
  }
  out.insert(out.end(), shifted.begin(), shifted.end());
  return out;
}

TEST(Fonts, OnlyFilesWithACharacterMapAndOutlinesAreReadable) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool readable;
  };
  Bytes truncated = good_truetype();
  // The 88-byte file becomes 85 bytes, while "loca" still claims 84 to 88.
  truncated.resize(truncated.size() - 3);
  // Two cases overflow 32-bit sums: 0xFFFFFFF0 + 0x20 wraps to 16, and 76 + 0xFFFFFFFF wraps to
  // 75, both of which would look in range.
  const std::vector<Case> cases = {
      {"truetype", good_truetype(), true},
      {"cff", font(kCff, {{"CFF ", Bytes(10, 1)}, {"cmap", cmap_body()}}), true},
      {"collection", collection_of(good_truetype()), true},
      {"empty", {}, false},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}, false},
      {"png header", Bytes{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0}, false},
      {"no character map", font(kTrueType, {{"glyf", Bytes(8, 0)}, {"loca", Bytes(4, 0)}}), false},
      {"no outlines", font(kTrueType, {{"cmap", cmap_body()}}), false},
      {"glyphs without locations", font(kTrueType, {{"cmap", cmap_body()}, {"glyf", Bytes(8, 0)}}),
       false},
      {"empty outlines",
       font(kTrueType, {{"cmap", cmap_body()}, {"glyf", {}}, {"loca", Bytes(4, 0)}}), false},
      {"character map without records", font(kCff, {{"CFF ", Bytes(4, 1)}, {"cmap", cmap_body(0)}}),
       false},
      {"character map record outside its table",
       font(kCff, {{"CFF ", Bytes(4, 1)}, {"cmap", cmap_body(1, 4000)}}), false},
      {"last table cut short", truncated, false},
      {"table past the end",
       font(kTrueType, {{"cmap", cmap_body()},
                        {"glyf", Bytes(8, 0), 0xFFFFFFF0u, 0x20u},
                        {"loca", Bytes(4, 0)}}),
       false},
      {"table length wrapping 32 bits",
       font(kTrueType, {{"cmap", cmap_body()},
                        {"glyf", Bytes(8, 0), std::nullopt, 0xFFFFFFFFu},
                        {"loca", Bytes(4, 0)}}),
       false},
      {"more tables than bytes",
       [] {
         Bytes b = good_truetype();
         // Bytes 4 and 5 hold the table count; 65535 entries would need over a million bytes of
         // directory.
         b[4] = 0xFF;
         b[5] = 0xFF;
         return b;
       }(),
       false},
      {"collection pointing past the end", collection_of(good_truetype(), 0x7FFFFFF0u), false},
      {"collection of nothing", Bytes{'t', 't', 'c', 'f', 0, 1, 0, 0, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readable_font(c.bytes), c.readable) << c.name;
  }
}

// The result of an offer tells whether the font is readable, but unreadable bytes are kept as
// well. Three offers under two names leave two entries.
TEST(Fonts, OfferKeepsEveryFontWaitingAndClearForgetsThem) {
  Fonts fonts;
  EXPECT_TRUE(fonts.offer("good", good_truetype()));
  EXPECT_FALSE(fonts.offer("junk", Bytes{1, 2, 3}));
  EXPECT_TRUE(fonts.offer("good", good_truetype()));  // again: replaces
  ASSERT_EQ(fonts.waiting().size(), 2u);
  // The parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(fonts.waiting().at("junk"), (Bytes{1, 2, 3}));
  fonts.clear();
  EXPECT_TRUE(fonts.waiting().empty());
}

}  // namespace
}  // namespace client::fonts
