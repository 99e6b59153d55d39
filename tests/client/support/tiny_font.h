// A TrueType font made byte by byte for tests: one square glyph mapped from chosen
// characters, with the directory's lengths and the cmap's encoding under the test's
// control, so that each refusal of the font test can be shown with one changed field.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace client::tiny_font {

struct Spec {
  std::vector<char16_t> mapped{u'A'};  // characters mapped to the square
  std::uint16_t platform = 3;          // the cmap record: 3,1 is Unicode, 3,0 symbol
  std::uint16_t encoding = 1;
  std::uint16_t units_per_em = 1000;
  std::int16_t extent = 700;                 // the square's side, in font units
  std::optional<std::uint32_t> head_length;  // forced directory length of `head`
  std::optional<std::uint32_t> glyf_length;  // forced directory length of `glyf`
  // With more than the square's 4 points or 1 contour, the glyph is a costly one: that
  // many points (all at the origin, the flags repeated, so the file stays small) split
  // evenly over that many contours.
  std::uint16_t points = 4;
  std::uint16_t contours = 1;
  // With a `CFF ` table, the font is an OpenType one of CFF outlines in place of `glyf` and
  // `loca` (see `cff_table`).
  std::optional<std::vector<std::uint8_t>> cff;
};

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}

inline Bytes head_table(const Spec& spec) {
  Bytes t;
  put32(t, 0x00010000);  // version
  put32(t, 0x00010000);  // revision
  put32(t, 0);           // checksum adjustment
  put32(t, 0x5F0F3CF5);  // magic
  put16(t, 0x000B);      // flags
  put16(t, spec.units_per_em);
  for (int i = 0; i < 16; ++i) t.push_back(0);  // created, modified
  put16(t, 0);
  put16(t, 0);
  put16(t, static_cast<std::uint16_t>(spec.extent));
  put16(t, static_cast<std::uint16_t>(spec.extent));
  put16(t, 0);  // mac style
  put16(t, 8);  // lowest readable size
  put16(t, 2);  // direction hint
  put16(t, 0);  // short loca offsets
  put16(t, 0);  // glyph data format
  return t;     // 54 bytes
}

inline Bytes hhea_table(const Spec& spec) {
  Bytes t;
  put32(t, 0x00010000);
  put16(t, 800);                                            // ascender
  put16(t, static_cast<std::uint16_t>(-200));               // descender
  put16(t, 0);                                              // line gap
  put16(t, static_cast<std::uint16_t>(spec.extent + 100));  // widest advance
  put16(t, 0);
  put16(t, 0);
  put16(t, static_cast<std::uint16_t>(spec.extent));
  put16(t, 1);  // caret rise
  put16(t, 0);
  put16(t, 0);
  for (int i = 0; i < 4; ++i) put16(t, 0);
  put16(t, 0);  // metric data format
  put16(t, 2);  // horizontal metrics
  return t;
}

inline Bytes maxp_table(const Spec& spec) {
  Bytes t;
  put32(t, 0x00010000);
  put16(t, 2);  // glyphs
  put16(t, spec.points);
  put16(t, spec.contours);
  put16(t, 0);
  put16(t, 0);
  put16(t, 2);  // zones
  for (int i = 0; i < 9; ++i) put16(t, 0);
  return t;
}

inline Bytes hmtx_table(const Spec& spec) {
  Bytes t;
  put16(t, 500);
  put16(t, 0);
  put16(t, static_cast<std::uint16_t>(spec.extent + 100));
  put16(t, 0);
  return t;
}

