#include "client/gui/atlas.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "core/base/stable_sort.h"

namespace client::gui {

namespace {

/// The characters the atlas holds: Latin-1, the punctuation the interface's texts use
/// (dashes, curly quotes, the ellipsis), the arrows ("← " on back buttons), the shapes
/// ("◄" and "►" turn the shape editor) and the replacement character. A font without
/// some of them simply leaves them out.
constexpr std::array<std::pair<char32_t, char32_t>, 5> kRanges{{
    {0x0020, 0x00FF},
    {0x2010, 0x205E},
    {0x2190, 0x21FF},
    {0x25A0, 0x25FF},
    {0xFFFD, 0xFFFD},
}};

/// Pixels left between glyphs so that linear sampling never reaches a neighbour.
constexpr int kPadding = 1;

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};
using Library = std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter>;
using Face = std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter>;

/// 26.6 fixed point to whole pixels, rounded up.
int ceil_pixels(FT_Pos value) {
  return static_cast<int>((value + 63) >> 6);
}

/// One rasterised glyph waiting for its place in the atlas.
struct Glyph {
  std::size_t family = 0;
  char32_t code = 0;
  int width = 0;
  int height = 0;
  int left = 0;  // bitmap offset from the pen position
  int top = 0;   // from the baseline, downward positive
  float advance = 0;
  std::size_t pixels = 0;  // offset of its coverage bytes in the shared buffer
  int x = 0;               // place in the atlas
  int y = 0;
};

/// A face opened at the build's size, shared by every family that lists the same bytes.
struct Opened {
  Face face;
  int ascent = 0;
  int descent = 0;
};

/// Opens `bytes` with FreeType at `pixels` (the line height, as the toolkit counts it) and
/// selects its Unicode character map; none when either fails.
std::optional<Opened> open_face(FT_Library library, std::span<const std::uint8_t> bytes,
                                float pixels) {
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  FT_Face raw = nullptr;
  if (FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &raw) != 0) {
    return std::nullopt;
  }
  Face face(raw);
  if (FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE) != 0) return std::nullopt;
  FT_Size_RequestRec request{};
  request.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  request.height = static_cast<FT_Long>(std::floor(pixels * 64));
  if (FT_Request_Size(face.get(), &request) != 0) return std::nullopt;
  Opened opened{.face = std::move(face), .ascent = 0, .descent = 0};
  opened.ascent = ceil_pixels(opened.face->size->metrics.ascender);
  opened.descent = ceil_pixels(opened.face->size->metrics.descender);
  return opened;
}

enum class Raster { Drawn, Missing, TooLarge };

/// Rasterises `code` of `face` into `glyph` and `coverage`. A glyph FreeType cannot load
/// or render is missing (the next font of the family may have it).
Raster rasterise(FT_Face face, char32_t code, Glyph& glyph, std::vector<std::uint8_t>& coverage) {
  const FT_UInt index = FT_Get_Char_Index(face, code);
  if (index == 0) return Raster::Missing;
  // Light hinting takes FreeType's auto-hinter, whose work follows the outline, except for
  // the few faces FreeType knows as "tricky" (by family name, which a server's font can
  // claim): those run the font's own bytecode, up to a million instructions a glyph. Such a
  // face is drawn unhinted instead.
  const FT_Int32 hinting = FT_IS_TRICKY(face) ? FT_LOAD_NO_HINTING : FT_LOAD_TARGET_LIGHT;
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_BITMAP | hinting) != 0) {
    return Raster::Missing;
  }
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE) return Raster::Missing;
  // The outline's box tells the bitmap's size before FreeType makes it.
  FT_BBox box;
  FT_Outline_Get_CBox(&slot->outline, &box);
  if (box.xMax - box.xMin > FT_Pos{kMaxGlyphPixels} * 64 ||
      box.yMax - box.yMin > FT_Pos{kMaxGlyphPixels} * 64) {
    return Raster::TooLarge;
  }
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return Raster::Missing;
  const FT_Bitmap& bitmap = slot->bitmap;
  if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && bitmap.rows * bitmap.width != 0) {
    return Raster::Missing;
  }
  if (bitmap.width > kMaxGlyphPixels || bitmap.rows > kMaxGlyphPixels) return Raster::TooLarge;
  glyph.code = code;
  glyph.width = static_cast<int>(bitmap.width);
  glyph.height = static_cast<int>(bitmap.rows);
  glyph.left = slot->bitmap_left;
  glyph.top = -slot->bitmap_top;
  glyph.advance = static_cast<float>(slot->advance.x) / 64.0f;
  glyph.pixels = coverage.size();
  for (unsigned row = 0; row < bitmap.rows; ++row) {
    const std::uint8_t* line = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
    coverage.insert(coverage.end(), line, line + bitmap.width);
  }
  return Raster::Drawn;
}

