#include "client/looks/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <array>
#include <memory>

#include "client/gui/fonts.h"
#include "client/gui/toolkit.h"

namespace client::fonts {

namespace {

// A single font file starts with a table directory; we read the magic, the directory and
// the `head` table ourselves, and leave the character map and the glyphs to FreeType:
//
//   offset  size  field
//   0       4     version: 00 01 00 00 or "true" (TrueType outlines), "OTTO" (CFF outlines)
//   4       2     number of tables
//   6       6     search hints (not trusted)
//   12      16n   table records: tag (4), checksum (4), offset (4), length (4)
//
// `head`: units per em at byte 18 (2 bytes); the table is 54 bytes long.

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kDirectoryBytes = 12;
constexpr std::size_t kRecordBytes = 16;
constexpr std::uint64_t kHeadBytes = 54;
constexpr std::uint64_t kUnitsPerEmAt = 18;

std::optional<std::uint32_t> be32(Bytes bytes, std::uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::optional<std::uint16_t> be16(Bytes bytes, std::uint64_t at) {
  if (at > bytes.size() || bytes.size() - at < 2) return std::nullopt;
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

constexpr std::uint32_t tag(const char (&name)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(name[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(name[2])) << 8 |
         static_cast<unsigned char>(name[3]);
}

struct Table {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

/// The table `wanted` when the directory lists it inside the file.
std::optional<Table> find_table(Bytes bytes, std::uint32_t wanted) {
  auto count = be16(bytes, 4);
  if (!count) return std::nullopt;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t record = kDirectoryBytes + kRecordBytes * i;
    auto name = be32(bytes, record);
    auto offset = be32(bytes, record + 8);
    auto length = be32(bytes, record + 12);
    if (!name || !offset || !length) return std::nullopt;
    if (*name != wanted) continue;
    if (std::uint64_t{*offset} + *length > bytes.size()) return std::nullopt;
    return Table{*offset, *length};
  }
  return std::nullopt;
}

bool single_font_magic(Bytes bytes) {
  auto version = be32(bytes, 0);
  return bytes.size() >= 12 && version &&
         (*version == 0x00010000u || *version == tag("true") || *version == tag("OTTO"));
}

bool head_usable(Bytes bytes) {
  auto head = find_table(bytes, tag("head"));
  if (!head || head->length < kHeadBytes) return false;
  auto units = be16(bytes, head->offset + kUnitsPerEmAt);
  return units && *units != 0;
}

struct LibraryDeleter {
  void operator()(FT_Library library) const { FT_Done_FreeType(library); }
};
struct FaceDeleter {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

/// Whether glyph `index` has an outline of its own (an empty glyph such as a usual space
/// has none).
bool has_outline(FT_Face face, FT_UInt index) {
  if (index == 0) return false;
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    return false;
  }
  return face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_contours > 0;
}

/// The character map and glyph steps of the test, through FreeType.
bool maps_a_drawn_character(Bytes bytes) {
  FT_Library raw_library = nullptr;
  if (FT_Init_FreeType(&raw_library) != 0) return false;
  std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter> library(raw_library);
  FT_Face raw_face = nullptr;
  if (FT_New_Memory_Face(library.get(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                         &raw_face) != 0) {
    return false;
  }
  std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter> face(raw_face);
  bool symbol = false;
  if (FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE) != 0) {
    if (FT_Select_Charmap(face.get(), FT_ENCODING_MS_SYMBOL) != 0) return false;
    symbol = true;
  }
  constexpr std::array<FT_ULong, 4> kProbes{'A', 'a', '0', ' '};
  for (FT_ULong code : kProbes) {
    if (has_outline(face.get(), FT_Get_Char_Index(face.get(), code))) return true;
  }
  if (!symbol) return false;
  constexpr std::array<FT_ULong, 2> kSymbolProbes{0xF041, 0xF061};
  for (FT_ULong code : kSymbolProbes) {
    if (has_outline(face.get(), FT_Get_Char_Index(face.get(), code))) return true;
  }
  return false;
}

}  // namespace

bool font_test(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  if (!single_font_magic(bytes) || !head_usable(bytes)) return false;
  auto cmap = find_table(bytes, tag("cmap"));
  if (!cmap || cmap->length <= 3) return false;
  return maps_a_drawn_character(bytes);
}

std::string family_of(std::string_view name) {
  std::string family = "mod-font-";
  family += name;
  return family;
}

bool Fonts::offer(std::string name, std::vector<std::uint8_t> bytes) {
  if (refused_.contains(name) || installed_.contains(name)) return false;
  if (!font_test(bytes)) {
    refused_.insert(std::move(name));
    return false;
  }
  pending_.emplace_back(std::move(name),
                        std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)));
  return true;
}

std::vector<std::string> Fonts::install(gui::Toolkit& ui, std::span<const std::uint8_t> fallback) {
  if (pending_.empty()) return {};
  std::vector<std::string> batch;
  for (auto& [name, bytes] : std::exchange(pending_, {})) {
    batch.push_back(name);
    installed_.insert_or_assign(std::move(name), std::move(bytes));
  }
  if (apply(ui, fallback, installed_)) {
    for (const auto& [name, bytes] : installed_) bound_at_.try_emplace(name, ui.pass());
    return {};
  }
  for (const std::string& name : batch) {
    installed_.erase(name);
    bound_at_.erase(name);
    refused_.insert(name);
  }
  // The fonts installed before go back in; should even that fail, the toolkit keeps the
  // atlas it has, which holds them.
  (void)apply(ui, fallback, installed_);
  return batch;
}

std::optional<std::string> Fonts::family(std::string_view name) const {
  if (!installed_.contains(name)) return std::nullopt;
  return family_of(name);
}

std::optional<std::string> Fonts::bound_family(const gui::Toolkit& ui,
                                               std::string_view name) const {
  auto bound = bound_at_.find(name);
  if (!installed_.contains(name) || bound == bound_at_.end() || bound->second >= ui.pass()) {
    return std::nullopt;
  }
  return family_of(name);
}

void Fonts::clear() {
  pending_.clear();
  refused_.clear();
  installed_.clear();
  bound_at_.clear();
}

bool apply(gui::Toolkit& ui, std::span<const std::uint8_t> fallback,
           const std::map<std::string, FontBytes, std::less<>>& installed) {
  gui::FontDefinitions definitions;
  definitions.data.emplace(kFallbackFont, gui::FontData::borrowed(fallback));
  for (std::string_view family : {gui::kProportional, gui::kMonospace}) {
    definitions.families.emplace(family, std::vector<std::string>{std::string(kFallbackFont)});
  }
  for (const auto& [name, bytes] : installed) {
    std::string family = family_of(name);
    definitions.data.emplace(family, gui::FontData::shared(bytes));
    definitions.families.emplace(family,
                                 std::vector<std::string>{family, std::string(kFallbackFont)});
  }
  return ui.set_fonts(std::move(definitions));
}

}  // namespace client::fonts
