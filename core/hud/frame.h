// The HUD draw frame: the commands HUD scripts pushed this frame, in paint order, and the
// engine elements they hid. Positions are in units of a virtual screen 1080 units high and
// 1080 x window width / window height wide; offsets from right and bottom edges count inward.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core::hud::frame {

/// Height of the virtual HUD screen, in units.
inline constexpr std::uint32_t kScreenHeight = 1080;

/// Where a command is anchored, row-major: column = number mod 3, row = number div 3.
enum class Anchor : std::uint8_t {
  TopLeft = 0,
  Top = 1,
  TopRight = 2,
  Left = 3,
  Centre = 4,
  Right = 5,
  BottomLeft = 6,
  Bottom = 7,
  BottomRight = 8,
};

/// The script names of the anchors, by number.
inline constexpr std::array<std::string_view, 9> kAnchorNames = {
    "top_left", "top",         "top_right", "left",        "centre",
    "right",    "bottom_left", "bottom",    "bottom_right"};

/// A point of the virtual screen, in units.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

/// The point a command with `anchor` and offsets `x`, `y` is placed at on a virtual screen
/// `width` units wide: left column x, middle W/2 + x, right W - x; top row y, middle
/// 540 + y, bottom 1080 - y.
Point place(Anchor anchor, std::int16_t x, std::int16_t y, double width);

/// A straight-alpha colour, stored as one u32 whose lowest byte is r (bytes r, g, b, a).
struct Colour {
  std::uint32_t rgba = 0;

  static constexpr Colour of(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    return Colour{static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
                  static_cast<std::uint32_t>(b) << 16 | static_cast<std::uint32_t>(a) << 24};
  }
  constexpr std::uint8_t r() const { return static_cast<std::uint8_t>(rgba); }
  constexpr std::uint8_t g() const { return static_cast<std::uint8_t>(rgba >> 8); }
  constexpr std::uint8_t b() const { return static_cast<std::uint8_t>(rgba >> 16); }
  constexpr std::uint8_t a() const { return static_cast<std::uint8_t>(rgba >> 24); }
  bool operator==(const Colour&) const = default;
};

/// The default colour of text and of a bar's filled part.
inline constexpr Colour kOpaqueWhite = Colour::of(255, 255, 255, 255);
/// The default colour of rectangles and of a bar's background.
inline constexpr Colour kTranslucentBlack = Colour::of(0, 0, 0, 160);

/// Text; `size` is the text height in units.
struct Text {
  Anchor anchor = Anchor::TopLeft;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t size = 0;
  Colour colour;
  std::string text;  // UTF-8, at most the frame's max_text_bytes
  bool operator==(const Text&) const = default;
};
/// A filled rectangle from the placed point to the point plus (w, h).
struct Rect {
  Anchor anchor = Anchor::TopLeft;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  Colour colour;
  bool operator==(const Rect&) const = default;
};
/// A mod picture, named by its content hash.
struct Image {
  Anchor anchor = Anchor::TopLeft;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::array<std::uint8_t, 32> hash{};
  bool operator==(const Image&) const = default;
};
/// A bar filled to `fill` thousandths (0 to 1000).
struct Bar {
  Anchor anchor = Anchor::TopLeft;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t w = 0;
  std::uint16_t h = 0;
  std::uint16_t fill = 0;
  Colour colour;      // the filled part
  Colour background;  // the rest
  bool operator==(const Bar&) const = default;
};
/// An item icon; `size` is its edge length in units.
struct Icon {
  Anchor anchor = Anchor::TopLeft;
  std::int16_t x = 0;
  std::int16_t y = 0;
  std::uint16_t size = 0;
  std::uint16_t material = 0;        // a material id
  std::uint32_t shape = 0;           // cut-shape mask of the 27 cells; 0 is a whole block
  std::vector<std::uint16_t> cells;  // empty, or one material per cell (27)
  bool operator==(const Icon&) const = default;
};

/// One draw command; the variant index is its tag (0 text ... 4 icon).
using Command = std::variant<Text, Rect, Image, Bar, Icon>;

/// The engine's own HUD elements a script may hide for a frame. Chat and the settings
/// screen are deliberately not members.
enum class Builtin : std::uint8_t { Crosshair = 0 };

/// The script names of the `Builtin` members, in member order.
inline constexpr std::array<std::string_view, 1> kBuiltinNames = {"crosshair"};

namespace hud_error {
struct TooManyCommands {
  std::size_t limit = 0;
  std::string message() const;
};
struct TextTooLong {
  std::size_t len = 0;
  std::size_t limit = 0;
  std::string message() const;
};
}  // namespace hud_error

/// A refusal of `Frame::push`.
struct HudError : ErrorOf<hud_error::TooManyCommands, hud_error::TextTooLong> {
  using ErrorOf::ErrorOf;
};

/// The commands and hidden elements of one HUD frame.
struct Frame {
  std::vector<Command> commands;  // push order: later ones paint over earlier ones
  std::set<Builtin> hidden;       // ordered by member order
  std::size_t max_commands = 512;
  std::size_t max_text_bytes = 512;

  /// Appends `command`. Errors: TooManyCommands when the frame holds max_commands already;
  /// TextTooLong when a text command's string is over max_text_bytes bytes.
  [[nodiscard]] std::expected<void, HudError> push(Command command);

  /// The refusal `push` would give a command, `text_bytes` being its string's byte length
  /// (0 for kinds without text): lets a caller refuse before copying a long text.
  [[nodiscard]] std::expected<void, HudError> admits(std::size_t text_bytes) const;

  /// Cuts the frame back to a mark: the first `command_count` commands and the first
  /// `hidden_count` hidden elements; a mark past the present size changes nothing.
  void rewind(std::size_t command_count, std::size_t hidden_count);

  /// Empties commands and hidden elements (the limits stay).
  void clear();
};

}  // namespace orrvik_core::hud::frame
