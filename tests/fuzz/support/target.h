// The fuzz targets share one program. Each registers itself by name; the program runs the
// target it is invoked as: fuzz_<name> is a link to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orrvik_core::fuzzing {

/// libFuzzer's two entry points, one pair per target: the input check, and the set-up
/// run once before the first input (none when null).
using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);
using Initialize = void (*)();

/// Registers a target at start-up; the result only gives the registration a place to run.
bool add_target(std::string_view name, TestOneInput test, Initialize initialize = nullptr);

}  // namespace orrvik_core::fuzzing
