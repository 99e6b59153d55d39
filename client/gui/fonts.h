// Font definitions of the interface toolkit: fonts registered by name from their bytes,
// the families that list them, and the text styles that draw with a family at a size.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace client::gui {

/// The families every text falls back to: body text, and fixed-width text.
inline constexpr std::string_view kProportional = "proportional";
inline constexpr std::string_view kMonospace = "monospace";

/// One font's bytes: borrowed for the program's lifetime (`keep` empty) or shared with
/// whoever else holds them (the fonts a mod pushed).
struct FontData {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> keep;

  /// Bytes that live as long as the program (embedded), used in place.
  static FontData borrowed(std::span<const std::uint8_t> bytes);
  /// Bytes kept alive by this data (and by every copy of it).
  static FontData shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
};

/// Fonts by name, and the families that list them: a family's first font draws, the
/// others fill in the characters it lacks.
struct FontDefinitions {
  std::map<std::string, FontData, std::less<>> data;
  std::map<std::string, std::vector<std::string>, std::less<>> families;
};

/// The kinds of text the interface draws, each with its own family and size.
enum class TextStyle : std::uint8_t { Small, Body, Monospace, Button, Heading };
inline constexpr std::array kTextStyles{TextStyle::Small, TextStyle::Body, TextStyle::Monospace,
                                        TextStyle::Button, TextStyle::Heading};

/// What a text style draws with: a family and a size in points.
struct TextFont {
  std::string family;
  float size = 12.5f;

  bool operator==(const TextFont&) const = default;
};

/// A look's text styles.
using TextStyles = std::map<TextStyle, TextFont>;

/// The text styles a look starts with: the client's own families at the usual sizes.
TextStyles default_text_styles();

}  // namespace client::gui
