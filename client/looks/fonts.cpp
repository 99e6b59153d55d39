#include "client/looks/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "client/gui/fonts.h"
#include "client/gui/toolkit.h"
#include "core/modload/content.h"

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

/// `waiting` with each name only at its last entry (a later offer of a name replaces an
/// earlier one), in arrival order.
std::vector<std::pair<std::string, FontBytes>> latest_of_each_name(
    std::vector<std::pair<std::string, FontBytes>> waiting) {
  std::vector<std::pair<std::string, FontBytes>> latest;
  std::set<std::string, std::less<>> later;
  for (auto entry = waiting.rbegin(); entry != waiting.rend(); ++entry) {
    if (later.insert(entry->first).second) latest.push_back(std::move(*entry));
  }
  std::ranges::reverse(latest);
  return latest;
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

float clamp_text_points(float points) {
  if (!(points >= kSmallestTextPoints)) return kSmallestTextPoints;
  return std::fmin(points, kLargestTextPoints);
}

bool Fonts::offer(std::string name, std::vector<std::uint8_t> bytes) {
  if (refused_.contains(name) || installed_.contains(name)) return false;
  // Waiting names may repeat; counting them all only refuses sooner.
  if (refused_.size() + installed_.size() + pending_.size() >= kMostFontNames) return false;
  const Hash hash = orrvik_core::content::hash_bytes(bytes);
  if (auto known = files_.find(hash); known != files_.end()) {
    pending_.emplace_back(std::move(name), known->second);
    return true;
  }
  if (refused_files_.contains(hash) || files_taken_ >= kMostFontFiles) {
    refused_.insert(std::move(name));
    return false;
  }
  if (!font_test(bytes)) {
    refused_files_.insert(hash);
    refused_.insert(std::move(name));
    return false;
  }
  ++files_taken_;
  auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  files_.emplace(hash, shared);
  pending_.emplace_back(std::move(name), std::move(shared));
  return true;
}

std::vector<std::string> Fonts::install(gui::Toolkit& ui, std::span<const std::uint8_t> fallback) {
  if (pending_.empty()) return {};
  // Each file's family: the one it is installed as, or the first waiting name's.
  std::map<const std::vector<std::uint8_t>*, std::string> family_of_file;
  for (const auto& [family, bytes] : families_) family_of_file.emplace(bytes.get(), family);
  std::vector<std::string> batch;
  std::map<std::string, FontBytes, std::less<>> families = families_;
  bool new_file = false;
  for (auto& [name, bytes] : latest_of_each_name(std::exchange(pending_, {}))) {
    auto [file, fresh] = family_of_file.try_emplace(bytes.get(), family_of(name));
    if (fresh) {
      families.emplace(file->second, bytes);
      new_file = true;
    }
    family_.insert_or_assign(name, file->second);
    batch.push_back(name);
    installed_.insert_or_assign(std::move(name), std::move(bytes));
  }
  // Only names of files the toolkit holds already: nothing to build.
  if (!new_file || apply(ui, fallback, families)) {
    families_ = std::move(families);
    for (const std::string& name : batch) bound_at_.try_emplace(name, ui.pass());
    return {};
  }
  // The toolkit keeps the definitions it had when it cannot take new ones.
  std::set<const std::vector<std::uint8_t>*> failed;
  for (const auto& [family, bytes] : families) {
    if (!families_.contains(family)) failed.insert(bytes.get());
  }
  for (const std::string& name : batch) {
    installed_.erase(name);
    bound_at_.erase(name);
    family_.erase(name);
    refused_.insert(name);
  }
  for (auto file = files_.begin(); file != files_.end();) {
    if (!failed.contains(file->second.get())) {
      ++file;
      continue;
    }
    // A file that failed alone is refused under any name; one of several may be fine.
    if (failed.size() == 1) refused_files_.insert(file->first);
    file = files_.erase(file);
  }
  return batch;
}

std::optional<std::string> Fonts::family(std::string_view name) const {
  auto found = family_.find(name);
  if (found == family_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> Fonts::bound_family(const gui::Toolkit& ui,
                                               std::string_view name) const {
  auto bound = bound_at_.find(name);
  if (bound == bound_at_.end() || bound->second >= ui.pass()) return std::nullopt;
  return family(name);
}

void Fonts::clear() {
  pending_.clear();
  refused_.clear();
  installed_.clear();
  bound_at_.clear();
  family_.clear();
  families_.clear();
  files_.clear();
  refused_files_.clear();
  files_taken_ = 0;
}

bool apply(gui::Toolkit& ui, std::span<const std::uint8_t> fallback,
           const std::map<std::string, FontBytes, std::less<>>& families) {
  gui::FontDefinitions definitions;
  definitions.data.emplace(kFallbackFont, gui::FontData::borrowed(fallback));
  for (std::string_view family : {gui::kProportional, gui::kMonospace}) {
    definitions.families.emplace(family, std::vector<std::string>{std::string(kFallbackFont)});
  }
  for (const auto& [family, bytes] : families) {
    definitions.data.emplace(family, gui::FontData::shared(bytes));
    definitions.families.emplace(family,
                                 std::vector<std::string>{family, std::string(kFallbackFont)});
  }
  return ui.set_fonts(std::move(definitions));
}

}  // namespace client::fonts
