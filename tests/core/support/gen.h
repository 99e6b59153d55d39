// Small helpers of the generation tests: float bits, compiled programs, cell patterns.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/world/block.h"
#include "core/detgen/density.h"
#include "tests/core/support/hostile.h"

namespace orrvik_core::testing {


/// A float's bit pattern, for comparing bit for bit.
inline std::uint32_t bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

/// A program that must compile.
inline detgen::density::Density program(std::vector<detgen::density::Op> ops) {
  return detgen::density::Density::compile(std::move(ops)).value();
}

/// The 27 cells of a block: `yes` where `in(ox, oy, oz)` holds, `no` elsewhere.
inline CellMaterials cells_where(
    const std::function<bool(std::uint32_t, std::uint32_t, std::uint32_t)>& in, MaterialId yes,
    MaterialId no = 0) {
  CellMaterials c{};
  for (std::uint32_t i = 0; i < 27; ++i) c[i] = in(i % 3, i / 3 % 3, i / 9) ? yes : no;
  return c;
}

}  // namespace orrvik_core::testing
