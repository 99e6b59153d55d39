/*
 * Turns an input into the text shown to the player, and a key code name into the input for that
 * key.
 */
#include "client/input/input.h"

#include <fmt/format.h>

namespace client::input {

std::string Input::text() const {
  if (const auto* key = std::get_if<Key>(&value)) return std::string(key->name());
  const auto& mouse = std::get<Mouse>(value);
  switch (mouse.button) {
    case Button::Left:
      return "Left mouse";
    case Button::Right:
      return "Right mouse";
    case Button::Middle:
      return "Middle mouse";
    case Button::Other:
      return fmt::format("Mouse Other({})", mouse.number);
    case Button::Back:
    case Button::Forward:
      break;
  }
  // `Other` has returned by now, so the index is at most 4, inside `kButtonNames`; `Back` gives
  // "Mouse Back".
  return fmt::format("Mouse {}", kButtonNames[static_cast<std::size_t>(mouse.button)]);
}

std::optional<Input> parse_key(std::string_view name) {
  for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
    // The index fits the 8-bit code as long as there are at most 256 key names; there are 194.
    if (kKeyNames[i] == name) return Input{Input::Key{static_cast<std::uint8_t>(i)}};
  }
  return std::nullopt;
}

}  // namespace client::input
