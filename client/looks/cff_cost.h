// What drawing a glyph of CFF or CFF2 outlines costs, read from the font's charstrings by a
// bounded walk of our own before FreeType loads any of them: charstrings may call
// subroutines that call others, so a short program can expand to any amount of work.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace client::fonts::cff {

/// Most charstring work (operands read and operators run, subroutines' included) one
/// glyph may take: the longest charstring read once.
inline constexpr std::uint64_t kMostGlyphWork = 65'536;
/// The deepest subroutine nesting a charstring may reach (the format's own limit).
inline constexpr int kMaxSubrDepth = 10;
/// Most stem hints a glyph may declare (the format's own limit).
inline constexpr std::uint32_t kMaxStems = 96;

/// A glyph's outline size and the work of reading it.
struct GlyphCost {
  std::uint64_t points = 0;
  std::uint64_t contours = 0;
  std::uint64_t work = 0;
};

/// A font's charstrings, ready to be measured glyph by glyph.
class Outlines {
 public:
  /// The outlines of a `CFF ` table (`cff2` false) or a `CFF2` table; none when the table's
  /// header, dictionaries or indexes cannot be read.
  static std::optional<Outlines> open(std::span<const std::uint8_t> table, bool cff2);

  /// The cost of glyph `gid`: none when it is past `kMostGlyphWork`, `kMaxSubrDepth` or
  /// `kMaxStems`, cannot be read, computes a subroutine number, or composes an accent
  /// (the deprecated endchar form, which names other glyphs through the standard encoding).
  std::optional<GlyphCost> cost(std::uint32_t gid) const;

  struct Font;  // the parsed structure; public for the reader's helpers

 private:
  explicit Outlines(std::shared_ptr<const Font> font) : font_(std::move(font)) {}
  std::shared_ptr<const Font> font_;
};

}  // namespace client::fonts::cff
