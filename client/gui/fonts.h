// Font definitions of the interface toolkit: fonts registered by name from their bytes,
// and the families that list them.
#pragma once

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

/// How one font is rasterised.
struct FontSettings {
  float size_pixels = 16.0f;

  bool operator==(const FontSettings&) const = default;
};

/// One font's bytes: borrowed for the program's lifetime (`keep` empty) or kept alive here.
struct FontData {
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> keep;
  FontSettings settings;

  /// Bytes that live as long as the program (embedded), used in place.
  static FontData borrowed(std::span<const std::uint8_t> bytes, FontSettings settings);
  /// Bytes this data owns.
  static FontData owned(std::vector<std::uint8_t> bytes, FontSettings settings);
};

/// Fonts by name, and the families that list them: a family's first font draws, the
/// others fill in the characters it lacks.
struct FontDefinitions {
  std::map<std::string, FontData, std::less<>> data;
  std::map<std::string, std::vector<std::string>, std::less<>> families;
};

}  // namespace client::gui
