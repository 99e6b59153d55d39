// Small helpers of the generation tests: float bits, compiled programs, cell patterns.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "core/world/block.h"
#include "core/detgen/density.h"
#include "core/detgen/noise.h"
#include "tests/core/support/hostile.h"

namespace orrvik_core::testing {


/// A float's bit pattern, for comparing bit for bit.
inline std::uint32_t bits(float v) {
  return std::bit_cast<std::uint32_t>(v);
}

/// The noise's coordinate clamp, written plainly for the tests' models: to ±2^22, a NaN
/// passing unchanged.
inline float rule_clamp(float v) {
  using detgen::noise::kCoordClamp;
  return v < -kCoordClamp ? -kCoordClamp : v > kCoordClamp ? kCoordClamp : v;
}

/// The noise's lattice floor, written plainly: NaN floors to 0.
inline std::int32_t rule_floor(float v) {
  return v != v ? 0 : static_cast<std::int32_t>(std::floor(v));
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
