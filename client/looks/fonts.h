// The fonts mods give the interface: which byte strings the client takes (a font test of
// its own over FreeType), installing them into the toolkit as families beside the client's
// own font, and which family a font name draws with once the toolkit has taken it.
#pragma once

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

/// Bytes shared between the fonts and the toolkit's definitions.
using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

/// The family a font named `name` is installed as: "mod-font-{name}".
std::string family_of(std::string_view name);

/// Whether `bytes` pass the font test: a single TrueType or OpenType font (no collection)
/// with a `head` of at least 54 bytes and a non-zero units-per-em, a `cmap` longer than 3
/// bytes from which a character map can be selected, and an outline for at least one of
/// A, a, 0 and space (with a symbol map, A and a also at U+F041 and U+F061).
bool font_test(std::span<const std::uint8_t> bytes);

class Fonts {
 public:
  /// Takes `bytes` under `name` to wait for installation; false (nothing recorded) when the
  /// name is refused or installed already, false (and the name refused) when the bytes
  /// fail the font test.
  bool offer(std::string name, std::vector<std::uint8_t> bytes);
  /// Installs every waiting font with the client's own `fallback` font; answers the names
  /// of the batch when the toolkit could not take them (they are refused from then on,
  /// and the fonts installed before stay), else nothing.
  std::vector<std::string> install(gui::Toolkit& ui, std::span<const std::uint8_t> fallback);
  /// The family of `name` when it is installed.
  std::optional<std::string> family(std::string_view name) const;
  /// The family of `name` when it is installed and the toolkit has taken it: installed in
  /// an earlier pass than the current one.
  std::optional<std::string> bound_family(const gui::Toolkit& ui, std::string_view name) const;
  /// Forgets every font, waiting, refused or installed.
  void clear();

  bool has_pending() const { return !pending_.empty(); }
  const std::vector<std::pair<std::string, FontBytes>>& pending() const { return pending_; }
  const std::set<std::string, std::less<>>& refused() const { return refused_; }
  const std::map<std::string, FontBytes, std::less<>>& installed() const { return installed_; }

 private:
  std::vector<std::pair<std::string, FontBytes>> pending_;  // in arrival order
  std::set<std::string, std::less<>> refused_;
  std::map<std::string, FontBytes, std::less<>> installed_;
  std::map<std::string, std::uint64_t, std::less<>> bound_at_;  // pass of installation
};

/// Gives the toolkit a complete new set of font definitions: "orrvik-fallback" as the
/// proportional and monospace families, and each installed font as the family
/// "mod-font-{name}" falling back to it. False when the toolkit could not take them.
bool apply(gui::Toolkit& ui, std::span<const std::uint8_t> fallback,
           const std::map<std::string, FontBytes, std::less<>>& installed);

}  // namespace client::fonts
