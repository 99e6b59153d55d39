// A mod's persistent storage value: the one thing a key of a mod's store holds.
#pragma once

#include <string>
#include <variant>

namespace orrvik_core::storage {

/// One stored value, exactly one of: text (UTF-8), number (a 64-bit float; integers
/// given by a mod become this float) or boolean, in that variant order. Its stored form
/// is its compact encoding: the variant index, then the text, the float's 8
/// little-endian bytes, or one byte 0 or 1.
using Value = std::variant<std::string, double, bool>;

}  // namespace orrvik_core::storage
