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
#include "core/modload/content.h"

namespace client::gui {

// Named, not unnamed: the glyph cache's record holds them.
namespace glyph_faces {

/// One rasterised glyph waiting for its place in the atlas.
struct Glyph {
  std::size_t family = 0;
  char32_t code = 0;
  int width = 0;
  int height = 0;
  int left = 0;  // bitmap offset from the pen position
  int top = 0;   // from the baseline, downward positive
  float advance = 0;
  std::size_t pixels = 0;                // offset of its coverage bytes in its face's buffer
  const std::uint8_t* bitmap = nullptr;  // its coverage bytes, once its face is complete
  int x = 0;                             // place in the atlas
  int y = 0;
};

/// Every glyph of the atlas's ranges that one font file draws, rasterised once.
struct FaceGlyphs {
  int ascent = 0;
  int descent = 0;
  std::map<char32_t, Glyph> glyphs;  // the drawn ones, by character
  std::vector<std::uint8_t> coverage;
};

}  // namespace glyph_faces

using glyph_faces::FaceGlyphs;
using glyph_faces::Glyph;

namespace {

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

/// Rasterises every character of the ranges that `bytes` draws; none when the face
/// cannot be opened or a glyph is too large.
std::optional<FaceGlyphs> rasterise_face(FT_Library library, std::span<const std::uint8_t> bytes,
                                         float pixels) {
  auto opened = open_face(library, bytes, pixels);
  if (!opened) return std::nullopt;
  FaceGlyphs out{
      .ascent = opened->ascent, .descent = opened->descent, .glyphs = {}, .coverage = {}};
  for (auto [low, high] : kAtlasRanges) {
    for (char32_t code = low; code <= high; ++code) {
      Glyph glyph;
      switch (rasterise(opened->face.get(), code, glyph, out.coverage)) {
        case Raster::TooLarge:
          return std::nullopt;
        case Raster::Missing:
          continue;
        case Raster::Drawn:
          out.glyphs.emplace(code, glyph);
      }
    }
  }
  return out;
}

}  // namespace

struct GlyphCache::Faces {
  float pixels = 0;  // the size every face here was rasterised at
  std::map<orrvik_core::content::ContentHash, std::shared_ptr<const FaceGlyphs>> by_content;
};

GlyphCache::GlyphCache() : faces_(std::make_unique<Faces>()) {}
GlyphCache::GlyphCache(GlyphCache&&) noexcept = default;
GlyphCache& GlyphCache::operator=(GlyphCache&&) noexcept = default;
GlyphCache::~GlyphCache() = default;

std::size_t GlyphCache::held() const {
  return faces_ ? faces_->by_content.size() : 0;
}

namespace {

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

/// The faces of `families`' files, each rasterised once (not at all when `cache` holds it
/// at `pixels`); `kept` is given what the cache is to hold after this build.
std::optional<std::map<const std::uint8_t*, std::shared_ptr<const FaceGlyphs>>> faces_of(
    std::span<const AtlasFamily> families, float pixels, GlyphCache::Faces* cache,
    std::size_t& rasterised, GlyphCache::Faces& kept) {
  FT_Library raw_library = nullptr;
  if (FT_Init_FreeType(&raw_library) != 0) return std::nullopt;
  Library library(raw_library);
  const bool reuse = cache != nullptr && cache->pixels == pixels;
  std::map<const std::uint8_t*, std::shared_ptr<const FaceGlyphs>> faces;
  for (const AtlasFamily& family : families) {
    for (std::span<const std::uint8_t> bytes : family.fonts) {
      if (faces.contains(bytes.data())) continue;
      std::shared_ptr<const FaceGlyphs> face;
      std::optional<orrvik_core::content::ContentHash> hash;
      if (cache != nullptr) {
        hash = orrvik_core::content::hash_bytes(bytes);
        if (auto held = cache->by_content.find(*hash); reuse && held != cache->by_content.end()) {
          face = held->second;
        }
      }
      if (!face) {
        auto drawn = rasterise_face(library.get(), bytes, pixels);
        if (!drawn) return std::nullopt;
        face = std::make_shared<const FaceGlyphs>(std::move(*drawn));
        ++rasterised;
      }
      if (hash) kept.by_content.insert_or_assign(*hash, face);
      faces.emplace(bytes.data(), std::move(face));
    }
  }
  kept.pixels = pixels;
  return faces;
}

bool build(ImFontAtlas& atlas, std::span<const AtlasFamily> families, float pixels,
           GlyphCache::Faces* cache, std::size_t& rasterised) {
  GlyphCache::Faces kept;
  const auto faces = faces_of(families, pixels, cache, rasterised, kept);
  if (!faces) return false;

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

  // Each family's glyphs: a character from the first of its fonts that draws it.
  std::vector<Glyph> glyphs;
  std::vector<std::pair<int, int>> metrics(families.size());  // ascent, descent
  for (std::size_t f = 0; f < families.size(); ++f) {
    std::set<char32_t> have;
    bool first = true;
    for (std::span<const std::uint8_t> bytes : families[f].fonts) {
      const FaceGlyphs& face = *faces->at(bytes.data());
      if (first) metrics[f] = {face.ascent, face.descent};
      first = false;
      for (const auto& [code, drawn] : face.glyphs) {
        if (!have.insert(code).second) continue;
        Glyph glyph = drawn;
        glyph.family = f;
        glyph.bitmap = face.coverage.data() + glyph.pixels;
        glyphs.push_back(glyph);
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
                  glyph.bitmap + static_cast<std::size_t>(row) * glyph.width,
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
  if (cache != nullptr) *cache = std::move(kept);
  return true;
}

}  // namespace

bool build_atlas(ImFontAtlas& atlas, std::span<const AtlasFamily> families, float pixels,
                 GlyphCache* cache) {
  atlas.Clear();
  if (families.empty() || !(pixels >= 1.0f) || pixels > 512.0f) return false;
  std::size_t rasterised = 0;
  GlyphCache::Faces* faces = cache != nullptr ? cache->faces_.get() : nullptr;
  const bool built = build(atlas, families, pixels, faces, rasterised);
  if (cache != nullptr) cache->rasterised_ += rasterised;
  if (built) return true;
  atlas.Clear();
  return false;
}

}  // namespace client::gui
