// The toolkit's font atlas built by our own code over FreeType: the toolkit's builders
// abort the program on fonts they cannot lay out (its asserts stay on in the system's
// library), and font bytes come from servers and mods. Here every failure is an answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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

/// One family of the atlas: its fonts, the first drawing and the others filling in.
struct AtlasFamily {
  std::string name;
  std::vector<std::span<const std::uint8_t>> fonts;
};

/// Clears `atlas` and builds it with one toolkit font per family, in order, each holding
/// the glyphs of the atlas's character ranges that its fonts have, at `pixels`. Answers
/// false, leaving the atlas empty, when FreeType cannot open a font or select its Unicode
/// character map, a glyph is larger than `kMaxGlyphPixels`, a family has no glyph at
/// all, or the glyphs do not fit the largest atlas.
bool build_atlas(ImFontAtlas& atlas, std::span<const AtlasFamily> families, float pixels);

}  // namespace client::gui
