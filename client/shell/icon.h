// The window icon: a 256 × 256 RGBA PNG embedded in the program when it is built.
#pragma once

#include <cstdint>
#include <span>

namespace client {

/// The icon's PNG bytes; they live as long as the program.
std::span<const std::uint8_t> icon_png();

}  // namespace client