/// A rectangle to place: a glyph's bitmap or one of the toolkit's own regions.
struct Place {
  int width = 0;
  int height = 0;
  int* x = nullptr;
  int* y = nullptr;
};

/// Places the rectangles in shelves across `width`, tallest first; answers the height
/// used, or none past `kMaxAtlasPixels`.
std::optional<int> pack(std::vector<Place>& places, int width) {
  orrvik_core::stable_sort_by(places, [](const Place& p) { return -p.height; });
  int x = 0;
  int y = 0;
  int shelf = 0;
  for (Place& place : places) {
    const int w = place.width + kPadding;
    const int h = place.height + kPadding;
    if (w > width) return std::nullopt;
    if (x + w > width) {
      x = 0;
      y += shelf;
      shelf = 0;
    }
    *place.x = x;
    *place.y = y;
    x += w;
    shelf = std::max(shelf, h);
  }
  const int height = y + shelf;
  if (height > kMaxAtlasPixels) return std::nullopt;
  return height;
}

bool build(ImFontAtlas& atlas, std::span<const AtlasFamily> families, float pixels) {
  FT_Library raw_library = nullptr;
  if (FT_Init_FreeType(&raw_library) != 0) return false;
  Library library(raw_library);

  // The toolkit's fonts and their configurations (no bytes: nothing of ours rebuilds them).
  for (const AtlasFamily& family : families) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false;
    config.SizePixels = pixels;
    const std::size_t length = std::min(family.name.size(), sizeof(config.Name) - 1);
    std::memcpy(config.Name, family.name.data(), length);
    config.Name[length] = '\0';
    atlas.ConfigData.push_back(config);
    atlas.Fonts.push_back(IM_NEW(ImFont));
  }
  for (int i = 0; i < atlas.Fonts.Size; ++i) atlas.ConfigData[i].DstFont = atlas.Fonts[i];
  ImFontAtlasBuildInit(&atlas);

  std::map<const std::uint8_t*, Opened> faces;
  std::vector<Glyph> glyphs;
  std::vector<std::uint8_t> coverage;
  std::vector<std::pair<int, int>> metrics(families.size());  // ascent, descent
  for (std::size_t f = 0; f < families.size(); ++f) {
    std::set<char32_t> have;
    bool first = true;
    for (std::span<const std::uint8_t> bytes : families[f].fonts) {
      auto opened = faces.find(bytes.data());
      if (opened == faces.end()) {
        auto face = open_face(library.get(), bytes, pixels);
        if (!face) return false;
        opened = faces.emplace(bytes.data(), std::move(*face)).first;
      }
      if (first) metrics[f] = {opened->second.ascent, opened->second.descent};
      first = false;
      for (auto [low, high] : kRanges) {
        for (char32_t code = low; code <= high; ++code) {
          if (have.contains(code)) continue;
          Glyph glyph{.family = f};
          switch (rasterise(opened->second.face.get(), code, glyph, coverage)) {
            case Raster::TooLarge:
              return false;
            case Raster::Missing:
              continue;
            case Raster::Drawn:
              have.insert(code);
              glyphs.push_back(glyph);
          }
        }
      }
    }
    // The toolkit needs a glyph to fall back on in every font.
    if (have.empty()) return false;
  }

  // Place the glyphs and the toolkit's regions (the white pixel, cursors, thick lines).
  std::vector<Place> places;
  std::uint64_t area = 0;
  for (Glyph& glyph : glyphs) {
    if (glyph.width == 0 || glyph.height == 0) continue;
    places.push_back({glyph.width, glyph.height, &glyph.x, &glyph.y});
    area += std::uint64_t(glyph.width + kPadding) * (glyph.height + kPadding);
  }
  std::vector<std::pair<int, int>> custom(static_cast<std::size_t>(atlas.CustomRects.Size));
  for (int i = 0; i < atlas.CustomRects.Size; ++i) {
    const ImFontAtlasCustomRect& rect = atlas.CustomRects[i];
    places.push_back({rect.Width, rect.Height, &custom[i].first, &custom[i].second});
    area += std::uint64_t(rect.Width + kPadding) * (rect.Height + kPadding);
  }
  const double side = std::sqrt(static_cast<double>(area)) + 1;
  int width = 512;
  while (width < kMaxAtlasPixels && side >= width * 0.7) width *= 2;
  auto used = pack(places, width);
  if (!used) return false;
  int height = 1;
  while (height < *used) height *= 2;

  atlas.TexWidth = width;
  atlas.TexHeight = height;
  atlas.TexUvScale = ImVec2(1.0f / static_cast<float>(width), 1.0f / static_cast<float>(height));
  atlas.TexPixelsAlpha8 =
      static_cast<unsigned char*>(IM_ALLOC(static_cast<std::size_t>(width) * height));
  std::memset(atlas.TexPixelsAlpha8, 0, static_cast<std::size_t>(width) * height);
  for (int i = 0; i < atlas.CustomRects.Size; ++i) {
    atlas.CustomRects[i].X = static_cast<unsigned short>(custom[i].first);
    atlas.CustomRects[i].Y = static_cast<unsigned short>(custom[i].second);
  }

  for (std::size_t f = 0; f < families.size(); ++f) {
    ImFontAtlasBuildSetupFont(&atlas, atlas.Fonts[static_cast<int>(f)], &atlas.ConfigData[f],
                              static_cast<float>(metrics[f].first),
                              static_cast<float>(metrics[f].second));
  }
  for (const Glyph& glyph : glyphs) {
    // A glyph without pixels (zero width or height) was never placed and owns no coverage:
    // its rows would copy nothing from a buffer that may not even exist.
    const int rows = glyph.width > 0 ? glyph.height : 0;
    for (int row = 0; row < rows; ++row) {
      std::memcpy(atlas.TexPixelsAlpha8 + static_cast<std::size_t>(glyph.y + row) * width + glyph.x,
                  coverage.data() + glyph.pixels + static_cast<std::size_t>(row) * glyph.width,
                  static_cast<std::size_t>(glyph.width));
    }
    ImFont* font = atlas.Fonts[static_cast<int>(glyph.family)];
    const float x0 = static_cast<float>(glyph.left);
    const float y0 = static_cast<float>(glyph.top) + std::round(font->Ascent);
    const float u0 = static_cast<float>(glyph.x) * atlas.TexUvScale.x;
    const float v0 = static_cast<float>(glyph.y) * atlas.TexUvScale.y;
    font->AddGlyph(&atlas.ConfigData[static_cast<int>(glyph.family)],
                   static_cast<ImWchar>(glyph.code), x0, y0, x0 + static_cast<float>(glyph.width),
                   y0 + static_cast<float>(glyph.height), u0, v0,
                   u0 + static_cast<float>(glyph.width) * atlas.TexUvScale.x,
                   v0 + static_cast<float>(glyph.height) * atlas.TexUvScale.y, glyph.advance);
  }
  ImFontAtlasBuildFinish(&atlas);
  return true;
}

}  // namespace

bool build_atlas(ImFontAtlas& atlas, std::span<const AtlasFamily> families, float pixels) {
  atlas.Clear();
  if (families.empty() || !(pixels >= 1.0f) || pixels > 512.0f) return false;
  if (build(atlas, families, pixels)) return true;
  atlas.Clear();
  return false;
}

}  // namespace client::gui
