#include "client/fonts.h"

#include <array>
#include <optional>
#include <string_view>

#include "client/gui/toolkit.h"

namespace client::fonts {

namespace {

// An OpenType file starts with a table directory:
//
//   offset  size  field
//   0       4     version: 0x00010000 or "true" (TrueType outlines), "OTTO" (CFF outlines)
//   4       2     number of tables
//   6       6     search hints (not trusted)
//   12      16n   table records: tag (4), checksum (4), offset (4), length (4)
//
// A collection ("ttcf") holds the offsets of such directories at byte 12 onwards; the
// interface draws its first font. Every offset and length is checked against the file.

using Bytes = std::span<const std::uint8_t>;

std::optional<std::uint32_t> be32(Bytes bytes, std::uint64_t at) {
  if (at + 4 > bytes.size()) return std::nullopt;
  return static_cast<std::uint32_t>(bytes[at]) << 24 |
         static_cast<std::uint32_t>(bytes[at + 1]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 8 | bytes[at + 3];
}

std::optional<std::uint16_t> be16(Bytes bytes, std::uint64_t at) {
  if (at + 2 > bytes.size()) return std::nullopt;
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

// A character map needs at least one encoding record pointing inside its table.
bool has_character_map(Bytes bytes, Table cmap) {
  auto subtables = be16(bytes, cmap.offset + 2);
  if (!subtables || *subtables == 0 || cmap.length < 4 + 8ull * *subtables) return false;
  for (std::uint64_t i = 0; i < *subtables; ++i) {
    auto offset = be32(bytes, cmap.offset + 4 + 8 * i + 4);
    if (offset && *offset + 4ull <= cmap.length) return true;
  }
  return false;
}

bool directory_readable(Bytes bytes, std::uint64_t start) {
  auto version = be32(bytes, start);
  auto count = be16(bytes, start + 4);
  if (!version || !count) return false;
  if (*version != 0x00010000u && *version != tag("true") && *version != tag("OTTO")) return false;
  std::optional<Table> cmap, glyf, loca, cff;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t record = start + 12 + 16 * i;
    auto name = be32(bytes, record);
    auto offset = be32(bytes, record + 8);
    auto length = be32(bytes, record + 12);
    if (!name || !offset || !length) return false;
    if (std::uint64_t{*offset} + *length > bytes.size()) return false;
    const Table table{*offset, *length};
    if (*name == tag("cmap")) cmap = table;
    if (*name == tag("glyf")) glyf = table;
    if (*name == tag("loca")) loca = table;
    if (*name == tag("CFF ") || *name == tag("CFF2")) cff = table;
  }
  const bool outlines =
      (glyf && loca && glyf->length > 0 && loca->length > 0) || (cff && cff->length > 0);
  return outlines && cmap && has_character_map(bytes, *cmap);
}

}  // namespace

bool readable_font(std::span<const std::uint8_t> bytes) {
  auto version = be32(bytes, 0);
  if (!version) return false;
  if (*version != tag("ttcf")) return directory_readable(bytes, 0);
  auto fonts = be32(bytes, 8);
  auto first = be32(bytes, 12);
  return fonts && *fonts > 0 && first && directory_readable(bytes, *first);
}

std::string family_of(std::string_view id) {
  std::string name = "mod-font-";
  name += id;
  return name;
}

std::vector<std::string> Fonts::install(gui::Toolkit& ui, std::span<const std::uint8_t> own_font) {
  std::vector<std::string> failed;
  gui::FontDefinitions definitions = ui.fonts();
  if (!definitions.data.contains(kOwnFont)) {
    definitions.data.emplace(kOwnFont, gui::FontData::borrowed(own_font, kFontSettings));
  }
  for (auto& [id, bytes] : waiting_) {
    std::string family = family_of(id);
    // A font that would not build would take the whole atlas down with it.
    if (!readable_font(bytes) || !gui::font_loads(bytes, kFontSettings)) {
      definitions.families.erase(family);
      definitions.data.erase(family);
      failed.push_back(id);
      continue;
    }
    definitions.data.insert_or_assign(family,
                                      gui::FontData::owned(std::move(bytes), kFontSettings));
    definitions.families.insert_or_assign(family,
                                          std::vector<std::string>{family, std::string(kOwnFont)});
  }
  waiting_.clear();
  ui.set_fonts(std::move(definitions));
  return failed;
}

bool Fonts::offer(std::string id, std::vector<std::uint8_t> bytes) {
  const bool readable = readable_font(bytes);
  waiting_.insert_or_assign(std::move(id), std::move(bytes));
  return readable;
}

void Fonts::clear() {
  waiting_.clear();
}

}  // namespace client::fonts
