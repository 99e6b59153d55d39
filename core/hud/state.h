// One HUD value that a mod sets for a player: a number, a text or a flag. On the wire the
// variant index (0 number, 1 text, 2 flag), then the value. And the per-frame state the
// client hands its HUD scripts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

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

/// One mod's HUD values by name (a repeated name keeps its last value).
using Values = std::map<std::string, Value, std::less<>>;

/// One stack as HUD scripts see it.
struct Carried {
  std::string name;                  // the material's name
  std::vector<std::uint16_t> cells;  // empty, or one material per cell of a block (27)
  std::optional<std::string> detail;
  std::uint32_t units = 0;     // the amount in cells, 27 to a block
  std::uint32_t shape = 0;     // the 27-bit cut-shape mask; 0 for a whole block
  std::uint16_t material = 0;  // a material id
  bool operator==(const Carried&) const = default;
};

/// The block under the crosshair.
struct LookingAt {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t z = 0;
  std::uint16_t material = 0;
  std::string name;  // the material's name
  bool operator==(const LookingAt&) const = default;
};

/// The selected entry of the server's tool table.
struct HeldTool {
  std::string id;
  std::string name;
  std::string brush;
  bool operator==(const HeldTool&) const = default;
};

/// What the session hands the HUD scripts each frame.
struct State {
  std::vector<std::optional<Carried>> slots;  // the inventory slots in order
  std::optional<Carried> offhand;
  std::optional<LookingAt> looking_at;
  std::optional<HeldTool> tool;
  double x = 0;  // the player's position, in blocks
  double y = 0;
  double z = 0;
  std::size_t selected = 0;                               // index of the selected slot, from 0
  std::map<std::string, Values, std::less<>> hud_values;  // by mod id, as last received
  std::optional<std::uint16_t> dig;                       // thousandths, only while digging
  float yaw = 0;
  float pitch = 0;
  float time_of_day = 0;
};

}  // namespace orrvik_core::hud::state
