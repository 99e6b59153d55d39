// One HUD value that a mod sets for a player: a number, a text or a flag. On the wire the
// variant index (0 number, 1 text, 2 flag), then the value.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <variant>

#include "core/base/fields.h"

namespace orrvik_core::hud::state {

/// A number (f64, 8 bytes little-endian on the wire).
struct Number {
  double value = 0;
  static constexpr Fields<&Number::value> fields{};
  bool operator==(const Number&) const = default;
};
/// A text.
struct Text {
  std::string value;
  static constexpr Fields<&Text::value> fields{};
  bool operator==(const Text&) const = default;
};
/// A flag.
struct Flag {
  bool value = false;
  static constexpr Fields<&Flag::value> fields{};
  bool operator==(const Flag&) const = default;
};

/// One HUD value. (Tagged alternatives rather than a bare variant of double, string and
/// bool, which would take a string literal as a bool.)
struct Value {
  std::variant<Number, Text, Flag> kind;
  static constexpr Fields<&Value::kind> fields{};
  bool operator==(const Value&) const = default;
};

}  // namespace orrvik_core::hud::state
