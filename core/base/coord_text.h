// Block and chunk coordinates as text: "(x, y, z)" in messages, "x,y,z" in log fields.
#pragma once

#include <cstdint>
#include <string>

namespace orrvik_core {

/// "(x, y, z)".
std::string coord_text(std::int64_t x, std::int64_t y, std::int64_t z);
/// "(x, y, z)" of anything with x, y and z members (block or chunk positions).
template <class P>
std::string coord_text(const P& p) {
  return coord_text(p.x, p.y, p.z);
}

/// "x,y,z": the compact form of a log field.
std::string coord_field(std::int64_t x, std::int64_t y, std::int64_t z);
/// "x,y,z" of anything with x, y and z members.
template <class P>
std::string coord_field(const P& p) {
  return coord_field(p.x, p.y, p.z);
}

}  // namespace orrvik_core
