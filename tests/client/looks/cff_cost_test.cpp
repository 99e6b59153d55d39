// The charstring walk over a CFF2 table made byte by byte: blends, variation indexes and
// subroutines without returns are counted as FreeType reads them, and what CFF2 lacks
// (return, endchar) is refused.
#include "client/looks/cff_cost.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tests/client/support/tiny_font.h"

namespace client::fonts::cff {
namespace {

using Bytes = std::vector<std::uint8_t>;
using tiny_font::put16;
using tiny_font::put32;

/// An INDEX of CFF2.
Bytes index2(const std::vector<Bytes>& objects) {
  return tiny_font::cff_index(objects, true);
}

/// A CFF2 table: glyph 0 empty, glyph 1 `charstring`, one local subroutine `subr`, and a
/// variation store of one index over two regions.
Bytes cff2_table(const Bytes& charstring, const Bytes& subr) {
  constexpr std::uint32_t kTopBytes = 6 + 7 + 6;  // CharStrings, FDArray, vstore
  constexpr std::uint32_t kHeaderBytes = 5;
  const Bytes globals = index2({});
  const Bytes charstrings = index2({Bytes{}, charstring});
  const std::uint32_t charstrings_at =
      kHeaderBytes + kTopBytes + static_cast<std::uint32_t>(globals.size());
  const auto fd_array_at = charstrings_at + static_cast<std::uint32_t>(charstrings.size());
  constexpr std::uint32_t kFontDictBytes = 11;
  const auto fd_array_bytes = static_cast<std::uint32_t>(index2({Bytes(kFontDictBytes)}).size());
  const std::uint32_t private_at = fd_array_at + fd_array_bytes;
  constexpr std::uint32_t kPrivateBytes = 6;
  const Bytes subrs = index2({subr});
  const std::uint32_t vstore_at =
      private_at + kPrivateBytes + static_cast<std::uint32_t>(subrs.size());

  Bytes top;
  tiny_font::dict_int(top, charstrings_at);
  top.push_back(17);
  tiny_font::dict_int(top, fd_array_at);
  top.insert(top.end(), {12, 36});
  tiny_font::dict_int(top, vstore_at);
  top.push_back(24);
  Bytes font_dict;
  tiny_font::dict_int(font_dict, kPrivateBytes);
  tiny_font::dict_int(font_dict, private_at);
  font_dict.push_back(18);
  Bytes priv;
  tiny_font::dict_int(priv, kPrivateBytes);
  priv.push_back(19);
  Bytes vstore;
  put16(vstore, 0);  // length: not read
  put16(vstore, 1);  // format
  put32(vstore, 0);  // region list: not read
  put16(vstore, 1);  // one item variation data
  put32(vstore, 12);
  put16(vstore, 0);  // items
  put16(vstore, 0);  // word deltas
  put16(vstore, 2);  // regions

  Bytes t{2, 0, kHeaderBytes};
  put16(t, kTopBytes);
  for (const Bytes& part : {top, globals, charstrings, index2({font_dict}), priv, subrs, vstore}) {
    t.insert(t.end(), part.begin(), part.end());
  }
  return t;
}

std::uint8_t small(int v) {
  return static_cast<std::uint8_t>(v + 139);
}

constexpr std::uint8_t kRlineto = 5, kCallsubr = 10, kReturn = 11, kEndchar = 14, kVsindex = 15,
                       kBlend = 16, kRmoveto = 21;

const Bytes kLine{small(1), small(1), kRlineto};

TEST(CffOutlines, Cff2BlendsAndSubroutinesAreCountedAndWhatCff2LacksIsRefused) {
  // A move, a line of two blended values (each with its two regions' deltas), then the
  // subroutine's line: three points in one contour.
  Bytes glyph{small(0), small(0), kRmoveto, small(10), small(20), small(1),    small(2),
              small(3), small(4), small(2), kBlend,    kRlineto,  small(-107), kCallsubr};
  const auto table = cff2_table(glyph, kLine);
  const auto outlines = Outlines::open(table, true);
  ASSERT_TRUE(outlines.has_value());
  EXPECT_FALSE(Outlines::open(table, false).has_value());  // not a CFF table
  const auto cost = outlines->cost(1);
  ASSERT_TRUE(cost.has_value());
  EXPECT_EQ(cost->points, 3u);
  EXPECT_EQ(cost->contours, 1u);
  EXPECT_GT(cost->work, 14u);  // the glyph's 14 steps and the subroutine's
  EXPECT_EQ(outlines->cost(0)->points, 0u);
  EXPECT_FALSE(outlines->cost(2).has_value());

  struct Case {
    const char* what;
    Bytes glyph;
    Bytes subr;
    bool read;
  };
  const Case cases[] = {
      {"a chosen variation index", {small(0), kVsindex, small(1), small(1), kRlineto}, kLine, true},
      {"a variation index the store lacks", {small(1), kVsindex}, kLine, false},
      {"a blend short of its deltas",
       {small(1), small(2), small(3), small(2), kBlend},
       kLine,
       false},
      {"a return", {small(-107), kCallsubr}, {kReturn}, false},
      {"an endchar", {small(0), small(0), kRmoveto, kEndchar}, kLine, false},
      {"a subroutine calling itself", {small(-107), kCallsubr}, {small(-107), kCallsubr}, false},
  };
  for (const Case& c : cases) {
    const auto t = cff2_table(c.glyph, c.subr);
    const auto o = Outlines::open(t, true);
    ASSERT_TRUE(o.has_value()) << c.what;
    EXPECT_EQ(o->cost(1).has_value(), c.read) << c.what;
  }
}

}  // namespace
}  // namespace client::fonts::cff
