#include "client/looks/fonts.h"

#include <fmt/format.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_FONT_FORMATS_H

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "client/gui/atlas.h"
#include "client/looks/cff_cost.h"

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

// TrueType outlines, read only as far as their sizes:
//
//   `maxp`  offset 4: number of glyphs (2 bytes)
//   `head`  offset 50: index-to-location format (2 bytes): 0 short, 1 long offsets
//   `loca`  number of glyphs + 1 offsets into `glyf`: short ones (2 bytes) count words,
//           long ones (4 bytes) bytes; glyph i spans loca[i] .. loca[i + 1]
//   `glyf`  a glyph: number of contours (signed, 2 bytes), box (8 bytes), then
//           - simple (contours >= 0): the end point of each contour (2 bytes each), the last
//             plus one being the glyph's point count;
//           - composite (contours < 0): components of flags (2), glyph index (2), two
//             offsets (2 bytes each, or 4 with flag 0x0001), a scale (2 bytes with 0x0008,
//             4 with 0x0040, 8 with 0x0080); flag 0x0020 says another follows.
constexpr std::uint64_t kGlyphCountAt = 4;
constexpr std::uint64_t kLocFormatAt = 50;
constexpr std::uint64_t kGlyphHeaderBytes = 10;
constexpr std::uint16_t kArgsAreWords = 0x0001;
constexpr std::uint16_t kHasScale = 0x0008;
constexpr std::uint16_t kMoreComponents = 0x0020;
constexpr std::uint16_t kHasXyScale = 0x0040;
constexpr std::uint16_t kHasTwoByTwo = 0x0080;

/// What a glyph costs, or none when its outline is past a limit or unreadable.
using GlyphCost = std::optional<OutlineCost>;

/// The sizes of a font's TrueType outlines, each glyph read once.
class GlyfReader {
 public:
  /// None when the font has no usable `glyf` and `loca`.
  static std::optional<GlyfReader> open(Bytes bytes) {
    const auto maxp = find_table(bytes, tag("maxp"));
    const auto head = find_table(bytes, tag("head"));
    const auto loca = find_table(bytes, tag("loca"));
    const auto glyf = find_table(bytes, tag("glyf"));
    if (!maxp || !head || !loca || !glyf || head->length < kHeadBytes) return std::nullopt;
    const auto glyphs = be16(bytes, maxp->offset + kGlyphCountAt);
    const auto format = be16(bytes, head->offset + kLocFormatAt);
    if (!glyphs || !format || maxp->length < kGlyphCountAt + 2 || *format > 1) return std::nullopt;
    return GlyfReader(bytes, *glyphs, *format == 1, *loca, *glyf);
  }

  /// The cost of glyph `index` with its components, nesting `depth` deep.
  GlyphCost cost(std::uint32_t index, int depth = 0) {
    if (index >= glyphs_ || depth > kMaxCompositeDepth) return std::nullopt;
    if (auto known = costs_.find(index); known != costs_.end()) return known->second;
    GlyphCost cost = measure(index, depth);
    if (cost && cost->points > kMostGlyphPoints) cost.reset();
    costs_.emplace(index, cost);
    return cost;
  }

 private:
  GlyfReader(Bytes bytes, std::uint32_t glyphs, bool long_offsets, Table loca, Table glyf)
      : bytes_(bytes), glyphs_(glyphs), long_offsets_(long_offsets), loca_(loca), glyf_(glyf) {}

  std::optional<std::uint64_t> location(std::uint32_t index) const {
    if (long_offsets_) {
      if (loca_.length < 4 * (std::uint64_t{index} + 1)) return std::nullopt;
      return be32(bytes_, loca_.offset + 4 * std::uint64_t{index});
    }
    if (loca_.length < 2 * (std::uint64_t{index} + 1)) return std::nullopt;
    const auto words = be16(bytes_, loca_.offset + 2 * std::uint64_t{index});
    if (!words) return std::nullopt;
    return 2 * std::uint64_t{*words};
  }

  GlyphCost measure(std::uint32_t index, int depth) {
    const auto start = location(index);
    const auto end = location(index + 1);
    if (!start || !end || *end > glyf_.length) return std::nullopt;
    if (*end <= *start) return OutlineCost{};  // no outline (a space)
    const std::uint64_t at = glyf_.offset + *start;
    const std::uint64_t length = *end - *start;
    if (length < kGlyphHeaderBytes) return std::nullopt;
    const auto contours = be16(bytes_, at);
    if (!contours) return std::nullopt;
    if (static_cast<std::int16_t>(*contours) >= 0) {
      if (*contours == 0) return OutlineCost{};
      if (length < kGlyphHeaderBytes + 2 * std::uint64_t{*contours}) return std::nullopt;
      const auto last = be16(bytes_, at + kGlyphHeaderBytes + 2 * (std::uint64_t{*contours} - 1));
      if (!last) return std::nullopt;
      return OutlineCost{std::uint64_t{*last} + 1, *contours};
    }
    OutlineCost sum;
    std::uint64_t part = kGlyphHeaderBytes;
    for (;;) {
      const auto flags = be16(bytes_, at + part);
      const auto component = be16(bytes_, at + part + 2);
      if (!flags || !component || part + 4 > length) return std::nullopt;
      part += 4 + ((*flags & kArgsAreWords) ? 4 : 2);
      if (*flags & kHasScale) part += 2;
      if (*flags & kHasXyScale) part += 4;
      if (*flags & kHasTwoByTwo) part += 8;
      if (part > length) return std::nullopt;
      const GlyphCost inner = cost(*component, depth + 1);
      if (!inner) return std::nullopt;
      sum.points += inner->points;
      sum.contours += inner->contours;
      if (sum.points > kMostGlyphPoints) return std::nullopt;
      if (!(*flags & kMoreComponents)) return sum;
    }
  }