/// The costly glyph of `spec`: its points at the origin, each flag on-curve with both
/// coordinates the same as the last (no coordinate bytes), repeated in runs of 256.
inline Bytes costly_glyph(const Spec& spec) {
  Bytes t;
  const auto e = static_cast<std::uint16_t>(spec.extent);
  put16(t, spec.contours);
  put16(t, 0);
  put16(t, 0);
  put16(t, e);
  put16(t, e);
  for (std::uint32_t c = 1; c <= spec.contours; ++c) {
    put16(t, c * spec.points / spec.contours - 1);
  }
  put16(t, 0);  // no instructions
  for (std::uint32_t left = spec.points; left > 0;) {
    const std::uint32_t run = std::min<std::uint32_t>(left, 256);
    t.push_back(0x01 | 0x08 | 0x10 | 0x20);  // on curve, repeated, x and y unchanged
    t.push_back(static_cast<std::uint8_t>(run - 1));
    left -= run;
  }
  if (t.size() % 2 != 0) t.push_back(0);
  return t;
}

// Glyph 0 is empty; glyph 1 is the square, one contour of four on-curve points (or the
// costly glyph).
inline Bytes glyf_table(const Spec& spec) {
  if (spec.points != 4 || spec.contours != 1) return costly_glyph(spec);
  Bytes t;
  const auto e = static_cast<std::uint16_t>(spec.extent);
  put16(t, 1);
  put16(t, 0);
  put16(t, 0);
  put16(t, e);
  put16(t, e);
  put16(t, 3);  // last point of the contour
  put16(t, 0);  // no instructions
  for (int i = 0; i < 4; ++i) t.push_back(0x01);
  for (std::uint16_t x : {std::uint16_t{0}, e, std::uint16_t{0}, static_cast<std::uint16_t>(-e)})
    put16(t, x);
  for (std::uint16_t y : {std::uint16_t{0}, std::uint16_t{0}, e, std::uint16_t{0}}) put16(t, y);
  return t;  // 34 bytes
}

inline Bytes loca_table(const Spec& spec) {
  Bytes t;
  put16(t, 0);
  put16(t, 0);
  put16(t, static_cast<std::uint32_t>(glyf_table(spec).size() / 2));  // in halves
  return t;
}

inline Bytes cmap_table(const Spec& spec) {
  std::vector<char16_t> codes = spec.mapped;
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());
  const auto segments = static_cast<std::uint16_t>(codes.size() + 1);
  Bytes t;
  put16(t, 0);
  put16(t, 1);
  put16(t, spec.platform);
  put16(t, spec.encoding);
  put32(t, 12);
  put16(t, 4);                  // format
  put16(t, 16 + 8 * segments);  // length
  put16(t, 0);                  // language
  put16(t, segments * 2);
  std::uint16_t range = 2;
  std::uint16_t selector = 0;
  while (range * 2 <= segments * 2) {
    range *= 2;
    ++selector;
  }
  put16(t, range);
  put16(t, selector);
  put16(t, segments * 2 - range);
  for (char16_t c : codes) put16(t, c);
  put16(t, 0xFFFF);
  put16(t, 0);  // reserved
  for (char16_t c : codes) put16(t, c);
  put16(t, 0xFFFF);
  for (char16_t c : codes) put16(t, static_cast<std::uint16_t>(1 - c));
  put16(t, 1);
  for (std::uint16_t i = 0; i < segments; ++i) put16(t, 0);
  return t;
}

/// An INDEX of CFF with 4-byte offsets; `cff2`: with CFF2's 4-byte count.
inline Bytes cff_index(const std::vector<Bytes>& objects, bool cff2 = false) {
  Bytes t;
  if (cff2)
    put32(t, static_cast<std::uint32_t>(objects.size()));
  else
    put16(t, static_cast<std::uint32_t>(objects.size()));
  if (objects.empty()) return t;
  t.push_back(4);
  std::uint32_t offset = 1;
  put32(t, offset);
  for (const Bytes& o : objects) put32(t, offset += static_cast<std::uint32_t>(o.size()));
  for (const Bytes& o : objects) t.insert(t.end(), o.begin(), o.end());
  return t;
}

