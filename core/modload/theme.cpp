// The `[theme]` rules of a manifest and the colour syntax.
#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/modload/content.h"
#include "core/modload/manifest.h"

namespace orrvik_core::modload::manifest {
namespace {

// Each tail is glued straight onto the quoted entry, so it begins with its own space:
// `colours.text = "red"` is not `#rrggbb` or `#rrggbbaa`.
constexpr std::string_view kKindTail = " is not a kind of file clients are sent";
constexpr std::string_view kPlaceTail = " must be inside the mod's own directory";
constexpr std::string_view kColourTail = " is not `#rrggbb` or `#rrggbbaa`";

/// True when `path` could leave the mod's directory: absolute, a drive prefix, or a ".."
/// component between any mix of "/" and "\".
bool leaves_mod(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return true;
  // A drive prefix counts even without a separator after it, as in "C:font.ttf", which Windows
  // reads relative to that drive's current directory.
  if (path.size() >= 2 && path[1] == ':') {
    const char c = path[0];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  // Compares whole components, so "a\../b" is caught while "a..b" and "..." pass.
  std::size_t start = 0;
  while (true) {
    const std::size_t sep = path.find_first_of("/\\", start);
    const std::size_t end = sep == std::string_view::npos ? path.size() : sep;
    if (path.substr(start, end - start) == "..") return true;
    if (sep == std::string_view::npos) return false;
    // After a trailing separator `start` equals the size; `substr` accepts that and yields an
    // empty last component.
    start = sep + 1;
  }
}

// Gives -1 for a character that is no hex digit; `parse_colour` has to test for it before
// combining two digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

ManifestError bad_theme(std::string_view mod_id, std::string_view key, std::string_view value,
                        std::string_view tail) {
  return ManifestError(manifest_error::BadTheme{
      std::string(mod_id), fmt::format("`{} = \"{}\"`{}", key, value, tail)});
}

}  // namespace

std::optional<Colour> parse_colour(std::string_view text) {
  if ((text.size() != 7 && text.size() != 9) || text[0] != '#') return std::nullopt;
  // Alpha starts at 255, so a six-digit colour comes out opaque: "#ff8000" gives 255, 128, 0, 255.
  Colour colour{0, 0, 0, 255};
  // Runs three times for 7 characters and four times for 9, so the last digit read is the last
  // character.
  for (std::size_t i = 0; i * 2 + 1 < text.size(); ++i) {
    const int high = hex_digit(text[1 + i * 2]);
    const int low = hex_digit(text[2 + i * 2]);
    if (high < 0 || low < 0) return std::nullopt;
    colour[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return colour;
}

// Stops at the first bad entry, file paths before colours. Absent keys are not checked.
std::expected<void, ManifestError> Theme::validate(std::string_view mod_id) const {
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 4> paths = {{
      {"font", &font},
      {"text_font", &text_font},
      {"sheet", &sheet},
      {"button", &button},
  }};
  for (const auto& [key, value] : paths) {
    // `value` points at the optional: one dereference asks whether the key is present, two reach
    // its text.
    if (!*value) continue;
    const std::string& path = **value;
    if (!content::is_distributable(path)) {
      return std::unexpected(bad_theme(mod_id, key, path, kKindTail));
    }
    if (leaves_mod(path)) return std::unexpected(bad_theme(mod_id, key, path, kPlaceTail));
  }
  const std::array<std::pair<std::string_view, const std::optional<std::string>*>, 5> hues = {{
      {"colours.text", &colours.text},
      {"colours.heading", &colours.heading},
      {"colours.background", &colours.background},
      {"colours.button", &colours.button},
      {"colours.accent", &colours.accent},
  }};
  for (const auto& [key, value] : hues) {
    // The parsed colour is dropped here; the theme keeps the text and `choose_theme` parses it
    // again.
    if (*value && !parse_colour(**value)) {
      return std::unexpected(bad_theme(mod_id, key, **value, kColourTail));
    }
  }
  return {};
}

}  // namespace orrvik_core::modload::manifest
