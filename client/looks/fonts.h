// The fonts mods give the interface: which byte strings the client takes (a font test of
// its own over FreeType), installing them into the toolkit as families beside the client's
// own font, and which family a font name draws with once the toolkit has taken it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace client::gui {
class Toolkit;
}

namespace client::fonts {

/// The font data name of the client's own font.
inline constexpr std::string_view kFallbackFont = "orrvik-fallback";

/// The most distinct font files (by content) one `Fonts` takes for installation until it
/// is cleared; later new files are refused at once. Each new file is rasterised once (the
/// atlas keeps the glyphs of the files it holds): the themes and dialogs of a world need a
/// few faces, and this keeps the atlas and all installs together to a bounded cost.
inline constexpr std::size_t kMostFontFiles = 8;

/// The most font names one `Fonts` keeps, waiting, installed or refused, until it is
/// cleared; a new name past them is refused without being recorded. A server that names
/// one file under ever new names costs a little memory a name, not the whole session's.
inline constexpr std::size_t kMostFontNames = 4096;

/// The smallest and largest text sizes, in points, that text the server chooses is drawn
/// at (dialogs, HUD texts): every family is rasterised once at the toolkit's raster size
/// and scaled, and far from it text is unreadable or a few glyphs cover the screen.
inline constexpr float kSmallestTextPoints = 8;
inline constexpr float kLargestTextPoints = 48;

/// Most outline points over the characters the atlas draws, each character counting every
/// point of its glyph (one glyph drawn for many characters counts for each): hinting and
/// rasterising cost about 40 ns a point, so a file costs at most about 10 ms to draw.
inline constexpr std::uint64_t kMostOutlinePoints = 262'144;
/// Most outline contours over the same characters.
inline constexpr std::uint64_t kMostOutlineContours = 32'768;
/// Most charstring work (CFF outlines: operands read and operators run, subroutines'
/// included) over the same characters: a few nanoseconds a step to read, before FreeType
/// spends its own on them.
inline constexpr std::uint64_t kMostOutlineWork = 1'048'576;
/// Most points of one glyph, a composite glyph counting those of every component.
inline constexpr std::uint64_t kMostGlyphPoints = 8'192;
/// The deepest nesting of composite glyphs counted; a deeper one refuses the font.
inline constexpr int kMaxCompositeDepth = 8;

/// The outline work of drawing a font's characters.
struct OutlineCost {
  std::uint64_t points = 0;
  std::uint64_t contours = 0;
};

/// Why drawing the characters of the atlas with `bytes` would cost too much, from the
/// outlines' sizes read before any glyph is hinted or rasterised (TrueType outlines from
/// the `glyf` and `loca` tables; CFF and CFF2 outlines by walking their charstrings);
/// nothing when the font is affordable or has no Unicode map to draw with.
std::optional<std::string> outline_refusal(std::span<const std::uint8_t> bytes);

/// `points` within `kSmallestTextPoints`..`kLargestTextPoints`; NaN gives the smallest.
float clamp_text_points(float points);

/// Bytes shared between the fonts and the toolkit's definitions.
using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// The family a font named `name` is installed as: "mod-font-{name}".
std::string family_of(std::string_view name);

/// Whether `bytes` pass the font test: a single TrueType or OpenType font (no collection)
/// with a `head` of at least 54 bytes and a non-zero units-per-em, a `cmap` longer than 3
/// bytes from which a character map can be selected, outlines affordable to draw
/// (`outline_refusal`), and an outline for at least one of A, a, 0 and space (with a
/// symbol map, A and a also at U+F041 and U+F061).
bool font_test(std::span<const std::uint8_t> bytes);

/// The fonts of a world or of the front menu. Names that carry the same bytes share one
/// copy of them and one family of the toolkit: the family of the first of them installed.
class Fonts {
 public:
  /// Takes `bytes` under `name` to wait for installation; false (nothing recorded) when the
  /// name is refused or installed already, or is new with `kMostFontNames` names kept;
  /// false, and the name refused, when the bytes
  /// fail the font test (or failed it before under any name), or are a new file past
  /// `kMostFontFiles`.
  bool offer(std::string name, std::vector<std::uint8_t> bytes);
  /// Installs every waiting font with the client's own `fallback` font: names of files the
  /// toolkit holds already join their family at no cost, and the toolkit's atlas is built
  /// again only for new files. Answers the names of the batch when the toolkit could not
  /// take them (they are refused from then on, and the fonts installed before stay), else
  /// nothing.
  std::vector<std::string> install(gui::Toolkit& ui, std::span<const std::uint8_t> fallback);
  /// The family of `name` when it is installed.
  std::optional<std::string> family(std::string_view name) const;
  /// The family of `name` when it is installed and the toolkit has taken it: installed in
  /// an earlier pass than the current one.
  std::optional<std::string> bound_family(const gui::Toolkit& ui, std::string_view name) const;
  /// Forgets every font, waiting, refused or installed.
  void clear();

  /// Why the last refused offer of a new file was refused, when its outlines cost too much.
  const std::optional<std::string>& costly() const { return costly_; }
  bool has_pending() const { return !pending_.empty(); }
  const std::vector<std::pair<std::string, FontBytes>>& pending() const { return pending_; }
  const std::set<std::string, std::less<>>& refused() const { return refused_; }
  const std::map<std::string, FontBytes, std::less<>>& installed() const { return installed_; }
  /// The families the toolkit was last given, each with its file's bytes.
  const std::map<std::string, FontBytes, std::less<>>& families() const { return families_; }

 private:
  using Hash = std::array<std::uint8_t, 32>;

  std::vector<std::pair<std::string, FontBytes>> pending_;  // in arrival order
  std::set<std::string, std::less<>> refused_;
  std::map<std::string, FontBytes, std::less<>> installed_;
  std::map<std::string, std::uint64_t, std::less<>> bound_at_;  // pass of installation
  std::map<std::string, std::string, std::less<>> family_;      // of each installed name
  std::map<std::string, FontBytes, std::less<>> families_;      // installed files by family
  std::map<Hash, FontBytes> files_;    // every file waiting or installed, by content
  std::set<Hash> refused_files_;       // failed the font test or the toolkit alone
  std::size_t files_taken_ = 0;        // new files accepted since the last clear
  std::optional<std::string> costly_;  // the last refusal for costly outlines
};

/// Gives the toolkit a complete new set of font definitions: "orrvik-fallback" as the
/// proportional and monospace families, and each of `families` (family name → bytes)
/// falling back to it. False when the toolkit could not take them.
bool apply(gui::Toolkit& ui, std::span<const std::uint8_t> fallback,
           const std::map<std::string, FontBytes, std::less<>>& families);

}  // namespace client::fonts
