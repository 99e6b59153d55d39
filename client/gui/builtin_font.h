// The one font the client carries for all its interface text: Go Mono Regular, embedded
// in the program when it is built.
#pragma once

#include <cstdint>
#include <span>

namespace client::gui {

/// The TrueType bytes of Go Mono Regular; they live as long as the program.
std::span<const std::uint8_t> go_mono();

}  // namespace client::gui
