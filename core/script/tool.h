// The engine's record of a registered tool, read back from the mods' registrations
// after the registration freeze.
#pragma once

#include <cstdint>
#include <string>

namespace orrvik_core::script::vm {

struct Tool {
  std::string name;        // the registered id
  float speed = 1.0f;      // the tool's `speed_multiplier`
  bool default_ = false;   // registered with `default` (a C++ keyword, hence the underscore)
  std::uint8_t brush = 0;  // 0 "block", 1 "subnode"

  bool operator==(const Tool&) const = default;
};

}  // namespace orrvik_core::script::vm