/// A DICT operand as 29 and four bytes, whatever its size, so that offsets can be laid
/// out before they are known.
inline void dict_int(Bytes& out, std::uint32_t v) {
  out.push_back(29);
  put32(out, v);
}

/// A `CFF ` table of two glyphs: glyph 0 an empty .notdef, glyph 1 `charstring`, with the
/// local and global subroutines given (Type 2 charstrings, each as its bytes).
inline Bytes cff_table(const Bytes& charstring, const std::vector<Bytes>& local = {},
                       const std::vector<Bytes>& global = {}) {
  const Bytes header{1, 0, 4, 4};
  const Bytes name = cff_index({Bytes{'T'}});
  constexpr std::uint32_t kTopBytes = 5 + 1 + 5 + 5 + 1;  // CharStrings, Private
  constexpr std::uint32_t kPrivateBytes = 5 + 1;          // Subrs
  const Bytes strings = cff_index({});
  const Bytes globals = cff_index(global);
  const Bytes charstrings = cff_index({Bytes{14}, charstring});
  const auto top_index_bytes = static_cast<std::uint32_t>(cff_index({Bytes(kTopBytes)}).size());
  const auto charstrings_at = static_cast<std::uint32_t>(
      header.size() + name.size() + top_index_bytes + strings.size() + globals.size());
  const auto private_at = charstrings_at + static_cast<std::uint32_t>(charstrings.size());
  Bytes top;
  dict_int(top, charstrings_at);
  top.push_back(17);
  dict_int(top, kPrivateBytes);
  dict_int(top, private_at);
  top.push_back(18);
  Bytes priv;
  dict_int(priv, kPrivateBytes);  // the local subroutines follow the dictionary
  priv.push_back(19);
  Bytes t = header;
  for (const Bytes& part :
       {name, cff_index({top}), strings, globals, charstrings, priv, cff_index(local)}) {
    t.insert(t.end(), part.begin(), part.end());
  }
  return t;
}

/// The font's bytes.
inline Bytes build(const Spec& spec = {}) {
  struct Entry {
    std::string tag;
    Bytes body;
    std::optional<std::uint32_t> length;
  };
  std::vector<Entry> tables{
      {"cmap", cmap_table(spec), std::nullopt},     {"glyf", glyf_table(spec), spec.glyf_length},
      {"head", head_table(spec), spec.head_length}, {"hhea", hhea_table(spec), std::nullopt},
      {"hmtx", hmtx_table(spec), std::nullopt},     {"loca", loca_table(spec), std::nullopt},
      {"maxp", maxp_table(spec), std::nullopt}};
  if (spec.cff) {
    // The directory stays sorted by tag: "CFF " sorts before the lower-case tags.
    tables.erase(tables.begin() + 5);  // loca
    tables.erase(tables.begin() + 1);  // glyf
    tables.insert(tables.begin(), Entry{"CFF ", *spec.cff, std::nullopt});
  }
  Bytes out;
  put32(out, spec.cff ? 0x4F54544F : 0x00010000);  // "OTTO" for CFF outlines
  put16(out, static_cast<std::uint32_t>(tables.size()));
  put16(out, 64);
  put16(out, 2);
  put16(out, static_cast<std::uint32_t>(tables.size() * 16 - 64));
  std::uint32_t at = 12 + 16 * static_cast<std::uint32_t>(tables.size());
  for (Entry& table : tables) {
    while (table.body.size() % 4 != 0) table.body.push_back(0);
  }
  for (const Entry& table : tables) {
    out.insert(out.end(), table.tag.begin(), table.tag.end());
    put32(out, 0);  // checksum: not checked by readers
    put32(out, at);
    put32(out, table.length.value_or(static_cast<std::uint32_t>(table.body.size())));
    at += static_cast<std::uint32_t>(table.body.size());
  }
  for (const Entry& table : tables) out.insert(out.end(), table.body.begin(), table.body.end());
  return out;
}

}  // namespace client::tiny_font
