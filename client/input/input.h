// The inputs a player can bind: one keyboard key, by its physical key code, or one mouse
// button. Keys are named as the window library names physical keys; those names, their
// order (which orders inputs) and the texts shown for inputs are fixed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace client::input {

/// The physical key code names, in key order.
inline constexpr std::array<std::string_view, 194> kKeyNames = {
    "Backquote",
    "Backslash",
    "BracketLeft",
    "BracketRight",
    "Comma",
    "Digit0",
    "Digit1",
    "Digit2",
    "Digit3",
    "Digit4",
    "Digit5",
    "Digit6",
    "Digit7",
    "Digit8",
    "Digit9",
    "Equal",
    "IntlBackslash",
    "IntlRo",
    "IntlYen",
    "KeyA",
    "KeyB",
    "KeyC",
    "KeyD",
    "KeyE",
    "KeyF",
    "KeyG",
    "KeyH",
    "KeyI",
    "KeyJ",
    "KeyK",
    "KeyL",
    "KeyM",
    "KeyN",
    "KeyO",
    "KeyP",
    "KeyQ",
    "KeyR",
    "KeyS",
    "KeyT",
    "KeyU",
    "KeyV",
    "KeyW",
    "KeyX",
    "KeyY",
    "KeyZ",
    "Minus",
    "Period",
    "Quote",
    "Semicolon",
    "Slash",
    "AltLeft",
    "AltRight",
    "Backspace",
    "CapsLock",
    "ContextMenu",
    "ControlLeft",
    "ControlRight",
    "Enter",
    "SuperLeft",
    "SuperRight",
    "ShiftLeft",
    "ShiftRight",
    "Space",
    "Tab",
    "Convert",
    "KanaMode",
    "Lang1",
    "Lang2",
    "Lang3",
    "Lang4",
    "Lang5",
    "NonConvert",
    "Delete",
    "End",
    "Help",
    "Home",
    "Insert",
    "PageDown",
    "PageUp",
    "ArrowDown",
    "ArrowLeft",
    "ArrowRight",
    "ArrowUp",
    "NumLock",
    "Numpad0",
    "Numpad1",
    "Numpad2",
    "Numpad3",
    "Numpad4",
    "Numpad5",
    "Numpad6",
    "Numpad7",
    "Numpad8",
    "Numpad9",
    "NumpadAdd",
    "NumpadBackspace",
    "NumpadClear",
    "NumpadClearEntry",
    "NumpadComma",
    "NumpadDecimal",
    "NumpadDivide",
    "NumpadEnter",
    "NumpadEqual",
    "NumpadHash",
    "NumpadMemoryAdd",
    "NumpadMemoryClear",
    "NumpadMemoryRecall",
    "NumpadMemoryStore",
    "NumpadMemorySubtract",
    "NumpadMultiply",
    "NumpadParenLeft",
    "NumpadParenRight",
    "NumpadStar",
    "NumpadSubtract",
    "Escape",
    "Fn",
    "FnLock",
    "PrintScreen",
    "ScrollLock",
    "Pause",
    "BrowserBack",
    "BrowserFavorites",
    "BrowserForward",
    "BrowserHome",
    "BrowserRefresh",
    "BrowserSearch",
    "BrowserStop",
    "Eject",
    "LaunchApp1",
    "LaunchApp2",
    "LaunchMail",
    "MediaPlayPause",
    "MediaSelect",
    "MediaStop",
    "MediaTrackNext",
    "MediaTrackPrevious",
    "Power",
    "Sleep",
    "AudioVolumeDown",
    "AudioVolumeMute",
    "AudioVolumeUp",
    "WakeUp",
    "Meta",
    "Hyper",
    "Turbo",
    "Abort",
    "Resume",
    "Suspend",
    "Again",
    "Copy",
    "Cut",
    "Find",
    "Open",
    "Paste",
    "Props",
    "Select",
    "Undo",
    "Hiragana",
    "Katakana",
    "F1",
    "F2",
    "F3",
    "F4",
    "F5",
    "F6",
    "F7",
    "F8",
    "F9",
    "F10",
    "F11",
    "F12",
    "F13",
    "F14",
    "F15",
    "F16",
    "F17",
    "F18",
    "F19",
    "F20",
    "F21",
    "F22",
    "F23",
    "F24",
    "F25",
    "F26",
    "F27",
    "F28",
    "F29",
    "F30",
    "F31",
    "F32",
    "F33",
    "F34",
    "F35",
};

/// A bindable input. Every key comes before every mouse button; keys go in the order of
/// `kKeyNames`, buttons in the order of `Button`, `Other` buttons by number.
struct Input {
  /// One keyboard key: its index in `kKeyNames`.
  struct Key {
    std::uint8_t code;  // index in kKeyNames (no initialiser: an Input made empty holds key 0)
    std::string_view name() const { return kKeyNames[code]; }
    auto operator<=>(const Key&) const = default;
  };
  enum class Button : std::uint8_t { Left, Right, Middle, Back, Forward, Other };
  /// One mouse button; `number` only counts for `Other` (0 for the others).
  struct Mouse {
    Button button;
    std::uint16_t number;
    auto operator<=>(const Mouse&) const = default;
  };

  std::variant<Key, Mouse> value;

  /// The key named `name`; a name outside `kKeyNames` does not compile.
  static consteval Input key(std::string_view name) {
    for (std::size_t i = 0; i < kKeyNames.size(); ++i) {
      if (kKeyNames[i] == name) return Input{Key{static_cast<std::uint8_t>(i)}};
    }
    throw "no key of that name";
  }
  static constexpr Input mouse(Button button) { return Input{Mouse{button, 0}}; }
  static constexpr Input other_mouse(std::uint16_t number) {
    return Input{Mouse{Button::Other, number}};
  }

  /// The text the settings screen shows: the key's name; "Left mouse", "Right mouse",
  /// "Middle mouse"; "Mouse Back", "Mouse Forward", "Mouse Other(7)".
  std::string text() const;

  auto operator<=>(const Input&) const = default;
};

/// The five named mouse buttons as files write them; `Other` has a number instead.
inline constexpr std::array<std::string_view, 5> kButtonNames = {"Left", "Right", "Middle", "Back",
                                                                 "Forward"};

/// The key whose code name is exactly `name` (case-sensitive); none for any other text,
/// mouse button names and the empty text included.
std::optional<Input> parse_key(std::string_view name);

}  // namespace client::input
