/*
 * Turns chunk, block and cell positions into text through one shared routine; the overloads differ
 * in the type name they pass to it.
 */
#include "core/world/coords.h"

namespace orrvik_core {
namespace {

std::string render(const char* name, std::int32_t x, std::int32_t y, std::int32_t z,
                   bool alternate) {
  std::string out = name;
  if (alternate) {
    // In this layout the last field also ends with a comma, and no newline follows the closing
    // brace.
    out += " {\n    x: " + std::to_string(x) + ",\n    y: " + std::to_string(y) +
           ",\n    z: " + std::to_string(z) + ",\n}";
  } else {
    out += " { x: " + std::to_string(x) + ", y: " + std::to_string(y) +
           ", z: " + std::to_string(z) + " }";
  }
  return out;
}

}  // namespace

std::string debug_string(const ChunkPos& pos, bool alternate) {
  return render("ChunkPos", pos.x, pos.y, pos.z, alternate);
}
std::string debug_string(const BlockPos& pos, bool alternate) {
  return render("BlockPos", pos.x, pos.y, pos.z, alternate);
}
std::string debug_string(const SubNodePos& pos, bool alternate) {
  return render("SubNodePos", pos.x, pos.y, pos.z, alternate);
}

}  // namespace orrvik_core