  Bytes bytes_;
  std::uint32_t glyphs_;
  bool long_offsets_;
  Table loca_;
  Table glyf_;
  std::unordered_map<std::uint32_t, GlyphCost> costs_;  // glyphs measured so far
};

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

std::optional<std::string> outline_refusal(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  FT_Library raw_library = nullptr;
  if (FT_Init_FreeType(&raw_library) != 0) return std::nullopt;
  std::unique_ptr<std::remove_pointer_t<FT_Library>, LibraryDeleter> library(raw_library);
  FT_Face raw_face = nullptr;
  if (FT_New_Memory_Face(library.get(), bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                         &raw_face) != 0) {
    return std::nullopt;
  }
  std::unique_ptr<std::remove_pointer_t<FT_Face>, FaceDeleter> face(raw_face);
  // The atlas draws through the Unicode map alone: a font without one draws nothing.
  if (FT_Select_Charmap(face.get(), FT_ENCODING_UNICODE) != 0) return std::nullopt;
  // Measured from the outlines FreeType will read: an OpenType font's CFF2 table before its
  // CFF table, a TrueType font's `glyf`.
  const char* format = FT_Get_Font_Format(face.get());
  std::optional<cff::Outlines> cff;
  std::optional<GlyfReader> glyf;
  if (format != nullptr && std::string_view(format) == "CFF") {
    if (const auto table = find_table(bytes, tag("CFF2"))) {
      cff = cff::Outlines::open(bytes.subspan(table->offset, table->length), true);
    } else if (const auto old = find_table(bytes, tag("CFF "))) {
      cff = cff::Outlines::open(bytes.subspan(old->offset, old->length), false);
    }
    if (!cff) return "its CFF outlines cannot be read";
  } else if (find_table(bytes, tag("glyf"))) {
    glyf = GlyfReader::open(bytes);
    if (!glyf) return "its TrueType outlines cannot be read";
  }
  std::unordered_map<FT_UInt, std::optional<cff::GlyphCost>> walked;  // each glyph once
  OutlineCost total;
  std::uint64_t work = 0;
  for (const auto& [low, high] : gui::kAtlasRanges) {
    for (char32_t code = low; code <= high; ++code) {
      const FT_UInt index = FT_Get_Char_Index(face.get(), code);
      if (index == 0) continue;
      GlyphCost cost = OutlineCost{};
      if (glyf) {
        cost = glyf->cost(index);
        if (!cost) {
          return fmt::format(
              "its glyph for U+{:04X} has an outline of more than {} points or one that cannot "
              "be read",
              static_cast<std::uint32_t>(code), kMostGlyphPoints);
        }
      } else if (cff) {
        auto known = walked.find(index);
        if (known == walked.end()) known = walked.emplace(index, cff->cost(index)).first;
        const auto& walk = known->second;
        if (!walk || walk->points > kMostGlyphPoints) {
          return fmt::format(
              "its glyph for U+{:04X} has an outline of more than {} points, takes more than {} "
              "charstring steps, or cannot be read",
              static_cast<std::uint32_t>(code), kMostGlyphPoints, cff::kMostGlyphWork);
        }
        cost = OutlineCost{walk->points, walk->contours};
        work += walk->work;
      }
      total.points += cost->points;
      total.contours += cost->contours;
      if (total.points > kMostOutlinePoints || total.contours > kMostOutlineContours) {
        return fmt::format(
            "its outlines take more than {} points or {} contours over the characters the "
            "client draws",
            kMostOutlinePoints, kMostOutlineContours);
      }
      if (work > kMostOutlineWork) {
        return fmt::format(
            "its charstrings take more than {} steps over the characters the client draws",
            kMostOutlineWork);
      }
    }
  }
  return std::nullopt;
}

namespace {

enum class Verdict { Font, NotFont, Costly };

/// The font test, with the reason when the outlines cost too much.
Verdict check_font(Bytes bytes, std::optional<std::string>& costly) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return Verdict::NotFont;
  if (!single_font_magic(bytes) || !head_usable(bytes)) return Verdict::NotFont;
  auto cmap = find_table(bytes, tag("cmap"));
  if (!cmap || cmap->length <= 3) return Verdict::NotFont;
  // Before any glyph is loaded for the test's probes.
  costly = outline_refusal(bytes);
  if (costly) return Verdict::Costly;
  return maps_a_drawn_character(bytes) ? Verdict::Font : Verdict::NotFont;
}

}  // namespace

bool font_test(std::span<const std::uint8_t> bytes) {
  std::optional<std::string> costly;
  return check_font(bytes, costly) == Verdict::Font;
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
  costly_.reset();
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
  if (check_font(bytes, costly_) != Verdict::Font) {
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
  costly_.reset();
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
