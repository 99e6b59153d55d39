// The toolkit's font atlas built by our own code over FreeType: the toolkit's builders
// abort the program on fonts they cannot lay out (its asserts stay on in the system's
// library), and font bytes come from servers and mods. Here every failure is an answer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct ImFontAtlas;

namespace client::gui {

/// The pixel size every family is rasterised at; the text styles scale from it.
inline constexpr float kRasterPixels = 12.5f;
/// The widest or tallest glyph bitmap a font may have at that size; a font with a larger
/// one (whose outline coordinates are out of all proportion) fails the build.
inline constexpr int kMaxGlyphPixels = 256;
/// The atlas is at most this many pixels on a side.
inline constexpr int kMaxAtlasPixels = 4096;

/// The characters the atlas holds, as inclusive ranges: Latin-1, the punctuation the
/// interface's texts use (dashes, curly quotes, the ellipsis), the arrows ("← " on back
/// buttons), the shapes ("◄" and "►" turn the shape editor) and the replacement character.
/// A font without some of them simply leaves them out.
inline constexpr std::array<std::pair<char32_t, char32_t>, 5> kAtlasRanges{{
    {0x0020, 0x00FF},
    {0x2010, 0x205E},
    {0x2190, 0x21FF},
    {0x25A0, 0x25FF},
    {0xFFFD, 0xFFFD},
}};

/// One family of the atlas: its fonts, the first drawing and the others filling in.
struct AtlasFamily {
  std::string name;
  std::vector<std::span<const std::uint8_t>> fonts;
};

/// The glyphs of the font files an atlas was built from, by their content: a build that
/// lists a file again places its glyphs without rasterising them again, so adding a font
/// costs that font's rasterising alone. Holds the files of the last build only.
class GlyphCache {
 public:
  GlyphCache();
  GlyphCache(GlyphCache&&) noexcept;
  GlyphCache& operator=(GlyphCache&&) noexcept;
  ~GlyphCache();

  /// Font files rasterised through this cache since it was made.
  std::size_t rasterised() const { return rasterised_; }
  /// Font files held.
  std::size_t held() const;

  struct Faces;

 private:
  friend bool build_atlas(ImFontAtlas&, std::span<const AtlasFamily>, float, GlyphCache*);
  std::unique_ptr<Faces> faces_;
  std::size_t rasterised_ = 0;
};

/// Clears `atlas` and builds it with one toolkit font per family, in order, each holding
/// the glyphs of the atlas's character ranges that its fonts have, at `pixels`; each font
/// file is rasterised once, or not at all when `cache` holds it. Answers false, leaving the
/// atlas empty, when FreeType cannot open a font or select its Unicode character map, a
/// glyph is larger than `kMaxGlyphPixels`, a family has no glyph at all, or the glyphs do
/// not fit the largest atlas.
bool build_atlas(ImFontAtlas& atlas, std::span<const AtlasFamily> families, float pixels,
                 GlyphCache* cache = nullptr);

}  // namespace client::gui
